'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { getVolumeInfo, listVolumes, getMounts } = require('../..');
const {
  makeImage, mount, needLoopDevices, needRoot, needTools, run, runNode, tempDir, defer,
} = require('../helpers/system');
const { blkidTag, subvolumeShowUuid, findmntTarget } = require('../helpers/oracles');
const { unprivilegedCopy } = require('../helpers/unprivileged');
const { volumeRecord, SKIPPED_NETWORK } = require('../../lib/record');

const KEYS = [
  'mountPoint', 'label', 'fstype', 'size', 'used', 'available', 'uuid', 'mountFrom', 'mountName', 'uri',
  'status', 'remoteHost', 'remoteShare', 'isSystemVolume', 'isReadOnly', 'inodes', 'inodesUsed', 'inodesFree',
];
const BTRFS_KEYS = [...KEYS.slice(0, 7), 'subvolumeUuid', ...KEYS.slice(7)];

// The record's mount-table fields against findmnt's view of the same target.
function assertLikeFindmnt(record, target) {
  const theirs = findmntTarget(target);
  assert.deepEqual(
    { mountPoint: record.mountPoint, mountFrom: record.mountFrom, fstype: record.fstype, isReadOnly: record.isReadOnly },
    { mountPoint: theirs.target, mountFrom: theirs.source, fstype: theirs.fstype,
      isReadOnly: theirs.options.split(',').includes('ro') },
    String(target),
  );
}

const withoutCapacity = ({ size, used, available, ...rest }) => rest;

test('records from the mount table alone: network fields in the add-on key order, capacity null', () => {
  const table = (fstype, source, mountPoint, options = 'rw') => ({
    id: 90, parentId: 1, major: 0, minor: 60, root: '/', mountPoint, options, optionalFields: [], fstype, source,
    superOptions: 'rw', isReadOnly: options.split(',').includes('ro'),
  });
  const unmeasured = { label: null, size: null, used: null, available: null, uuid: null, mountName: null,
    inodes: null, inodesUsed: null, inodesFree: null };
  const cases = [
    [table('nfs4', 'srv:/export', '/net/srv', 'ro'), SKIPPED_NETWORK, {
      mountPoint: '/net/srv', ...unmeasured, fstype: 'nfs4', mountFrom: 'srv:/export', uri: 'nfs://srv/export',
      status: SKIPPED_NETWORK, remote: true, remoteHost: 'srv', remoteShare: '/export', isSystemVolume: false,
      isReadOnly: true }],
    [table('cifs', '//nas/media', '/media/nas'), SKIPPED_NETWORK, {
      mountPoint: '/media/nas', ...unmeasured, fstype: 'cifs', mountFrom: '//nas/media', uri: 'smb://nas/media',
      status: SKIPPED_NETWORK, remote: true, remoteHost: 'nas', remoteShare: 'media', isSystemVolume: false,
      isReadOnly: false }],
    [table('sysfs', 'sysfs', '/sys'), '', {
      mountPoint: '/sys', ...unmeasured, fstype: 'sysfs', mountFrom: 'sysfs', uri: null, status: '',
      remoteHost: null, remoteShare: null, isSystemVolume: true, isReadOnly: false }],
  ];
  for (const [mount, status, expected] of cases) {
    const record = volumeRecord(mount, null, status);
    assert.deepEqual(record, expected);
    const keys = Object.keys(record);
    assert.deepEqual(keys.filter((k) => k !== 'remote'), KEYS);
    if (record.remote) assert.equal(keys[keys.indexOf('status') + 1], 'remote');
  }
});

test('/proc is a system volume; its files resolve to it', async (t) => {
  if (!needTools(t, 'findmnt')) return;
  for (const target of ['/proc', '/proc/self/status']) {
    const record = await getVolumeInfo(target);
    assert.deepEqual(Object.keys(record), KEYS);
    assertLikeFindmnt(record, target);
    assert.equal(record.mountPoint, '/proc');
    assert.equal(record.isSystemVolume, true);
    assert.equal(record.size, 0);
  }
});

