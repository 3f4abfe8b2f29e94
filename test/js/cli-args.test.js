'use strict';
// The pure parts of the zavolt command: its command line, which rows a
// listing keeps, and the JSON form of errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  parseCommandLine, withoutRepeats, volumesOfPaths, volumesOfMounts, reachableMounts, errorJson, UsageError,
  listedMounts, mayHang, sortRecords,
} = require('../../lib/cli');

const defaults = {
  paths: [], all: false, local: false, types: [], excludeTypes: [], inodes: false, output: null, sort: null,
  reverse: false, timeoutMs: 5000, json: false, watch: false, bytes: false, debug: false, help: false, version: false,
};

test('command lines that parse', () => {
  const cases = {
    'nothing: the whole table': [[], {}],
    'paths, in order': [['/', '/tmp'], { paths: ['/', '/tmp'] }],
    'short flags': [['-a', '-l', '-h'], { all: true, local: true, help: true }],
    'long flags': [
      ['--json', '--bytes', '--debug', '--version'],
      { json: true, bytes: true, debug: true, version: true },
    ],
    'timeout as a separate or joined value': [['--timeout', '250', '--timeout=300'], { timeoutMs: 300 }],
    'watch, with the listing options': [['--watch', '--json', '-a', '-l'], { watch: true, json: true, all: true, local: true }],
    'timeout 0 means no limit': [['--timeout', '0'], { timeoutMs: 0 }],
    'the largest timeout': [['--timeout', '86400000'], { timeoutMs: 86400000 }],
    'a path that starts with a dash after --': [['--', '-odd'], { paths: ['-odd'] }],
    'types repeated and as comma lists': [
      ['-t', 'ext4,xfs', '--type=tmpfs', '-x', 'squashfs', '--exclude-type', 'proc,,sysfs'],
      { types: ['ext4', 'xfs', 'tmpfs'], excludeTypes: ['squashfs', 'proc', 'sysfs'] },
    ],
    'inodes, sort and reverse': [['-i', '--sort=avail', '-r'], { inodes: true, sort: 'avail', reverse: true }],
    'columns in the order given': [['-o', 'target,ipcent,source'], { output: ['target', 'ipcent', 'source'] }],
    'long output option': [['--output=bar'], { output: ['bar'] }],
  };
  for (const [name, [argv, expected]] of Object.entries(cases)) {
    assert.deepEqual(parseCommandLine(argv), { ...defaults, ...expected }, name);
  }
});

test('command lines that do not, each with a one-line reason', () => {
  const range = (value) => `--timeout takes whole milliseconds from 0 to 86400000, not '${value}'`;
  const cases = {
    'unknown flag': [['--bogus'], "unknown option '--bogus'"],
    'unknown short flag': [['-q'], "unknown option '-q'"],
    'a type both selected and excluded': [['-t', 'ext4', '-x', 'tmpfs,ext4'], "type 'ext4' is both selected and excluded"],
    'a sort key that does not exist': [
      ['--sort=size,used'],
      "--sort takes one of target, source, fstype, size, used, avail, use, inodes, iuse, not 'size,used'",
    ],
    'a column that does not exist': [
      ['-o', 'target,pcent,free'],
      '--output takes a comma list of source,fstype,size,used,avail,pcent,bar,target,uuid,label,itotal,iused,' +
        "iavail,ipcent,ro,root,remote, not 'free'",
    ],
    'inodes and columns together': [['-i', '-o', 'target'], '--inodes and --output cannot be given together'],
    'timeout without its value': [['--timeout'], "option '--timeout <value>' argument missing"],
    'timeout with a negative value as the next word': [['--timeout', '-1'], "option '--timeout' argument is ambiguous"],
    'a value for a switch': [['--json=yes'], "option '--json' does not take an argument"],
    'timeout not a number': [['--timeout', 'soon'], range('soon')],
    'timeout negative': [['--timeout=-1'], range('-1')],
    'timeout with a fraction': [['--timeout', '1.5'], range('1.5')],
    'timeout over a day': [['--timeout', '86400001'], range('86400001')],
  };
  for (const [name, [argv, message]] of Object.entries(cases)) {
    assert.throws(() => parseCommandLine(argv), (e) => e instanceof UsageError && e.message === message, name);
  }
});

