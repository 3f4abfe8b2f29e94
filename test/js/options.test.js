'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { getVolumeMetadata } = require('../helpers/addon').zavolt;

// The host's own wording for a value of the wrong type.
const NUMBER_EXPECTED = 'A number was expected';
const STRING_EXPECTED = 'A string was expected';
const BOOLEAN_EXPECTED = 'A boolean was expected';

const RANGE = 'timeoutMs must be between 0 and 86400000 (one day)';

test('bad options throw a TypeError at once that names the option and what it must be', () => {
  const cases = [
    [[], 'Expected options object with mountPoint'],
    [[null], 'Expected options object with mountPoint'],
    [['/'], 'Expected options object with mountPoint'],
    [[42], 'Expected options object with mountPoint'],
    [[true], 'Expected options object with mountPoint'],
    [[undefined], 'Expected options object with mountPoint'],
    [[{}], 'String expected for mountPoint'],
    [[{ mountPoint: 5 }], 'String expected for mountPoint'],
    [[{ mountPoint: null }], 'String expected for mountPoint'],
    [[[]], 'String expected for mountPoint'],
    [[{ mountPoint: '' }], 'mountPoint cannot be empty'],
    [[{ mountPoint: '', timeoutMs: 'x', device: 5 }], 'mountPoint cannot be empty'],
    [[{ mountPoint: '/', timeoutMs: 86400000.5 }], RANGE],
    [[{ mountPoint: '/', timeoutMs: -1 }], RANGE],
    [[{ mountPoint: '/', timeoutMs: NaN }], RANGE],
    [[{ mountPoint: '/', timeoutMs: Infinity }], RANGE],
    [[{ mountPoint: '/', timeoutMs: -Infinity }], RANGE],
    [[{ mountPoint: '/', timeoutMs: undefined }], NUMBER_EXPECTED],
    [[{ mountPoint: '/', timeoutMs: '100' }], NUMBER_EXPECTED],
    [[{ mountPoint: '/', device: undefined }], STRING_EXPECTED],
    [[{ mountPoint: '/', device: 7 }], STRING_EXPECTED],
    [[{ mountPoint: '/', device: null }], STRING_EXPECTED],
    [[{ mountPoint: '/', skipNetworkVolumes: 'yes' }], BOOLEAN_EXPECTED],
    [[{ mountPoint: '/', skipNetworkVolumes: undefined }], BOOLEAN_EXPECTED],
    [[{ mountPoint: '/', timeoutMs: 'x', device: 5 }], NUMBER_EXPECTED],
    [[{ mountPoint: '/', device: 5, skipNetworkVolumes: 1 }], STRING_EXPECTED],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => getVolumeMetadata(...args), (e) => {
      assert.ok(e instanceof TypeError, `${message}: got ${e}`);
      assert.equal(e.message, message, `arguments ${JSON.stringify(args)}`);
      return true;
    });
  }
});

test('accepted option values return a Promise', async () => {
  const fn = () => {};
  fn.mountPoint = '/';
  const cases = [
    { mountPoint: '/', timeoutMs: 0 },
    { mountPoint: '/', timeoutMs: 86400000 },
    { mountPoint: '/', timeoutMs: 1500.9 },
    { mountPoint: '/', timeoutMs: -0 },
    { mountPoint: '/', device: '' },
    { mountPoint: '/', fstype: 5 },
    { mountPoint: '/', fstype: null },
    { mountPoint: '/', fstype: undefined },
    { mountPoint: '/', skipNetworkVolumes: false },
    Object.create({ mountPoint: '/' }),
    fn,
  ];
  for (const options of cases) {
    const promise = getVolumeMetadata(options, 'ignored', 42);
    assert.ok(promise instanceof Promise);
    const result = await promise;
    assert.equal(typeof result.size, 'number');
    assert.equal(result.status, '');
  }
});

test('getters run a fixed number of times: mountPoint and a string fstype twice, the rest once', async () => {
  const counts = {};
  const values = {
    mountPoint: '/', timeoutMs: 10, device: '', fstype: 'none', skipNetworkVolumes: false,
  };
  const options = {};
  for (const key of Object.keys(values)) {
    Object.defineProperty(options, key, {
      get() {
        counts[key] = (counts[key] || 0) + 1;
        return values[key];
      },
    });
  }
  await getVolumeMetadata(options);
  assert.deepEqual(counts, { mountPoint: 2, timeoutMs: 1, device: 1, fstype: 2, skipNetworkVolumes: 1 });

  let fstypeReads = 0;
  await getVolumeMetadata({ mountPoint: '/', get fstype() { fstypeReads++; return 3; } });
  assert.equal(fstypeReads, 1);
});

test('a mountPoint getter that turns into a number on its second read fails the conversion', () => {
  let reads = 0;
  const options = { get mountPoint() { return ++reads === 1 ? '/' : 1; } };
  assert.throws(() => getVolumeMetadata(options), { name: 'TypeError', message: STRING_EXPECTED });
});

