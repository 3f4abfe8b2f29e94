'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const { execFileSync } = require('node:child_process');
const { zavolt, binding, addonPath } = require('../helpers/addon');
const { RESULT_KEYS } = require('../helpers/result');
const { runNode } = require('../helpers/system');

test('the add-on exports exactly the three functions, in order, without names', () => {
  const keys = Object.keys(binding);
  assert.deepEqual(keys, ['setDebugLogging', 'setDebugPrefix', 'getVolumeMetadata']);
  for (const key of keys) {
    assert.equal(typeof binding[key], 'function');
    assert.equal(binding[key].name, '');
    assert.equal(zavolt[key], binding[key], `the package passes ${key} on unchanged`);
  }
});

test('loading the add-on gives exactly its three functions; the package gets its entries by asking', async () => {
  const names = ['setDebugLogging', 'setDebugPrefix', 'getVolumeMetadata'];
  await zavolt.getMounts(); // the package's load has answered its request by now
  assert.deepEqual(Reflect.ownKeys(binding), names);
  const plain = { exports: {} };
  process.dlopen(plain, addonPath);
  assert.deepEqual(Reflect.ownKeys(plain.exports), names);
  const request = {};
  const asking = { exports: { [Symbol.for('zavolt.package')]: request } };
  process.dlopen(asking, addonPath);
  assert.deepEqual(Reflect.ownKeys(asking.exports), names, 'the request leaves the exports');
  assert.equal(typeof request.entries.generation(), 'number', 'the entries come on the request, and work');
});

test('the package\'s test hook is there only with ZAVOLT_TEST_HOOKS=1', () => {
  const script = `const { native } = require(process.env.ZAVOLT_PACKAGE + '/lib/native');
    console.log(Object.keys(native()).filter((name) => /kernel/i.test(name)).join())`;
  const seen = ['', '0', '1'].map((value) => runNode(script, { env: { ZAVOLT_TEST_HOOKS: value } }));
  for (const run of seen) assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(seen.map((run) => run.stdout.trim()), ['', '', 'disableKernelFeatures']);
});

test('the shared object exports only the two module entries', () => {
  const symbols = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' })
    .trim().split('\n').map((line) => line.split(/\s+/).pop()).sort();
  assert.deepEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('a valid call returns a pending Promise that resolves with the record in key order', async () => {
  const promise = zavolt.getVolumeMetadata({ mountPoint: '/', timeoutMs: 0, skipNetworkVolumes: true });
  assert.ok(promise instanceof Promise);
  // The state as it is now: a race with another promise would report a
  // settled one as pending, its reaction coming a microtask later.
  assert.match(util.inspect(promise), /^Promise \{\s*<pending>[,\s]/);
  const result = await promise;
  assert.deepEqual(Object.keys(result), RESULT_KEYS);
  assert.deepEqual(
    { ...result, size: 0, used: 0, available: 0 },
    {
      label: null, fstype: null, size: 0, used: 0, available: 0, uuid: null, mountFrom: null,
      mountName: null, uri: null, status: '', remoteHost: null, remoteShare: null,
      isSystemVolume: false, isReadOnly: false,
    },
  );
  for (const key of ['size', 'used', 'available']) assert.equal(typeof result[key], 'number');
});

test('fstype is not copied into the result, and there is no mountPoint key', async () => {
  const result = await zavolt.getVolumeMetadata({ mountPoint: '/', fstype: 'ext4' });
  assert.equal(result.fstype, null);
  assert.equal('mountPoint' in result, false);
  assert.equal('remote' in result, false);
});

