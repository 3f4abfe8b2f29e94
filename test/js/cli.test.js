'use strict';
// The zavolt command as a user runs it: a child process on real mounts,
// checked against df and findmnt.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  needRoot, needLoopDevices, needTools, run, runScript, mountTmpfs, makeImage, loopMount, tempDir, mount,
} = require('../helpers/system');
const { packageRoot, addonPath } = require('../helpers/addon');

const bin = path.join(packageRoot, 'bin', 'zavolt.js');
const zavolt = (args, options) => runScript(bin, args, options);
const ESCAPE = /\x1b/;

// What findmnt says of the mount holding `target`.
function findmnt(target) {
  const { filesystems } = JSON.parse(run('findmnt', ['-J', '-o', 'TARGET,SOURCE,FSTYPE,OPTIONS', '-T', target]));
  return filesystems[0];
}

// df's own columns for the filesystem holding `target`, in bytes or as -h.
function df(target, ...flags) {
  const [, line] = run('df', [...flags, '--output=size,used,avail,pcent', target]).trim().split('\n');
  const [size, used, available, pcent] = line.trim().split(/\s+/);
  return { size, used, available, pcent };
}

const rowOf = (stdout, mountPoint) =>
  stdout.split('\n').find((line) => line.startsWith(`${mountPoint} `));

test('--json gives the records of the named paths as df and findmnt see them', (t) => {
  const paths = ['/'];
  const quiet = [];
  if (process.getuid() === 0 && needTools(t, 'findmnt', 'df')) {
    // A tmpfs nothing else writes to, so its capacity holds still between
    // zavolt and df; its name has a space, which findmnt and df must agree on.
    const dir = path.join(mountTmpfs(t, 8 * 1024 * 1024), 'a dir');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'file'), Buffer.alloc(100000));
    paths.push(path.join(dir, 'file'));
    quiet.push(paths[1]);
  }
  const { status, stdout, stderr } = zavolt(['--json', ...paths]);
  assert.equal(stderr, '');
  assert.equal(status, 0);
  const records = JSON.parse(stdout);
  assert.equal(records.length, paths.length);
  records.forEach((record, i) => {
    assert.equal(record.path, paths[i]);
    const mount = findmnt(paths[i]);
    assert.deepEqual(
      [record.mountPoint, record.mountFrom, record.fstype, record.isReadOnly],
      [mount.target, mount.source, mount.fstype, mount.options.split(',').includes('ro')],
      paths[i],
    );
    for (const key of ['size', 'used', 'available']) assert.equal(typeof record[key], 'number');
  });
  for (const p of quiet) {
    const record = records.find((r) => r.path === p);
    const bytes = df(p, '-B1');
    assert.deepEqual(
      [record.size, record.used, record.available].map(String),
      [bytes.size, bytes.used, bytes.available],
    );
  }
});

test('without a path: every volume findmnt knows, system volumes only with --all', () => {
  const mounts = JSON.parse(run('findmnt', ['-J', '-l', '-o', 'TARGET,SOURCE,FSTYPE'])).filesystems;
  const listing = (args) => {
    // A hung mount of another test would only cost its timeout.
    const { status, stdout } = zavolt(['--json', '--timeout', '2000', ...args]);
    assert.ok(status === 0 || status === 1, `status ${status}`);
    return JSON.parse(stdout);
  };
  const shown = listing([]);
  const all = listing(['--all']);
  assert.ok(shown.some((r) => r.mountPoint === '/'));
  assert.ok(!shown.some((r) => r.isSystemVolume));
  assert.ok(all.length > shown.length);
  const proc = all.find((r) => r.mountPoint === '/proc');
  assert.equal(proc.isSystemVolume, true);
  for (const record of all) {
    // Other tests mount and unmount meanwhile; what zavolt shows must have
    // been in the table with that source and type, unless it is that churn.
    const mount = mounts.find((m) => m.target === record.mountPoint);
    if (!mount && record.mountPoint.startsWith(fs.realpathSync(require('node:os').tmpdir()))) continue;
    assert.ok(mount, `${record.mountPoint} is not in findmnt's table`);
    // findmnt shows the root of a bind or subvolume mount after its source.
    const source = mount.source.replace(/\[[^\]]*\]$/, '');
    assert.deepEqual([record.fstype, record.mountFrom], [mount.fstype, source], record.mountPoint);
  }
});

