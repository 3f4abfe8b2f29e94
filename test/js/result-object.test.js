'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { getVolumeMetadata } = require('../helpers/addon').zavolt;
const { assertResult } = require('../helpers/result');
const { makeImage, needTools, pythonStatvfs, run, runNode, tempDir } = require('../helpers/system');

const resultHelper = path.join(__dirname, '..', 'helpers', 'result.js');
const capacityOf = ({ size, used, available }) => {
  for (const n of [size, used, available]) assert.equal(typeof n, 'number');
  return { size, used, available };
};

test('every shape of result is a plain object of ordinary data properties', async (t) => {
  if (!needTools(t, 'python3', 'mkfs.ext4')) return;
  const dir = tempDir(t);
  const { fsid } = pythonStatvfs(dir);
  assert.doesNotMatch(fsid, /^0+$/, `${dir} has a filesystem id`);
  const labelled = makeImage(t, 8);
  run('mkfs.ext4', ['-q', '-F', '-L', 'photos', '-U', '0f0e0d0c-0b0a-4908-8706-050403020100', labelled]);
  const unlabelled = makeImage(t, 8);
  run('mkfs.ext4', ['-q', '-F', '-U', '5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d', unlabelled]);

  const cases = [
    ['capacity only', { mountPoint: '/' }, {}],
    ['fstype given, nothing added', { mountPoint: dir, fstype: 'ext4' }, {}],
    ['zfs fsid', { mountPoint: dir, fstype: 'zfs' }, { fsid }],
    ['device uuid and label', { mountPoint: dir, device: labelled },
      { uuid: '0f0e0d0c-0b0a-4908-8706-050403020100', label: 'photos' }],
    ['device uuid, no label', { mountPoint: dir, device: unlabelled, fstype: 'zfs' },
      { uuid: '5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d', fsid }],
    ['device without a filesystem', { mountPoint: dir, device: path.join(dir, 'missing') }, {}],
  ];
  for (const [what, options, values] of cases) {
    const result = await getVolumeMetadata(options);
    assertResult(result, { ...capacityOf(result), ...values }, what);
  }
  // Many in flight: every object is built the same way.
  const many = await Promise.all(Array.from({ length: 300 }, (_, i) =>
    getVolumeMetadata(i % 2 ? { mountPoint: dir, fstype: 'zfs' } : { mountPoint: dir })));
  many.forEach((r, i) => assertResult(r, { ...capacityOf(r), ...(i % 2 ? { fsid } : {}) }, `request ${i}`));
});

test('a result with a warning status is a plain object too', (t) => {
  const dir = tempDir(t);
  const broken = path.join(dir, 'libblkid.so.1');
  fs.writeFileSync(broken, 'not a shared object');
  const { status, stderr } = runNode(`
    const { assertResult } = require(${JSON.stringify(resultHelper)});
    const z = require(process.env.ZAVOLT_PACKAGE);
    z.getVolumeMetadata({ mountPoint: '/', device: '/dev/null' }).then((r) => {
      const { size, used, available } = r;
      assertResult(r, { size, used, available, status: ${JSON.stringify(`Blkid warning: cannot load libblkid.so.1: ${broken}: file too short`)} });
    });`, { env: { LD_LIBRARY_PATH: dir } });
  assert.equal(status, 0, stderr);
});

// The properties are made as a plain assignment makes them: a setter or a
// read-only property of the same name on Object.prototype takes the value.
test('properties are assigned, as a setter on Object.prototype sees', () => {
  const { status, stdout, stderr } = runNode(`
    const z = require(process.env.ZAVOLT_PACKAGE);
    const seen = [];
    Object.defineProperty(Object.prototype, 'uri', { set(v) { seen.push(v); }, configurable: true });
    Object.defineProperty(Object.prototype, 'mountName', { value: 'proto', writable: false, configurable: true });
    Promise.all([z.getVolumeMetadata({ mountPoint: '/' }), z.getVolumeMetadata({ mountPoint: '/', fstype: 'zfs' })])
      .then((results) => console.log(JSON.stringify({ seen, own: results.map((r) => [Object.hasOwn(r, 'uri'), Object.hasOwn(r, 'mountName'), r.mountName]) })));`);
  assert.equal(status, 0, stderr);
  assert.deepEqual(JSON.parse(stdout), { seen: [null, null], own: [[false, false, 'proto'], [false, false, 'proto']] });
});
