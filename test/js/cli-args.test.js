'use strict';
// The pure parts of the zavolt command: its command line, which rows a
// listing keeps, and the JSON form of errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  parseCommandLine, withoutRepeats, volumesOfPaths, errorJson, UsageError,
  listedMounts, mayHang, sortRecords, totalRow, mountOfDevice, EVERY_COLUMN,
} = require('../../lib/cli');
const { parseBlockSize, unitsFor } = require('../../lib/cli/sizes');

const defaults = {
  paths: [], lookups: [], all: false, local: false, types: [], excludeTypes: [], inodes: false, output: null,
  size: null, portability: false, printType: false, total: false, sort: null, reverse: false, timeoutMs: 5000,
  json: false, watch: false, debug: false, help: false, version: false,
  metrics: false, serve: null, root: null, task: null,
};

test('command lines that parse', () => {
  const cases = {
    'nothing: the whole table': [[], {}],
    'paths, in order': [['/', '/tmp'], { paths: ['/', '/tmp'], lookups: ['/', '/tmp'] }],
    'short flags; -h is df\'s': [['-a', '-l', '-h', '-P', '-T'], {
      all: true, local: true, size: { option: 'human-readable' }, portability: true, printType: true,
    }],
    'long flags': [
      ['--json', '--bytes', '--debug', '--version', '--help', '--total'],
      { json: true, size: { option: 'bytes' }, debug: true, version: true, help: true, total: true },
    ],
    'the last size option wins, as in df': [['-B1', '-H', '-k', '--block-size=1M'], { size: { option: 'block-size', value: '1M' } }],
    '-B joined, --si': [['-BK', '--si'], { size: { option: 'si' } }],
    '--output alone: every column, in df\'s order then zavolt\'s': [['--output', '/'], {
      output: EVERY_COLUMN, paths: ['/'], lookups: ['/'],
    }],
    '--output after --: a path': [['--', '--output'], { paths: ['--output'], lookups: ['--output'] }],
    'a path not UTF-8: looked up by its bytes': [['-T', '/mnt/\ufffd'], {
      printType: true, paths: ['/mnt/\ufffd'], lookups: [Buffer.from('/mnt/\xff', 'latin1')],
    }, [Buffer.from('-T'), Buffer.from('/mnt/\xff', 'latin1')]],
    'timeout as a separate or joined value': [['--timeout', '250', '--timeout=300'], { timeoutMs: 300 }],
    'watch, with the listing options': [['--watch', '--json', '-a', '-l'], { watch: true, json: true, all: true, local: true }],
    'timeout 0 means no limit': [['--timeout', '0'], { timeoutMs: 0 }],
    'the largest timeout': [['--timeout', '86400000'], { timeoutMs: 86400000 }],
    'a path that starts with a dash after --': [['--', '-odd'], { paths: ['-odd'], lookups: ['-odd'] }],
    'types repeated and as comma lists': [
      ['-t', 'ext4,xfs', '--type=tmpfs', '-x', 'squashfs', '--exclude-type', 'proc,,sysfs'],
      { types: ['ext4', 'xfs', 'tmpfs'], excludeTypes: ['squashfs', 'proc', 'sysfs'] },
    ],
    'inodes, sort and reverse': [['-i', '--sort=avail', '-r'], { inodes: true, sort: 'avail', reverse: true }],
    'columns in the order given': [['-o', 'target,ipcent,source'], { output: ['target', 'ipcent', 'source'] }],
    'long output option': [['--output=bar'], { output: ['bar'] }],
    'metrics with the listing options': [['--metrics', '-l', '-x', 'tmpfs', '--root', '/host'],
      { metrics: true, local: true, excludeTypes: ['tmpfs'], root: '/host' }],
    'serve on a port, localhost by default': [['--serve', '9100'], { serve: { host: '127.0.0.1', port: 9100 } }],
    'serve on every address': [['--serve=:9100'], { serve: { host: '::', port: 9100 } }],
    'serve on a host and port': [['--serve', '10.0.0.1:0'], { serve: { host: '10.0.0.1', port: 0 } }],
    'serve on an IPv6 address': [['--serve', '[::1]:9100', '--task', '42'], { serve: { host: '::1', port: 9100 }, task: 42 }],
  };
  for (const [name, [argv, expected, bytes]] of Object.entries(cases)) {
    assert.deepEqual(parseCommandLine(argv, bytes), { ...defaults, ...expected }, name);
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
      '--output takes a comma list of source,fstype,size,used,avail,pcent,bar,target,file,uuid,label,itotal,iused,' +
        "iavail,ipcent,ro,root,remote, not 'free'",
    ],
    'a block size df does not take': [['-B', '0'], "invalid -B argument '0'"],
    'a unit df does not know': [['-B1X'], "invalid suffix in -B argument '1X'"],
    '-P and --output': [['-P', '--output=target'], '-P and --output cannot be given together'],
    '--watch and --sort': [['--watch', '--sort=size'], '--watch prints changes as they come: it cannot be given with --sort'],
    '--watch and --total': [['--watch', '--total'], '--watch prints changes as they come: it cannot be given with --total'],
    'inodes and columns together': [['-i', '-o', 'target'], '--inodes and --output cannot be given together'],
    'timeout without its value': [['--timeout'], "option '--timeout <value>' argument missing"],
    'timeout with a negative value as the next word': [['--timeout', '-1'], "option '--timeout' argument is ambiguous"],
    'a value for a switch': [['--json=yes'], "option '--json' does not take an argument"],
    'timeout not a number': [['--timeout', 'soon'], range('soon')],
    'timeout negative': [['--timeout=-1'], range('-1')],
    'timeout with a fraction': [['--timeout', '1.5'], range('1.5')],
    'timeout over a day': [['--timeout', '86400001'], range('86400001')],
    'serve without a port': [['--serve', 'localhost'], "--serve takes [HOST:]PORT, not 'localhost'"],
    'serve on a port past 65535': [['--serve', '65536'], "--serve takes [HOST:]PORT, not '65536'"],
    'task not a process id': [['--task', '0'], "--task takes a process id, not '0'"],
    'root and task together': [['--root', '/host', '--task', '1'], '--root and --task cannot be given together'],
    'metrics and serve together': [['--metrics', '--serve', '1'], '--metrics and --serve cannot be given together'],
    'metrics with watch': [['--metrics', '--watch'], '--watch cannot be given with --metrics or --serve'],
    'metrics with a path': [['--metrics', '/'], '--metrics takes no PATH'],
    'root with a path': [['--root', '/host', '/'], '--root takes no PATH'],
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

test('named paths: a row per path in their order, one record per volume; failures apart', () => {
  const lost = Object.assign(new Error("ENOENT: no such file or directory, realpath '/no/such'"), { code: 'ENOENT' });
  // A timeout names the table entry of the mount that did not answer.
  const top = { ...mount('/mnt/hung', '0:51'), id: 51, top: true };
  const hung = Object.assign(new Error('ETIMEDOUT: no answer'), { code: 'ETIMEDOUT', path: '/mnt/hung', mount: top });
  const failedRecord = (m, error) => ({ mountPoint: m.mountPoint, size: null, top: m.top, error });
  const paths = ['/tmp/a', '/no/such', '/tmp/b', '/', '/mnt/hung/x'];
  const settled = [
    { status: 'fulfilled', value: { mountPoint: '/tmp', size: 1 } },
    { status: 'rejected', reason: lost },
    { status: 'fulfilled', value: { mountPoint: '/tmp', size: 2 } },
    { status: 'fulfilled', value: { mountPoint: '/', size: 3 } },
    { status: 'rejected', reason: hung },
  ];
  assert.deepEqual(volumesOfPaths(paths, settled, failedRecord), {
    volumes: [
      { path: '/tmp/a', mountPoint: '/tmp', size: 1 },
      { path: '/tmp/b', mountPoint: '/tmp', size: 1 },
      { path: '/', mountPoint: '/', size: 3 },
      { path: '/mnt/hung/x', mountPoint: '/mnt/hung', size: null, top: true, error: hung },
    ],
    failures: [{ path: '/no/such', error: lost }],
  });
});

test("--total sums the rows that were measured, as df's total row", () => {
  const failed = { mountPoint: '/x', size: null, used: null, available: null, inodes: null, error: new Error('x') };
  const rows = [
    { mountPoint: '/', size: 100, used: 40, available: 50, inodes: 10, inodesUsed: 4, inodesFree: 6 },
    { mountPoint: '/a', size: 30, used: 1, available: 29, inodes: 0, inodesUsed: 0, inodesFree: 0 },
    failed,
  ];
  assert.deepEqual(totalRow(rows), {
    path: '-', mountPoint: '-', fstype: '-', mountFrom: 'total', size: 130, used: 41, available: 79,
    inodes: 10, inodesUsed: 4, inodesFree: 6, total: true,
  });
});

test('a device node stands for the mount of that device, as df DEVICE: the shortest mount point reached', () => {
  const m = (id, parentId, mountPoint, source) => ({ id, parentId, mountPoint, source });
  const links = { '/dev/disk/by-label/data': '/dev/loop1', '/dev/mapper/x': '/dev/dm-0' };
  const realpath = (p) => links[p] ?? p;
  const cases = {
    'the shortest of its mount points': [[m(1, 0, '/', '/dev/vda'), m(2, 1, '/srv/data', '/dev/loop1'),
      m(3, 1, '/mnt', '/dev/loop1')], '/dev/loop1', '/mnt'],
    'by a link of its source': [[m(1, 0, '/', '/dev/vda'), m(2, 1, '/data', '/dev/disk/by-label/data')], '/dev/loop1', '/data'],
    'a source that is no device node': [[m(1, 0, '/', '/dev/vda'), m(3, 1, '/a', 'tmpfs'),
      m(4, 1, '/bb', '/dev/loop1')], '/dev/loop1', '/bb'],
    'not mounted': [[m(1, 0, '/', '/dev/vda')], '/dev/loop1', null],
  };
  for (const [name, [mounts, device, expected]] of Object.entries(cases)) {
    const found = mountOfDevice(device, mounts, realpath);
    assert.equal(found && found.mountPoint, expected, name);
  }
});

test("df's SIZE: its units, the headers df prints for them, figures rounded up", () => {
  const bytes = 1028096; // what df -B printed for a tmpfs of 1004 KiB
  const cases = {
    1: ['1B-blocks', '1028096', '1-blocks'],
    K: ['1K-blocks', '1004K', '1024-blocks'],
    M: ['1M-blocks', '1M', '1048576-blocks'],
    '1M': ['1M-blocks', '1', '1048576-blocks'],
    KB: ['1kB-blocks', '1029kB', '1000-blocks'],
    '2K': ['2K-blocks', '502', '2048-blocks'],
    MiB: ['1MiB-blocks', '1MiB', '1048576-blocks'],
    1536: ['1.6kB-blocks', '670', '1536-blocks'],
    KD: ['1kB-blocks', '1029K', '1000-blocks'],
    "'1": ['1B-blocks', '1028096', '1-blocks'],
  };
  for (const [spec, [header, figure, posixHeader]] of Object.entries(cases)) {
    const units = parseBlockSize(spec);
    assert.deepEqual([units.header, units.format(bytes), units.dfHeaders.size], [header, figure, posixHeader], spec);
  }
  const human = (option) => unitsFor([{ option }]).format(bytes);
  assert.deepEqual([human('human-readable'), human('si'), unitsFor([{ option: 'k' }]).format(bytes)], ['1004K', '1.1M', '1004']);
  assert.equal(unitsFor([], { portability: true }).dfHeaders.size, '1024-blocks');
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

test("a listing's filters for listVolumes, with the types read apart left out", () => {
  const { listingFilter } = require('../../lib/cli/main');
  const cases = {
    'nothing: no system volume, every type': [[], [], { includeSystem: false, types: undefined, excludeTypes: undefined }],
    '--all': [['-a'], [], { includeSystem: true, types: undefined, excludeTypes: undefined }],
    '-t: its types, system volumes too': [['-t', 'proc,ext4'], [], { includeSystem: true, types: ['proc', 'ext4'], excludeTypes: undefined }],
    '-x, and FUSE read apart': [['-x', 'xfs'], ['fuse.sshfs'], { includeSystem: false, types: undefined, excludeTypes: ['xfs', 'fuse.sshfs'] }],
    '-t with a type read apart: the rest': [['-t', 'ext4,nfs4'], ['nfs4'], { includeSystem: true, types: ['ext4'], excludeTypes: undefined }],
    '-t of a type read apart only: nothing here': [['-t', 'nfs4'], ['nfs4'], { includeSystem: true, types: [], excludeTypes: undefined }],
  };
  for (const [name, [argv, without, expected]] of Object.entries(cases)) {
    assert.deepEqual(listingFilter(parseCommandLine(argv), { without }), expected, name);
  }
});

test('which paths this process may look up while the table holds mounts that can hang', () => {
  const { safeToLookUp } = require('../../lib/cli/path-split');
  const mounts = { '/': 'ext4', '/mnt/fuse': 'fuse.sshfs', '/srv': 'xfs' };
  // The table's walk: the longest mount point that is the path or above it.
  const lexicalMount = (p) => {
    const text = String(p);
    const point = Object.keys(mounts).filter((m) => text === m || text.startsWith(m === '/' ? '/' : `${m}/`))
      .sort((a, b) => b.length - a.length)[0];
    return { mountPoint: point, fstype: mounts[point] };
  };
  const links = new Set(['/home/me/remote', '/srv/odd\xff']);
  const missing = new Set(['/gone']);
  const looked = [];
  const lstat = (p) => {
    const text = Buffer.isBuffer(p) ? p.toString('latin1') : p;
    looked.push(text);
    if ([...missing].some((m) => text === m || text.startsWith(`${m}/`))) throw Object.assign(new Error('x'), { code: 'ENOENT' });
    return { isSymbolicLink: () => links.has(text) };
  };
  const canHang = (m) => m.fstype.startsWith('fuse');
  const cases = {
    'a plain path on local mounts': ['/srv/data/file', true],
    'a path on the FUSE mount': ['/mnt/fuse/x', false],
    'the FUSE mount point itself, never looked at': ['/mnt/fuse', false],
    'through a symbolic link, which may lead anywhere': ['/home/me/remote/file', false],
    'a name not UTF-8 that is a link, by its bytes': [Buffer.from('/srv/odd\xff/x', 'latin1'), false],
    'a part that is gone: the lookup fails alike': ['/gone/a/b', true],
    'relative parts taken out first, as the lookup does': ['/mnt/fuse/../../srv/x', true],
  };
  for (const [name, [lookup, safe]] of Object.entries(cases)) {
    looked.length = 0;
    assert.equal(safeToLookUp(lookup, { lexicalMount, lstat, canHang }), safe, name);
    assert.ok(!looked.some((p) => p.startsWith('/mnt/fuse')), `${name}: the FUSE mount is never looked at`);
  }
});
