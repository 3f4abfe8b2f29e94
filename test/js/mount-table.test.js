'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { parseMountInfo, findMount, isVisible } = require('../../lib/mount-table');
const { getMounts } = require('../..');
const { needTools, run, tempDir, mount } = require('../helpers/system');

const entry = (fields) => ({
  optionalFields: [], options: 'rw', superOptions: 'rw', major: 0, minor: 0, root: '/', isReadOnly: false,
  ...fields,
});

test('mountinfo lines parse into every field, escapes decoded', () => {
  const cases = [
    ['a root mount with one optional field',
      '28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard',
      { id: 28, parentId: 1, major: 254, minor: 0, root: '/', mountPoint: '/', options: 'rw,relatime',
        optionalFields: ['shared:1'], fstype: 'ext4', source: '/dev/vda', superOptions: 'rw,discard',
        isReadOnly: false }],
    ['no optional field',
      '22 28 0:21 / /proc rw,nosuid - proc proc rw',
      { id: 22, parentId: 28, major: 0, minor: 21, root: '/', mountPoint: '/proc', options: 'rw,nosuid',
        optionalFields: [], fstype: 'proc', source: 'proc', superOptions: 'rw', isReadOnly: false }],
    ['several optional fields, read-only in the mount options',
      '36 35 98:0 /mnt1 /mnt2 ro,noatime shared:12 master:1 propagate_from:2 unbindable - ext3 /dev/root rw,errors=continue',
      { id: 36, parentId: 35, major: 98, minor: 0, root: '/mnt1', mountPoint: '/mnt2', options: 'ro,noatime',
        optionalFields: ['shared:12', 'master:1', 'propagate_from:2', 'unbindable'], fstype: 'ext3',
        source: '/dev/root', superOptions: 'rw,errors=continue', isReadOnly: true }],
    ['read-only only in the superblock options',
      '50 28 7:3 / /media/cd rw,relatime - iso9660 /dev/loop3 ro,nojoliet',
      { id: 50, parentId: 28, major: 7, minor: 3, root: '/', mountPoint: '/media/cd', options: 'rw,relatime',
        optionalFields: [], fstype: 'iso9660', source: '/dev/loop3', superOptions: 'ro,nojoliet',
        isReadOnly: true }],
    ['"ro" only as part of another option is not read-only',
      '51 28 0:40 / /x rw,relatime - tmpfs tmpfs rw,size=4k,mode=ro755',
      { id: 51, parentId: 28, major: 0, minor: 40, root: '/', mountPoint: '/x', options: 'rw,relatime',
        optionalFields: [], fstype: 'tmpfs', source: 'tmpfs', superOptions: 'rw,size=4k,mode=ro755',
        isReadOnly: false }],
    ['space, tab, newline and backslash escaped in mount point, root and source',
      String.raw`68 28 7:1 /dir\040one/sub\011t /mnt/a\040b\012c\134d rw - ext4 /dev/disk/my\040disk rw`,
      { id: 68, parentId: 28, major: 7, minor: 1, root: '/dir one/sub\tt', mountPoint: '/mnt/a b\nc\\d',
        options: 'rw', optionalFields: [], fstype: 'ext4', source: '/dev/disk/my disk', superOptions: 'rw',
        isReadOnly: false }],
    ['a bind mount of a subdirectory',
      '80 28 254:0 /srv/data /mnt/bind rw,relatime shared:1 - ext4 /dev/vda rw',
      { id: 80, parentId: 28, major: 254, minor: 0, root: '/srv/data', mountPoint: '/mnt/bind',
        options: 'rw,relatime', optionalFields: ['shared:1'], fstype: 'ext4', source: '/dev/vda',
        superOptions: 'rw', isReadOnly: false }],
    ['a btrfs subvolume mount',
      '90 28 0:52 /@home /home rw,relatime - btrfs /dev/nvme0n1p2 rw,ssd,subvolid=257,subvol=/@home',
      { id: 90, parentId: 28, major: 0, minor: 52, root: '/@home', mountPoint: '/home', options: 'rw,relatime',
        optionalFields: [], fstype: 'btrfs', source: '/dev/nvme0n1p2',
        superOptions: 'rw,ssd,subvolid=257,subvol=/@home', isReadOnly: false }],
    ['network sources, IPv6 and SMB',
      '100 28 0:60 / /net/nfs rw - nfs4 [fe80::1]:/export rw,vers=4.2,addr=fe80::1',
      { id: 100, parentId: 28, major: 0, minor: 60, root: '/', mountPoint: '/net/nfs', options: 'rw',
        optionalFields: [], fstype: 'nfs4', source: '[fe80::1]:/export', superOptions: 'rw,vers=4.2,addr=fe80::1',
        isReadOnly: false }],
    ['an SMB share whose name has a blank',
      String.raw`102 28 0:62 / /media/nas rw,relatime shared:40 - cifs //nas/team\040docs rw,vers=3.1.1,addr=10.0.0.9`,
      { id: 102, parentId: 28, major: 0, minor: 62, root: '/', mountPoint: '/media/nas', options: 'rw,relatime',
        optionalFields: ['shared:40'], fstype: 'cifs', source: '//nas/team docs',
        superOptions: 'rw,vers=3.1.1,addr=10.0.0.9', isReadOnly: false }],
    ['an overmount: a second mount on the same mount point, mounted on the first',
      '31 26 0:28 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24680668k',
      { id: 31, parentId: 26, major: 0, minor: 28, root: '/', mountPoint: '/dev/shm', options: 'rw,relatime',
        optionalFields: [], fstype: 'tmpfs', source: 'tmpfs', superOptions: 'rw,size=24680668k',
        isReadOnly: false }],
    ['a FUSE mount with a user@host:path source',
      '101 28 0:61 / /home/me/remote rw,nosuid,nodev - fuse.sshfs me@box:docs rw,user_id=1000,group_id=1000',
      { id: 101, parentId: 28, major: 0, minor: 61, root: '/', mountPoint: '/home/me/remote',
        options: 'rw,nosuid,nodev', optionalFields: [], fstype: 'fuse.sshfs', source: 'me@box:docs',
        superOptions: 'rw,user_id=1000,group_id=1000', isReadOnly: false }],
  ];
  for (const [name, line, expected] of cases) {
    const [parsed] = parseMountInfo(`${line}\n`);
    assert.deepEqual(parsed, expected, name);
    assert.deepEqual(Object.keys(parsed), Object.keys(expected), `${name}: key order`);
  }
  assert.deepEqual(parseMountInfo(''), []);
  assert.throws(() => parseMountInfo('1 2 3:4 / /x rw\n'), /malformed mountinfo line/);
});