const mount = (mountPoint, device, root = '/', superOptions = 'rw') => {
  const [major, minor] = device.split(':').map(Number);
  return { mountPoint, major, minor, root, superOptions };
};

test('a listing keeps one mount of each filesystem', () => {
  const cases = {
    'different filesystems all stay': [
      [mount('/', '254:0'), mount('/boot', '254:1'), mount('/tmp', '0:40')],
      ['/', '/boot', '/tmp'],
    ],
    'a bind mount of a subdirectory gives way to the whole filesystem': [
      [mount('/srv/www', '254:0', '/data/www'), mount('/', '254:0'), mount('/etc/hosts', '254:0', '/etc/hosts')],
      ['/'],
    ],
    'of two mounts of one whole filesystem, the first stays': [
      [mount('/mnt/a', '7:0'), mount('/mnt/b', '7:0')],
      ['/mnt/a'],
    ],
    'btrfs subvolumes are filesystems of their own; a bind inside one is not': [
      [
        mount('/', '0:33', '/@', 'rw,subvolid=256,subvol=/@'),
        mount('/home', '0:33', '/@home', 'rw,subvolid=257,subvol=/@home'),
        mount('/var/www', '0:33', '/@/srv/www', 'rw,subvolid=256,subvol=/@'),
      ],
      ['/', '/home'],
    ],
    'a record not in the mount table stays': [[mount('/', '254:0')], ['/', '/gone'], ['/', '/gone']],
  };
  for (const [name, [mounts, expected, points = mounts.map((m) => m.mountPoint)]] of Object.entries(cases)) {
    const records = points.map((mountPoint) => ({ mountPoint, size: 1 }));
    assert.deepEqual(withoutRepeats(records, mounts).map((r) => r.mountPoint), expected, name);
  }
});

test('named paths: each volume once, with the first path that named it; failures apart', () => {
  const lost = Object.assign(new Error("ENOENT: no such file or directory, realpath '/no/such'"), { code: 'ENOENT' });
  const hung = Object.assign(new Error('ETIMEDOUT: no answer'), { code: 'ETIMEDOUT', path: '/mnt/hung' });
  const mounts = [mount('/', '254:0'), mount('/mnt/hung', '0:50'), { ...mount('/mnt/hung', '0:51'), top: true }];
  const recordOfMount = (m) => ({ mountPoint: m.mountPoint, size: null, top: m.top });
  const paths = ['/tmp/a', '/no/such', '/tmp/b', '/', '/mnt/hung/x'];
  const settled = [
    { status: 'fulfilled', value: { mountPoint: '/tmp', size: 1 } },
    { status: 'rejected', reason: lost },
    { status: 'fulfilled', value: { mountPoint: '/tmp', size: 1 } },
    { status: 'fulfilled', value: { mountPoint: '/', size: 2 } },
    { status: 'rejected', reason: hung },
  ];
  assert.deepEqual(volumesOfPaths(paths, settled, mounts, recordOfMount), {
    volumes: [
      { path: '/tmp/a', mountPoint: '/tmp', size: 1 },
      { path: '/', mountPoint: '/', size: 2 },
      { path: '/mnt/hung/x', mountPoint: '/mnt/hung', size: null, top: true, error: hung },
    ],
    failures: [{ path: '/no/such', error: lost }],
  });
});