test('values thrown by getters and proxy traps pass through unchanged', () => {
  const sentinel = { thrown: true };
  const cases = [
    { get mountPoint() { throw sentinel; } },
    { mountPoint: '/', get timeoutMs() { throw sentinel; } },
    { mountPoint: '/', get device() { throw sentinel; } },
    { mountPoint: '/', get fstype() { throw sentinel; } },
    { mountPoint: '/', get skipNetworkVolumes() { throw sentinel; } },
    new Proxy({}, { has() { throw sentinel; } }),
    new Proxy({ mountPoint: '/' }, { get() { throw sentinel; } }),
    new Proxy({ mountPoint: '/' }, { has(target, key) { if (key === 'device') throw sentinel; return key in target; } }),
  ];
  for (const options of cases) {
    assert.throws(() => getVolumeMetadata(options), (e) => e === sentinel);
  }
  const primitive = new Proxy({}, { has() { throw 'plain string'; } });
  assert.throws(() => getVolumeMetadata(primitive), (e) => e === 'plain string');
});

test('inherited and proxied mountPoint values are seen like the in operator sees them', async () => {
  const proto = { mountPoint: '/' };
  const options = Object.create(proto);
  const result = await getVolumeMetadata(options);
  assert.equal(typeof result.size, 'number');
  const proxied = new Proxy({}, {
    has: (t, key) => key === 'mountPoint',
    get: (t, key) => (key === 'mountPoint' ? '/' : undefined),
  });
  assert.equal(typeof (await getVolumeMetadata(proxied)).size, 'number');
});

test('presence tests and reads reach a proxy in option order, up to the first failure', () => {
  const trace = (values) => {
    const log = [];
    const proxy = new Proxy(values, {
      has: (t, key) => (log.push(`has ${key}`), key in t),
      get: (t, key) => (log.push(`get ${key}`), t[key]),
    });
    let error = null;
    try {
      getVolumeMetadata(proxy).catch(() => {});
    } catch (e) {
      error = e.message;
    }
    return { log, error };
  };
  const all = ['mountPoint', 'timeoutMs', 'device', 'fstype', 'skipNetworkVolumes'];
  const full = (fstypeReads) => [
    'has mountPoint', 'get mountPoint', 'get mountPoint',
    'has timeoutMs', 'get timeoutMs', 'has device', 'get device',
    'has fstype', ...Array(fstypeReads).fill('get fstype'), 'has skipNetworkVolumes', 'get skipNetworkVolumes',
  ];
  const cases = [
    [{ mountPoint: '/' }, ['has mountPoint', 'get mountPoint', 'get mountPoint',
      ...all.slice(1).map((k) => `has ${k}`)], null],
    [{ mountPoint: '/', timeoutMs: 1, device: '', fstype: 'x', skipNetworkVolumes: true }, full(2), null],
    [{ mountPoint: '/', timeoutMs: 1, device: '', fstype: 7, skipNetworkVolumes: true }, full(1), null],
    [{}, ['has mountPoint'], 'String expected for mountPoint'],
    [{ mountPoint: 1 }, ['has mountPoint', 'get mountPoint'], 'String expected for mountPoint'],
    [{ mountPoint: '' }, ['has mountPoint', 'get mountPoint', 'get mountPoint'], 'mountPoint cannot be empty'],
    [{ mountPoint: '/', timeoutMs: -1, device: 1 }, full(0).slice(0, 5), RANGE],
    [{ mountPoint: '/', timeoutMs: 'x', device: 1 }, full(0).slice(0, 5), NUMBER_EXPECTED],
    [{ mountPoint: '/', device: 1, fstype: 'x' }, [...full(0).slice(0, 3), 'has timeoutMs', 'has device', 'get device'], STRING_EXPECTED],
    [{ mountPoint: '/', skipNetworkVolumes: 0 }, [...full(0).slice(0, 3), 'has timeoutMs', 'has device', 'has fstype',
      'has skipNetworkVolumes', 'get skipNetworkVolumes'], BOOLEAN_EXPECTED],
  ];
  for (const [values, log, error] of cases) {
    assert.deepEqual(trace(values), { log, error }, JSON.stringify(values));
  }
});

test('an fstype getter that turns into a number on its second read fails the conversion', () => {
  let reads = 0;
  const options = { mountPoint: '/', get fstype() { return ++reads === 1 ? 'zfs' : 1; } };
  assert.throws(() => getVolumeMetadata(options), { name: 'TypeError', message: STRING_EXPECTED });
  assert.equal(reads, 2);
});

test('a getter may itself start a request', async () => {
  let inner;
  const outer = getVolumeMetadata({ get mountPoint() { inner ??= getVolumeMetadata({ mountPoint: '/', fstype: 'zfs' }); return '/'; } });
  const [a, b] = await Promise.all([outer, inner]);
  assert.equal('fsid' in a, false);
  assert.equal(typeof b.size, 'number');
});