test('a bind mount of a listed filesystem is a repeat, shown with --all only; named, it is shown', (t) => {
  if (!needRoot(t)) return;
  const whole = mountTmpfs(t, 1024 * 1024);
  fs.mkdirSync(path.join(whole, 'sub'));
  const bind = tempDir(t, 'zavolt-bind-');
  mount(t, ['--bind', path.join(whole, 'sub')], bind);
  const shown = (args) => {
    const { stdout } = zavolt(['--json', '--timeout', '2000', ...args]);
    return JSON.parse(stdout).map((r) => r.mountPoint).filter((m) => m === whole || m === bind);
  };
  assert.deepEqual(shown([]), [whole]);
  assert.deepEqual(shown(['--all']), [whole, bind]);
  assert.deepEqual(shown([bind]), [bind]);
});

test('the table shows sizes and use% as df does, on ext4 with blocks reserved for root', (t) => {
  if (!needRoot(t) || !needLoopDevices(t) || !needTools(t, 'mkfs.ext4', 'losetup', 'df')) return;
  const image = makeImage(t, 64);
  run('mkfs.ext4', ['-q', '-m', '5', image]);
  const { dir } = loopMount(t, image);
  const fd = fs.openSync(path.join(dir, 'data'), 'w');
  fs.writeSync(fd, Buffer.alloc(30 * 1024 * 1024, 1));
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  const { status, stdout } = zavolt([dir]);
  assert.equal(status, 0);
  const expected = df(dir, '-h');
  const bytes = df(dir, '-B1');
  // The reserve matters here: used / size would round to another percentage.
  assert.notEqual(Math.ceil((100 * Number(bytes.used)) / Number(bytes.size)), parseInt(expected.pcent, 10));
  const row = rowOf(stdout, dir).split(/\s+/);
  assert.deepEqual(row.slice(3, 7), [expected.size, expected.used, expected.available, expected.pcent], stdout);
  const exact = rowOf(zavolt(['--bytes', dir]).stdout, dir).split(/\s+/);
  assert.deepEqual(exact.slice(3, 7), [bytes.size, bytes.used, bytes.available, bytes.pcent]);
});