test('a tmpfs where the path has a space: the directory, a file in it, a link to it, a file: URL', async (t) => {
  if (!needRoot(t) || !needTools(t, 'findmnt', 'mount')) return;
  const base = tempDir(t, 'zavolt-info-');
  const dir = path.join(base, 'with space');
  fs.mkdirSync(dir);
  mount(t, ['-t', 'tmpfs', '-o', 'size=4m,nr_inodes=1000', 'zavolt tmp'], dir);
  const file = path.join(dir, 'a file');
  fs.writeFileSync(file, 'x');
  const link = path.join(base, 'link'); // on the enclosing mount, leads onto the tmpfs
  fs.symlinkSync(file, link);
  fs.mkdirSync(path.join(dir, 'sub'));
  const dirLink = path.join(base, 'dir-link');
  fs.symlinkSync(path.join(dir, 'sub'), dirLink);
  const expected = {
    mountPoint: dir, label: null, fstype: 'tmpfs', size: 4 * 1024 * 1024, used: 4096,
    available: 4 * 1024 * 1024 - 4096, uuid: null, mountFrom: 'zavolt tmp', mountName: null, uri: null,
    status: '', remoteHost: null, remoteShare: null, isSystemVolume: false, isReadOnly: false,
  };
  // Inode counts as the kernel's statfs tells them (stat -f: total, free).
  const [inodes, inodesFree] = run('stat', ['-f', '-c', '%c %d', dir]).trim().split(' ').map(Number);
  assert.equal(inodes, 1000);
  Object.assign(expected, { inodes, inodesUsed: inodes - inodesFree, inodesFree });
  const relative = path.relative(process.cwd(), file);
  for (const target of [dir, `${dir}/`, file, link, pathToFileURL(file), `${dir}/../with space/.`, relative,
    `${dirLink}/..`]) {
    const record = await getVolumeInfo(target);
    assert.deepEqual(record, expected, String(target));
    assert.deepEqual(Object.keys(record), KEYS);
    assertLikeFindmnt(record, target instanceof URL || target === relative ? file : fs.realpathSync.native(target));
  }
  const listed = (await listVolumes()).find((r) => r.mountPoint === dir);
  assert.deepEqual(listed, expected);
});

test('stacked mounts: the one on top answers; the covered one is not listed', async (t) => {
  if (!needRoot(t) || !needTools(t, 'findmnt', 'mount')) return;
  const dir = tempDir(t, 'zavolt-stack-');
  mount(t, ['-t', 'tmpfs', '-o', 'size=1m', 'zavolt-below'], dir);
  fs.mkdirSync(path.join(dir, 'inner'));
  mount(t, ['-t', 'tmpfs', '-o', 'size=64k', 'zavolt-inner'], path.join(dir, 'inner')); // on the covered one
  mount(t, ['-t', 'tmpfs', '-o', 'size=2m,ro', 'zavolt-top'], dir);
  const record = await getVolumeInfo(dir);
  assertLikeFindmnt(record, dir);
  assert.deepEqual([record.mountFrom, record.size, record.isReadOnly], ['zavolt-top', 2 * 1024 * 1024, true]);
  const table = (await getMounts()).filter((m) => m.mountPoint.startsWith(dir));
  assert.deepEqual(table.map((m) => m.source), ['zavolt-below', 'zavolt-inner', 'zavolt-top']);
  const listed = (await listVolumes()).filter((r) => r.mountPoint.startsWith(dir));
  assert.deepEqual(listed.map((r) => [r.mountPoint, r.mountFrom]), [[dir, 'zavolt-top']]);
  // The top tmpfs has no "inner": the mount on the covered one is out of reach.
  const hidden = await getVolumeInfo(path.join(dir, 'inner')).then(() => null, (e) => e.code);
  assert.equal(hidden, 'ENOENT');
});

// ext4 with a label, loop-mounted read-only, and bound elsewhere; a btrfs
// image with a subvolume, mounted whole and with -o subvol=.
function loopVolumes(t) {
  const content = tempDir(t, 'zavolt-content-');
  fs.mkdirSync(path.join(content, 'shared'));
  fs.writeFileSync(path.join(content, 'shared', 'file'), 'x');
  const ext4Image = makeImage(t, 16);
  run('mkfs.ext4', ['-q', '-F', '-L', 'zv ro label', '-d', content, ext4Image]);
  const btrfsImage = makeImage(t, 256);
  run('mkfs.btrfs', ['-q', '-f', '-L', 'zv-btrfs', btrfsImage]);

  const attach = (image) => {
    const device = run('losetup', ['--find', '--show', image]).trim();
    defer(t, () => run('losetup', ['-d', device]));
    return device;
  };
  const ext4 = { device: attach(ext4Image), dir: tempDir(t, 'zavolt-ro-') };
  mount(t, ['-o', 'ro', ext4.device], ext4.dir);
  const bind = tempDir(t, 'zavolt-bind-');
  mount(t, ['--bind', path.join(ext4.dir, 'shared')], bind);

  const btrfs = { device: attach(btrfsImage), dir: tempDir(t, 'zavolt-btrfs-'), sub: tempDir(t, 'zavolt-subvol-') };
  mount(t, [btrfs.device], btrfs.dir);
  run('btrfs', ['subvolume', 'create', path.join(btrfs.dir, 'sub')]);
  fs.writeFileSync(path.join(btrfs.dir, 'sub', 'file'), 'x');
  mount(t, ['-o', 'subvol=sub', btrfs.device], btrfs.sub);
  return { ext4, bind, btrfs };
}

