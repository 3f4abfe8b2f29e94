'use strict';
// UUID and label are the device's as it is now, for root and for a user
// who may not open it: one loop device holding an ext4 and a btrfs image in
// turn never shows the other image's, whatever libblkid's cache file says.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { defer, makeImage, need, needLoopDevices, needRoot, needTools, run } = require('../helpers/system');
const { inPrivateMounts } = require('../helpers/private-mounts');
const { unprivilegedCopy } = require('../helpers/unprivileged');

const ROUNDS = 50;

test('one loop device, an ext4 and a btrfs image in turn: never the other image\'s uuid or label', (t) => {
  if (!needRoot(t) || !needLoopDevices(t)) return;
  if (!needTools(t, 'losetup', 'mkfs.ext4', 'mkfs.btrfs', 'blkid', 'unshare', 'setpriv', 'python3')) return;
  const ext4 = makeImage(t, 16);
  run('mkfs.ext4', ['-q', '-F', '-L', 'zv ext4 turn', ext4]);
  const btrfs = makeImage(t, 128);
  run('mkfs.btrfs', ['-q', '-f', '-L', 'zv btrfs turn', btrfs]);
  const images = {
    [ext4]: { uuid: run('blkid', ['-p', '-o', 'value', '-s', 'UUID', ext4]).trim(), label: 'zv ext4 turn' },
    [btrfs]: { uuid: run('blkid', ['-p', '-o', 'value', '-s', 'UUID', btrfs]).trim(), label: 'zv btrfs turn' },
  };
  const copy = unprivilegedCopy(t);
  const dir = path.join(copy.dir, 'mnt');
  // A loop device of its own, far above the ones `losetup --find` hands
  // other tests, so that none takes it while it is detached between rounds.
  const device = `/dev/loop${600 + Math.floor(Math.random() * 300)}`;
  need(t, !run('losetup', ['-a']).includes(`${device}:`), `${device} is free`);
  // Made by the first attach; removed after the test (LOOP_CTL_REMOVE).
  const number = device.slice('/dev/loop'.length);
  defer(t, () => run('python3', ['-c', 'import fcntl, os, sys\n' +
    "fcntl.ioctl(os.open('/dev/loop-control', os.O_RDWR), 0x4C81, int(sys.argv[1]))", number]));
  const fixture = path.join(__dirname, '..', 'fixtures', 'identity-rounds.js');
  const [outcome] = inPrivateMounts({
    setup: [
      ['mkdir', '-m', '755', dir],
      // libblkid's cache file, private to the namespace and readable by all.
      ['mkdir', '-p', '/run/blkid'],
      ['mount', '-t', 'tmpfs', '-o', 'mode=755', 'zavolt-blkid', '/run/blkid'],
    ],
    runs: [[process.execPath, fixture, device, dir, String(ROUNDS), copy.env.ZAVOLT_PACKAGE, copy.env.ZAVOLT_ADDON_PATH,
      ext4, btrfs]],
  });
  assert.equal(outcome.status, 0, outcome.stderr);
  const rounds = JSON.parse(outcome.stdout);
  assert.equal(rounds.length, ROUNDS);
  rounds.forEach(({ image, root, nobody, blkid }, i) => {
    const right = images[image];
    assert.deepEqual(blkid, right, `round ${i}: blkid -p`);
    assert.deepEqual(root, { ...right, code: null }, `round ${i}: root`);
    // nobody may not open the device: nothing, and why; or, where udev has
    // a record of the device as it is now, udev's answer.
    const fromUdev = nobody.code === null;
    assert.deepEqual(nobody, fromUdev ? { ...right, code: null } : { uuid: null, label: null, code: 'EACCES' },
      `round ${i}: nobody`);
  });
});