test('a path that fails gives status 1 and its message; the other rows still print', () => {
  const { status, stdout, stderr } = zavolt(['/', '/no/such/path', '/']);
  assert.equal(status, 1);
  assert.match(stderr, /^zavolt: \/no\/such\/path: ENOENT: no such file or directory, \w+ '\/no\/such\/path'\n$/);
  const lines = stdout.trimEnd().split('\n');
  assert.match(lines[0], /^FILE +MOUNTED ON +TYPE +SOURCE +SIZE +USED +AVAIL +USE%/);
  assert.equal(lines.length, 3, 'a row for each time / was named, the file telling them apart');
  assert.match(lines[1], /^\/ +\/ +\S+ +\S+ +\S+ +\S+ +\S+ +\d+% +[#.]{10}/);
  assert.equal(lines[2], lines[1]);
});

test('bad usage gives status 2 and a one-line hint', () => {
  const hint = "; try 'zavolt --help'\n";
  const cases = {
    'unknown flag': [['--bogus', '/'], `zavolt: unknown option '--bogus'${hint}`],
    'timeout not a number': [
      ['--timeout', 'soon'],
      `zavolt: --timeout takes whole milliseconds from 0 to 86400000, not 'soon'${hint}`,
    ],
    'timeout without a value': [['--timeout'], `zavolt: option '--timeout <value>' argument missing${hint}`],
  };
  for (const [name, [args, message]] of Object.entries(cases)) {
    const { status, stdout, stderr } = zavolt(args);
    assert.equal(status, 2, name);
    assert.equal(stderr, message, name);
    assert.equal(stdout, '', name);
  }
  const help = zavolt(['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^usage: zavolt /);
  const version = zavolt(['--version']);
  assert.equal(version.stdout, `${require('../../package.json').version}\n`);
});

test('colour only on a terminal, fitted to its width, and no colour with NO_COLOR or TERM=dumb', (t) => {
  assert.doesNotMatch(zavolt(['/']).stdout, ESCAPE, 'piped');
  if (!needTools(t, 'script')) return;
  const paths = ['/'];
  if (process.getuid() === 0) {
    // A mount point far wider than the terminal, which must give way.
    const dir = tempDir(t, `zavolt-tty-${'x'.repeat(80)}-`);
    mount(t, ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs'], dir);
    paths.push(dir);
  }
  // script(1) runs the command on a pseudo-terminal of its own, which has no
  // size: the table takes 80 columns.
  const onTerminal = (env) => {
    const command = [process.execPath, bin, ...paths].map((a) => `'${a}'`).join(' ');
    return run('script', ['-q', '-e', '-c', command, '/dev/null'], {
      env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath, TERM: 'xterm', ...env },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
  };
  const coloured = onTerminal({});
  assert.match(coloured, ESCAPE, 'terminal');
  const lines = coloured.replace(/\x1b\[[0-9;]*m/g, '').trimEnd().split(/\r?\n/);
  assert.equal(lines.length, 1 + paths.length, coloured);
  for (const line of lines) assert.ok([...line].length <= 80, line);
  assert.doesNotMatch(onTerminal({ NO_COLOR: '1' }), ESCAPE, 'terminal with NO_COLOR');
  assert.doesNotMatch(onTerminal({ TERM: 'dumb' }), ESCAPE, 'TERM=dumb');
});

test('--debug switches the trace of the add-on on', () => {
  const { status, stderr } = zavolt(['--debug', '/']);
  assert.equal(status, 0);
  assert.match(stderr, /^\[\d\d:\d\d:\d\d\.\d\d\d\] zavolt \[Probe\] starting for \/ on mount \d+$/m);
});

test('standard output that cannot be written: status 1 and one line; a closed pipe is no failure', () => {
  const { zavoltShell } = require('../helpers/private-mounts');
  const cases = {
    'the table to a full device': ['zavolt / > /dev/full', 1, 'zavolt: write error: no space left on device\n'],
    'JSON to a full device': ['zavolt --json > /dev/full', 1, 'zavolt: write error: no space left on device\n'],
    'the first line through head': ['zavolt --all | head -1 > /dev/null; exit ${PIPESTATUS[0]}', 0, ''],
    'a pipe closed before the first write': ['zavolt --all --json | true; exit ${PIPESTATUS[0]}', 0, ''],
  };
  for (const [name, [line, status, stderr]] of Object.entries(cases)) {
    const result = zavoltShell(line);
    assert.deepEqual([result.status, result.stderr], [status, stderr], name);
  }
});

test('any number of paths: 100,000 through xargs', (t) => {
  const { zavoltShell } = require('../helpers/private-mounts');
  const dir = tempDir(t);
  const list = path.join(dir, 'paths');
  fs.writeFileSync(list, Array.from({ length: 100000 }, (_, i) => (i % 2 ? '/' : dir)).join('\n'));
  // The rows, in order, checked as they stream: path i is dir for even i.
  const check = `awk -v dir='${dir}' '/^FILE +MOUNTED ON$/ { tables++; next }
    { if ($1 != (n % 2 ? "/" : dir)) bad++; n++; pairs[$1 " " $2] = 1 }
    END { print tables, n, bad + 0; for (p in pairs) print p }'`;
  const { status, stdout, stderr } = zavoltShell(`set -o pipefail; xargs -a '${list}' "\${ZAVOLT[@]}" -o file,target | ${check}`);
  assert.deepEqual([status, stderr], [0, '']);
  const [counts, ...pairs] = stdout.trimEnd().split('\n');
  const [tables, rows, outOfOrder] = counts.split(' ').map(Number);
  assert.ok(tables >= 2, `xargs ran zavolt ${tables} time(s)`);
  assert.deepEqual([rows, outOfOrder], [100000, 0], 'a row per path, in the order of the paths');
  assert.deepEqual(pairs.sort(), [`${dir} ${findmnt(dir).target}`, '/ /'].sort());
});

test('type filters that leave nothing fail as df says it; a missing add-on is one message, no stack', () => {
  const cases = {
    'a listing of a type no volume has': [['-t', 'nosuchfs'], {}, 'zavolt: no file systems processed\n'],
    'a path on a type left out': [['-x', findmnt('/').fstype, '/'], {}, 'zavolt: no file systems processed\n'],
    'no add-on to load': [['/'], { ZAVOLT_ADDON_PATH: '/nonexistent/zavolt.node' }, /^zavolt: cannot load the native add-on\. Tried:\n/],
  };
  for (const [name, [args, env, stderr]] of Object.entries(cases)) {
    const result = zavolt(args, { env });
    assert.deepEqual([result.status, result.stdout], [1, ''], name);
    if (typeof stderr === 'string') assert.equal(result.stderr, stderr, name);
    else assert.match(result.stderr, stderr, name);
    assert.doesNotMatch(result.stderr, /^\s+at /m, `${name}: no stack trace`);
  }
});