test('findMount follows the path from the root mount to the mount it ends in', () => {
  const root = entry({ id: 1, parentId: 0, mountPoint: '/' });
  const home = entry({ id: 2, parentId: 1, mountPoint: '/home' });
  const data = entry({ id: 3, parentId: 1, mountPoint: '/data' });
  const dataOver = entry({ id: 4, parentId: 3, mountPoint: '/data' }); // mounted over /data
  const deep = entry({ id: 5, parentId: 2, mountPoint: '/home/me/usb' });
  const covered = entry({ id: 6, parentId: 3, mountPoint: '/data/inner' }); // on the covered /data
  const onTop = entry({ id: 7, parentId: 4, mountPoint: '/data/top' });
  const rootOver = entry({ id: 8, parentId: 1, mountPoint: '/' });
  const table = [root, home, data, dataOver, deep, covered, onTop];
  const cases = [
    ['the root itself', table, '/', root],
    ['a path on the root mount', table, '/etc/hostname', root],
    ['a mount point', table, '/home', home],
    ['a path below a mount point', table, '/home/me/file', home],
    ['a name that only starts like a mount point', table, '/homework/x', root],
    ['a mount on a mount', table, '/home/me/usb/photo', deep],
    ['of two mounts on one mount point, the one on top', table, '/data/x', dataOver],
    ['a mount on the covered mount is hidden', table, '/data/inner/x', dataOver],
    ['a mount on the covering mount is reached', table, '/data/top/x', onTop],
    ['the file order does not decide stacking', [onTop, dataOver, covered, root, data, home, deep], '/data', dataOver],
    ['a mount over the root', [root, home, rootOver], '/home/x', rootOver],
    ['without a root mount, the longest mount point', [home, deep], '/home/me/usb/x', deep],
    ['without a root mount, no mount above the path', [home], '/etc', null],
  ];
  for (const [name, mounts, target, expected] of cases) {
    assert.equal(findMount(mounts, target), expected, name);
  }
  assert.deepEqual(table.filter((m) => !isVisible(table, m)), [data, covered]);
});

// findmnt --raw writes each unsafe byte as \xNN.
function unhex(text) {
  return Buffer.from(text.replace(/\\x([0-9a-f]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1')
    .toString('utf8');
}

function findmntTable() {
  const columns = ['ID', 'PARENT', 'MAJ:MIN', 'FSROOT', 'TARGET', 'FSTYPE', 'SOURCE', 'VFS-OPTIONS', 'FS-OPTIONS',
    'OPT-FIELDS'];
  const out = run('findmnt', ['--kernel', '--raw', '--noheadings', '--nofsroot', '-o', columns.join(',')]);
  return out.split('\n').filter(Boolean).map((line) => {
    const [id, parentId, device, root, mountPoint, fstype, source, options, superOptions, optional] =
      line.split(' ').map(unhex);
    const [major, minor] = device.split(':').map(Number);
    return {
      id: Number(id), parentId: Number(parentId), major, minor, root, mountPoint, options,
      optionalFields: optional ? optional.split(' ') : [], fstype, source, superOptions,
    };
  });
}

test("this machine's mount table matches findmnt, a mount point with blanks included", async (t) => {
  if (!needTools(t, 'findmnt')) return;
  const isRoot = process.getuid() === 0;
  if (isRoot) { // a mount of our own shows the escapes
    const dir = path.join(tempDir(t, 'zavolt-mt-'), 'a b\tc\\d');
    fs.mkdirSync(dir);
    mount(t, ['-t', 'tmpfs', '-o', 'size=64k,ro', 'src with space'], dir);
  }
  // Other tests mount and unmount meanwhile: compare a table that did not
  // change while findmnt read it.
  for (let attempt = 0; ; attempt++) {
    const before = await getMounts();
    const theirs = findmntTable();
    const after = await getMounts();
    if (attempt < 10 && JSON.stringify(before) !== JSON.stringify(after)) continue;
    assert.deepEqual(before.map(({ isReadOnly, ...rest }) => rest), theirs);
    if (isRoot) {
      const ours = before.find((m) => m.source === 'src with space');
      assert.ok(ours && ours.mountPoint.endsWith('/a b\tc\\d') && ours.isReadOnly, JSON.stringify(ours));
    }
    break;
  }
});