test('errors in JSON: name, code, message and the fields of a system error', () => {
  const system = Object.assign(new Error('EACCES: permission denied, statfs \'/x\''), {
    code: 'EACCES', errno: -13, syscall: 'statfs', path: '/x', cause: new Error('inner'),
  });
  const timeout = Object.assign(new Error('timed out after 5000 ms'), { code: 'ETIMEDOUT' });
  assert.deepEqual(errorJson(system), {
    name: 'Error', code: 'EACCES', message: "EACCES: permission denied, statfs '/x'",
    errno: -13, syscall: 'statfs', path: '/x',
  });
  assert.deepEqual(errorJson(timeout), { name: 'Error', code: 'ETIMEDOUT', message: 'timed out after 5000 ms' });
});

// Mounts of a machine: the root disk, /proc, a tmpfs, an sshfs volume, a
// FUSE filesystem and an NFS share.
const table = [
  { id: 20, parentId: 1, mountPoint: '/', fstype: 'ext4' },
  { id: 21, parentId: 20, mountPoint: '/proc', fstype: 'proc' },
  { id: 22, parentId: 20, mountPoint: '/tmp', fstype: 'tmpfs' },
  { id: 23, parentId: 20, mountPoint: '/mnt/ssh', fstype: 'fuse.sshfs' },
  { id: 24, parentId: 20, mountPoint: '/mnt/cd', fstype: 'fuse.archivemount' },
  { id: 25, parentId: 20, mountPoint: '/srv/nfs', fstype: 'nfs4' },
];
const command = (argv) => parseCommandLine(argv);

test('which mounts a listing reads, and whether it may touch one that can hang for good', () => {
  const cases = {
    'the default: no system volume': [[], ['/', '/tmp', '/mnt/ssh', '/mnt/cd', '/srv/nfs'], true],
    '--all': [['-a'], ['/', '/proc', '/tmp', '/mnt/ssh', '/mnt/cd', '/srv/nfs'], true],
    '-t names a system type: shown, as df -t does': [['-t', 'proc,ext4'], ['/', '/proc'], false],
    '-t keeps only its types': [['-t', 'tmpfs'], ['/tmp'], false],
    '-x leaves its types out': [['-x', 'fuse.sshfs', '-x', 'fuse.archivemount,nfs4'], ['/', '/tmp'], false],
    '--local leaves network volumes out, not other FUSE mounts': [['-l'], ['/', '/tmp', '/mnt/cd'], true],
    '--local and -x for the FUSE one': [['-l', '-x', 'fuse.archivemount'], ['/', '/tmp'], false],
    'paths may lead anywhere: any FUSE or network mount counts': [['-x', 'fuse.sshfs,fuse.archivemount,nfs4', '/'], null, true],
    'paths under --local: network mounts are skipped, FUSE ones count': [['-l', '/'], null, true],
  };
  for (const [name, [argv, listed, hang]] of Object.entries(cases)) {
    const parsed = command(argv);
    if (listed) assert.deepEqual(listedMounts(table, parsed).map((m) => m.mountPoint), listed, name);
    assert.equal(mayHang(parsed, table), hang, name);
  }
  const local = table.filter((m) => !m.fstype.startsWith('fuse') && m.fstype !== 'nfs4');
  assert.equal(mayHang(command(['/']), local), false, 'paths, no FUSE or network mount');
  assert.equal(mayHang(command(['-l', '/']), [...local, table[5]]), false, 'paths under --local, an NFS share');
  assert.equal(mayHang(command([]), [...local, { id: 9, parentId: 20, mountPoint: '/m', fstype: 'fuse' }]), true);
  const automount = { id: 9, parentId: 20, mountPoint: '/net', fstype: 'autofs' };
  assert.equal(mayHang(command([]), [...local, automount]), false, 'an automount point is a system volume');
  assert.equal(mayHang(command(['-a']), [...local, automount]), true, 'touched by --all, it may mount a share');
});

