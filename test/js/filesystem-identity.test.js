'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { getVolumeMetadata } = require('../helpers/addon').zavolt;
const { assertCapacityMatchesPython } = require('../helpers/measure');
const {
  loopMount, makeImage, mountTmpfs, needLoopDevices, needRoot, needTools, pythonStatvfs, run, runNode, tempDir,
} = require('../helpers/system');
const { subvolumeShowUuid } = require('../helpers/oracles');

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function mountBtrfs(t) {
  const image = makeImage(t, 256);
  run('mkfs.btrfs', ['-q', '-f', image]);
  const { dir } = loopMount(t, image);
  run('btrfs', ['subvolume', 'create', path.join(dir, 'sub')]);
  run('btrfs', ['subvolume', 'snapshot', path.join(dir, 'sub'), path.join(dir, 'snap')]);
  fs.mkdirSync(path.join(dir, 'sub', 'plain'));
  fs.writeFileSync(path.join(dir, 'sub', 'file'), 'x');
  return dir;
}

function mountExt4(t) {
  const image = makeImage(t, 16);
  run('mkfs.ext4', ['-q', '-F', image]);
  return loopMount(t, image).dir;
}

const traced = (mountPoint, fstype) => runNode(`
  const z = require(process.env.ZAVOLT_PACKAGE);
  z.setDebugLogging(true);
  z.getVolumeMetadata(${JSON.stringify({ mountPoint, fstype })}).then((r) => console.log(JSON.stringify(r)));`);

test('btrfs: the UUID of the subvolume that holds the path, as btrfs subvolume show says', async (t) => {
  if (!needRoot(t) || !needLoopDevices(t) || !needTools(t, 'mkfs.btrfs', 'btrfs', 'losetup')) return;
  const dir = mountBtrfs(t);
  const cases = [
    [dir, subvolumeShowUuid(dir)],
    [path.join(dir, 'sub'), subvolumeShowUuid(path.join(dir, 'sub'))],
    [path.join(dir, 'snap'), subvolumeShowUuid(path.join(dir, 'snap'))],
    [path.join(dir, 'sub', 'plain'), subvolumeShowUuid(path.join(dir, 'sub'))],
  ];
  assert.equal(new Set(cases.map((c) => c[1])).size, 3, 'top level, subvolume and snapshot differ');
  for (const [mountPoint, uuid] of cases) {
    const result = await getVolumeMetadata({ mountPoint, fstype: 'btrfs' });
    assert.match(result.subvolumeUuid, UUID);
    assert.equal(result.subvolumeUuid, uuid, mountPoint);
    assert.equal('fsid' in result, false);
    const keys = Object.keys(result);
    assert.equal(keys[keys.indexOf('uuid') + 1], 'subvolumeUuid');
  }
  await assertCapacityMatchesPython(t, dir);

  // Only the exact type name runs the probe.
  for (const fstype of ['BTRFS', 'btrfs ', 'btrf', '']) {
    const result = await getVolumeMetadata({ mountPoint: dir, fstype });
    assert.equal('subvolumeUuid' in result, false, JSON.stringify(fstype));
  }

  const { status, stdout, stderr } = traced(path.join(dir, 'sub'), 'btrfs');
  assert.equal(status, 0, stderr);
  const uuid = JSON.parse(stdout).subvolumeUuid;
  assert.match(stderr, new RegExp(String.raw`\[LinuxMetadataWorker\] btrfs subvolume 'sub' \(id \d+\) uuid ${uuid}\n$`));
});

test('btrfs: no subvolume UUID on other filesystems or for a regular file', async (t) => {
  if (!needRoot(t) || !needLoopDevices(t) || !needTools(t, 'mkfs.btrfs', 'mkfs.ext4', 'btrfs', 'losetup')) return;
  const btrfs = mountBtrfs(t);
  const ext4 = mountExt4(t);
  const tmpfs = mountTmpfs(t, 4 * 1024 * 1024);
  await assertCapacityMatchesPython(t, ext4);
  for (const dir of [ext4, tmpfs]) {
    const { status, stdout, stderr } = traced(dir, 'btrfs');
    assert.equal(status, 0, stderr);
    assert.equal('subvolumeUuid' in JSON.parse(stdout), false);
    assert.match(stderr, new RegExp(
      String.raw`\[LinuxMetadataWorker\] BTRFS_IOC_GET_SUBVOL_INFO unavailable for ${dir}: Inappropriate ioctl for device\n$`));
  }
  const file = path.join(btrfs, 'sub', 'file');
  const { status, stdout, stderr } = traced(file, 'btrfs');
  assert.equal(status, 0, stderr);
  const result = JSON.parse(stdout);
  assert.equal('subvolumeUuid' in result, false);
  assert.equal(result.size, pythonStatvfs(btrfs).size);
  assert.match(stderr, new RegExp(
    String.raw`\[LinuxMetadataWorker\] skipping directory-only btrfs subvolume ioctl for non-directory mount ${file}\n$`));
});

test('zfs: fsid is the f_fsid that os.statvfs reports, as 16 hex digits', async (t) => {
  if (!needTools(t, 'python3')) return;
  const dir = tempDir(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  const targets = ['/', '/proc', dir, file];
  if (needRoot(t) && needLoopDevices(t) && needTools(t, 'mkfs.ext4', 'losetup')) {
    targets.push(mountTmpfs(t, 1024 * 1024), mountExt4(t));
  }
  for (const mountPoint of targets) {
    const expected = pythonStatvfs(mountPoint).fsid;
    const result = await getVolumeMetadata({ mountPoint, fstype: 'zfs' });
    if (/^0+$/.test(expected)) {
      assert.equal('fsid' in result, false, mountPoint);
    } else {
      assert.equal(result.fsid, expected, mountPoint);
      assert.match(result.fsid, /^[0-9a-f]{16}$/);
    }
    assert.equal('subvolumeUuid' in result, false);
  }
  const { stdout, stderr } = traced('/proc', 'zfs');
  const { fsid } = JSON.parse(stdout);
  assert.match(stderr, new RegExp(String.raw`\[LinuxMetadataWorker\] zfs fsid for /proc: ${fsid}\n$`));
  assert.match(fsid, /^00000000/, 'an id below 2^32 starts with eight zeros');

  for (const fstype of ['ZFS', 'zfs ', 'ext4']) {
    assert.equal('fsid' in (await getVolumeMetadata({ mountPoint: '/', fstype })), false);
  }
});