test('loop-mounted ext4 (read-only), a bind mount of it, btrfs with a subvolume, as findmnt and blkid see them', async (t) => {
  if (!needRoot(t) || !needLoopDevices(t)) return;
  if (!needTools(t, 'losetup', 'mkfs.ext4', 'mkfs.btrfs', 'btrfs', 'blkid', 'findmnt')) return;
  const { ext4, bind, btrfs } = loopVolumes(t);
  // At once: the device is read as it is now, never libblkid's cache of
  // what the loop device held before.

  await t.test('ext4 read-only: uuid and label of the loop device', async () => {
    const record = await getVolumeInfo(ext4.dir);
    assertLikeFindmnt(record, ext4.dir);
    assert.deepEqual(Object.keys(record), KEYS);
    assert.equal(record.mountFrom, ext4.device);
    assert.equal(record.isReadOnly, true);
    assert.equal(record.label, 'zv ro label');
    assert.equal(record.label, blkidTag(ext4.device, 'LABEL'));
    assert.equal(record.uuid, blkidTag(ext4.device, 'UUID'));
    assert.equal(record.status, '');
  });

  await t.test('a file under a bind mount: the bind mount, with the identity of what it shows', async () => {
    const target = path.join(bind, 'file');
    const record = await getVolumeInfo(target);
    assertLikeFindmnt(record, target);
    assert.equal(record.mountPoint, bind);
    assert.equal(record.mountFrom, ext4.device);
    assert.equal(record.uuid, blkidTag(ext4.device, 'UUID'));
    assert.equal(record.isReadOnly, true);
    assert.deepEqual(withoutCapacity(record), { ...withoutCapacity(await getVolumeInfo(ext4.dir)), mountPoint: bind });
  });

  await t.test('btrfs: the subvolume mount and the whole filesystem', async () => {
    const deviceUuid = blkidTag(btrfs.device, 'UUID');
    const cases = [
      [path.join(btrfs.sub, 'file'), btrfs.sub, subvolumeShowUuid(btrfs.sub)],
      [btrfs.dir, btrfs.dir, subvolumeShowUuid(btrfs.dir)],
    ];
    assert.notEqual(cases[0][2], cases[1][2]);
    for (const [target, mountPoint, subvolumeUuid] of cases) {
      const record = await getVolumeInfo(target);
      assertLikeFindmnt(record, target);
      assert.deepEqual(Object.keys(record), BTRFS_KEYS);
      assert.deepEqual(
        { mountPoint: record.mountPoint, fstype: record.fstype, uuid: record.uuid, label: record.label,
          subvolumeUuid: record.subvolumeUuid },
        { mountPoint, fstype: 'btrfs', uuid: deviceUuid, label: 'zv-btrfs', subvolumeUuid },
        target,
      );
    }
  });

  await t.test('listVolumes: the same records, in mount-table order', async () => {
    const ours = [ext4.dir, bind, btrfs.dir, btrfs.sub];
    const listed = (await listVolumes()).filter((r) => ours.includes(r.mountPoint));
    const order = (await getMounts()).map((m) => m.mountPoint).filter((p) => ours.includes(p));
    assert.deepEqual(listed.map((r) => r.mountPoint), order);
    for (const record of listed) {
      assert.deepEqual(withoutCapacity(record), withoutCapacity(await getVolumeInfo(record.mountPoint)));
      assert.equal(typeof record.size, 'number');
    }
  });
});