test('the mounts a lookup reaches: covered and stacked mounts are not', () => {
  const m = (id, parentId, mountPoint) => ({ id, parentId, mountPoint });
  const cases = {
    'the root listed after its children, as in a container': [
      [m(30, 40, '/proc'), m(40, 1, '/'), m(41, 40, '/tmp')], [30, 40, 41],
    ],
    'two mounts stacked on one mount point: the top one': [[m(20, 1, '/'), m(21, 20, '/mnt'), m(22, 21, '/mnt')], [20, 22]],
    'a mount below a covered mount point': [
      [m(20, 1, '/'), m(21, 20, '/mnt'), m(22, 21, '/mnt/a'), m(23, 20, '/mnt')], [20, 23],
    ],
    'a mount on a mount of the cover is reached': [
      [m(20, 1, '/'), m(21, 20, '/mnt'), m(23, 20, '/mnt'), m(24, 23, '/mnt/b')], [20, 23, 24],
    ],
  };
  for (const [name, [mounts, ids]] of Object.entries(cases)) {
    assert.deepEqual(reachableMounts(mounts).map((x) => x.id), ids, name);
  }
});

test('a listing gives each mount point once, failures in their rows', () => {
  const hung = Object.assign(new Error('timed out'), { code: 'ETIMEDOUT', path: '/mnt/top' });
  const denied = Object.assign(new Error('denied'), { code: 'EACCES' });
  const mounts = [{ mountPoint: '/' }, { mountPoint: '/mnt/top', top: true }, { mountPoint: '/boot' }];
  const listed = [mounts[0], mounts[1], mounts[2]];
  const settled = [
    { status: 'fulfilled', value: { mountPoint: '/', size: 1 } },
    { status: 'rejected', reason: hung },
    { status: 'rejected', reason: denied },
  ];
  const recordOfMount = (x) => ({ mountPoint: x.mountPoint, size: null, top: x.top });
  assert.deepEqual(volumesOfMounts(listed, settled, mounts, recordOfMount), [
    { mountPoint: '/', size: 1 },
    { mountPoint: '/mnt/top', size: null, top: true, error: hung },
    { mountPoint: '/boot', size: null, top: undefined, error: denied },
  ]);
});

test('--sort: names A to Z, figures largest first, unknown figures last; -r reverses', () => {
  const r = (mountPoint, size, used, available, inodes, inodesUsed, mountFrom = mountPoint, fstype = 'ext4') =>
    ({ mountPoint, mountFrom, fstype, size, used, available, inodes, inodesUsed });
  const records = [
    r('/b', 300, 100, 200, 1000, 900, 'tmpfs', 'tmpfs'),
    r('/a', 100, 90, 10, 0, 0, '/dev/vdb', 'btrfs'),
    r('/c', null, null, null, null, null, 'host:/x', 'nfs4'),
    r('/d', 200, 20, 180, 100, 1, '/dev/vda'),
  ];
  const cases = {
    'no key: as they came': [[], ['/b', '/a', '/c', '/d']],
    'no key, reversed': [['-r'], ['/d', '/c', '/a', '/b']],
    target: [['--sort=target'], ['/a', '/b', '/c', '/d']],
    'target reversed': [['--sort=target', '-r'], ['/d', '/c', '/b', '/a']],
    source: [['--sort=source'], ['/d', '/a', '/c', '/b']],
    fstype: [['--sort=fstype'], ['/a', '/d', '/c', '/b']],
    size: [['--sort=size'], ['/b', '/d', '/a', '/c']],
    'size reversed: unknown still last': [['--sort=size', '-r'], ['/a', '/d', '/b', '/c']],
    used: [['--sort=used'], ['/b', '/a', '/d', '/c']],
    avail: [['--sort=avail'], ['/b', '/d', '/a', '/c']],
    'use: 90%, 34%, 10%': [['--sort=use'], ['/a', '/b', '/d', '/c']],
    inodes: [['--sort=inodes'], ['/b', '/d', '/a', '/c']],
    'iuse: 90%, 1%, none reported, unknown': [['--sort=iuse'], ['/b', '/d', '/a', '/c']],
  };
  for (const [name, [argv, expected]] of Object.entries(cases)) {
    assert.deepEqual(sortRecords(records, command(argv)).map((x) => x.mountPoint), expected, name);
  }
});
