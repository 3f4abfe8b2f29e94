'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { getVolumeMetadata } = require('../helpers/addon').zavolt;
const { makeImage, needTools, run, runNode, tempDir } = require('../helpers/system');
const { blkidTag } = require('../helpers/oracles');

function images(t) {
  const ext4 = makeImage(t, 8);
  run('mkfs.ext4', ['-q', '-F', '-L', 'photos', '-U', '0f0e0d0c-0b0a-4908-8706-050403020100', ext4]);
  const ext4NoLabel = makeImage(t, 8);
  run('mkfs.ext4', ['-q', '-F', ext4NoLabel]);
  const utf8 = makeImage(t, 8);
  run('mkfs.ext4', ['-q', '-F', '-L', 'Fotos ünï 写', utf8]);
  const vfat = makeImage(t, 8);
  run('mkfs.vfat', [vfat]);
  const blank = makeImage(t, 1);
  return { ext4, ext4NoLabel, utf8, vfat, blank };
}

test('uuid and label of filesystem images, byte for byte as blkid reports them', async (t) => {
  if (!needTools(t, 'blkid', 'mkfs.ext4', 'mkfs.vfat')) return;
  const image = images(t);
  const devices = [...Object.values(image), path.join(path.dirname(image.blank), 'missing')];
  for (const device of devices) {
    const result = await getVolumeMetadata({ mountPoint: '/', device });
    assert.equal(result.uuid, blkidTag(device, 'UUID'), device);
    assert.equal(result.label, blkidTag(device, 'LABEL'), device);
    assert.equal(result.status, '', device);
    assert.equal(typeof result.size, 'number');
  }
  // The images really have what the table above relies on.
  assert.equal(blkidTag(image.ext4, 'UUID'), '0f0e0d0c-0b0a-4908-8706-050403020100');
  assert.equal(blkidTag(image.utf8, 'LABEL'), 'Fotos ünï 写');
  assert.equal(blkidTag(image.ext4NoLabel, 'LABEL'), null);
  assert.match(blkidTag(image.vfat, 'UUID'), /^[0-9A-F]{4}-[0-9A-F]{4}$/);
  assert.equal(blkidTag(image.vfat, 'LABEL'), null);
  assert.equal(blkidTag(image.blank, 'UUID'), null);

  const none = await getVolumeMetadata({ mountPoint: '/', device: '' });
  assert.deepEqual([none.uuid, none.label, none.status], [null, null, '']);
});

test('many concurrent lookups give the same answers', async (t) => {
  if (!needTools(t, 'blkid', 'mkfs.ext4', 'mkfs.vfat')) return;
  const image = images(t);
  const devices = Object.values(image);
  const expected = devices.map((d) => [blkidTag(d, 'UUID'), blkidTag(d, 'LABEL'), '']);
  const results = await Promise.all(
    Array.from({ length: 200 }, (_, i) => getVolumeMetadata({ mountPoint: '/tmp', device: devices[i % devices.length] })),
  );
  results.forEach((r, i) => assert.deepEqual([r.uuid, r.label, r.status], expected[i % devices.length]));
});

test('a device name with a NUL byte is refused, not cut short', async (t) => {
  if (!needTools(t, 'mkfs.ext4', 'mkfs.vfat')) return;
  const { ext4 } = images(t);
  for (const device of [`${ext4}\0junk`, '\0']) {
    const result = await getVolumeMetadata({ mountPoint: '/', device });
    assert.equal(result.status, 'Blkid warning: Invalid device name containing null byte');
    assert.deepEqual([result.uuid, result.label], [null, null]);
    assert.ok(result.size > 0);
  }
});

test('the device lookup writes its trace lines in order', async (t) => {
  if (!needTools(t, 'mkfs.ext4', 'mkfs.vfat')) return;
  const { ext4 } = images(t);
  const { status, stderr } = runNode(`
    const z = require(process.env.ZAVOLT_PACKAGE);
    z.setDebugLogging(true);
    z.getVolumeMetadata({ mountPoint: '/', device: ${JSON.stringify(ext4)} });`);
  assert.equal(status, 0, stderr);
  const trace = stderr.split('\n').filter(Boolean).map((l) => l.slice(15));
  const start = trace.indexOf(` [LinuxMetadataWorker] getting blkid info for device ${ext4}`);
  assert.ok(start > 0, stderr);
  assert.deepEqual(trace.slice(start + 1), [
    ' [BlkidCache] initializing cache',
    ' [BlkidCache] cache initialized successfully',
    ` [LinuxMetadataWorker] found UUID for ${ext4}: 0f0e0d0c-0b0a-4908-8706-050403020100`,
    ` [LinuxMetadataWorker] found label for ${ext4}: photos`,
    ' [BlkidCache] releasing cache',
    ' [BlkidCache] cache released successfully',
  ]);
});

test('where libblkid cannot be loaded the request still resolves, with a warning', (t) => {
  const dir = tempDir(t);
  // The loader finds this broken copy first and gives up with its reason.
  const broken = path.join(dir, 'libblkid.so.1');
  fs.writeFileSync(broken, 'not a shared object');
  const { status, stdout, stderr } = runNode(`
    const z = require(process.env.ZAVOLT_PACKAGE);
    z.getVolumeMetadata({ mountPoint: '/', device: '/dev/null' }).then((r) => console.log(JSON.stringify(r)));`,
  { env: { LD_LIBRARY_PATH: dir } });
  assert.equal(status, 0, stderr);
  const result = JSON.parse(stdout);
  assert.equal(result.status, `Blkid warning: cannot load libblkid.so.1: ${broken}: file too short`);
  assert.deepEqual([result.uuid, result.label], [null, null]);
  assert.ok(result.size > 0);
});