test("udev's record gives uuid and label where the device cannot be opened, only if it is of the device now", async (t) => {
  if (!needRoot(t) || !needLoopDevices(t)) return;
  if (!needTools(t, 'losetup', 'mkfs.ext4', 'unshare', 'setpriv', 'blkid', 'findmnt')) return;
  const image = makeImage(t, 16);
  run('mkfs.ext4', ['-q', '-F', '-L', 'zv udev label', image]);
  const device = run('losetup', ['--find', '--show', image]).trim();
  defer(t, () => run('losetup', ['-d', device]));
  const dir = tempDir(t, 'zavolt-udev-');
  fs.chmodSync(dir, 0o755);
  mount(t, [device], dir);
  const uuid = blkidTag(device, 'UUID');
  const { rdev } = fs.statSync(device);
  const devno = `${Math.floor(rdev / 256)}:${rdev % 256}`;
  const diskseq = Number(fs.readFileSync(`/sys/dev/block/${devno}/diskseq`, 'utf8'));
  const copy = unprivilegedCopy(t);

  // udev's database exists only in the child's private mount namespace, on
  // a tmpfs over /run/udev; where /run/udev is missing, its empty mount
  // point is made for the test and removed after it. libblkid's cache file
  // gets a tmpfs of its own too: empty, or holding a stale entry for the
  // device, as root leaves one when the loop device held another image.
  if (!fs.existsSync('/run/udev')) {
    fs.mkdirSync('/run/udev');
    defer(t, () => fs.rmdirSync('/run/udev'));
  }
  const stale = `<device DEVNO="0x${rdev.toString(16).padStart(4, '0')}" TIME="1700000000.1" LABEL="stale" ` +
    `UUID="00000000-0000-4000-8000-000000000000" TYPE="ext4">${device}</device>`;
  // A record as udev writes it for the attach with sequence number `seq`.
  const record = (seq) => [`S:disk/by-diskseq/${seq}`, `S:disk/by-uuid/${uuid}`, 'S:disk/by-label/zv\\x20udev\\x20label',
    `E:DISKSEQ=${seq}`, `E:ID_FS_UUID=${uuid}`, `E:ID_FS_UUID_ENC=${uuid}`, 'E:ID_FS_LABEL=zv_udev_label',
    'E:ID_FS_LABEL_ENC=zv\\x20udev\\x20label', 'G:systemd'].join('\n');
  const setup = (seq, cache) => [
    'set -e',
    'mount -t tmpfs -o mode=755 zavolt-udev /run/udev',
    'mkdir /run/udev/data',
    `printf '%s\\n' '${record(seq)}' > /run/udev/data/b${devno}`,
    'mkdir -p /run/blkid',
    'mount -t tmpfs -o mode=755 zavolt-blkid /run/blkid',
    cache ? `printf '%s\\n' '${cache}' > /run/blkid/blkid.tab` : ':',
    'exec "$@"',
  ].join('\n');
  const script = `
    const z = require(process.env.ZAVOLT_PACKAGE);
    const identity = ({ mountFrom, uuid, label, identityError: e }) => [mountFrom, uuid, label, e ? [e.code, e.syscall, e.path] : null];
    (async () => {
      const native = await z.getVolumeMetadata({ mountPoint: process.argv[1], device: process.argv[2] });
      const info = await z.getVolumeInfo(process.argv[1]);
      const listed = (await z.listVolumes()).find((r) => r.mountPoint === process.argv[1]);
      console.log(JSON.stringify({ native: [native.uuid, native.label], info: identity(info), listed: identity(listed) }));
    })();`;
  const fromUdev = [device, uuid, 'zv udev label', null];
  const cases = [
    ['no cache entry: libblkid reads nothing', diskseq, null, [null, null], fromUdev],
    ['a stale cache entry: libblkid repeats it', diskseq, stale,
      ['00000000-0000-4000-8000-000000000000', 'stale'], fromUdev],
    ["udev's record of an earlier attach: nothing, and why", diskseq - 1, stale,
      ['00000000-0000-4000-8000-000000000000', 'stale'], [device, null, null, ['EACCES', 'open', device]]],
  ];
  for (const [name, seq, cache, native, expected] of cases) {
    const { status, stdout, stderr } = runNode(script, {
      args: [dir, device],
      env: copy.env,
      prefix: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', setup(seq, cache), 'sh', ...copy.prefix],
      cwd: copy.dir,
    });
    assert.equal(status, 0, stderr);
    const result = JSON.parse(stdout);
    assert.deepEqual(result.native, native, name);
    assert.deepEqual(result.info, expected, name);
    assert.deepEqual(result.listed, result.info, name);
  }
  assert.equal(blkidTag(device, 'LABEL'), 'zv udev label');
  const sources = run('findmnt', ['--raw', '-n', '-o', 'SOURCE']).split('\n');
  assert.ok(!sources.includes('zavolt-udev') && !sources.includes('zavolt-blkid'), 'the tmpfs mounts stayed in the child');
});
