'use strict';
// The pure parts of the zavolt command: its command line, which rows a
// listing keeps, and the JSON form of errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseCommandLine, withoutRepeats, volumesOfPaths, errorJson, UsageError } = require('../../lib/cli');

const defaults = {
  paths: [], all: false, local: false, timeoutMs: 5000,
  json: false, watch: false, bytes: false, debug: false, help: false, version: false,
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
  };
  for (const [name, [argv, expected]] of Object.entries(cases)) {
    assert.deepEqual(parseCommandLine(argv), { ...defaults, ...expected }, name);
  }
});

test('command lines that do not, each with a one-line reason', () => {
  const range = (value) => `--timeout takes whole milliseconds from 0 to 86400000, not '${value}'`;
  const cases = {
    'unknown flag': [['--bogus'], "unknown option '--bogus'"],
    'unknown short flag': [['-x'], "unknown option '-x'"],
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
