'use strict';
// Records against what the kernel and util-linux say, in the corners where
// the mount table's text and the kernel part ways: mounts changing under the
// calls, other mount namespaces, names that are not UTF-8, a root covered by
// a mount, escaped option text, hung and unread FUSE mounts, the fallbacks
// for older kernels. Scenarios that mount run in a child (test/fixtures/
// kernel-says.js) inside a private mount namespace or a hung server's.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { getVolumeInfo, listVolumes } = require('../..');
const {
  need, needRoot, needLoopDevices, needTools, run, runScript, tempDir, makeImage, mount, mountTmpfs, defer,
} = require('../helpers/system');
const { needFuse, hangMount } = require('../helpers/fuse-hang');
const { addonPath, packageRoot } = require('../helpers/addon');

const fixture = path.join(__dirname, '..', 'fixtures', 'kernel-says.js');
const MiB = 1024 * 1024;
const { AT_ONCE_MS, CHILD_LIMIT_MS, SERVER_LIFETIME_MS } = require('../helpers/hung-limits');
const PRIVATE = ['unshare', '--mount', '--propagation', 'private'];

function child(scenario, args = [], options = {}) {
  const result = runScript(fixture, [scenario, ...args], { timeout: CHILD_LIMIT_MS, ...options });
  assert.equal(result.status, 0, `child ${scenario} exited with ${result.status} (${result.signal}): ${result.stderr}`);
  return JSON.parse(result.stdout);
}

// statfs as stat -f tells it: size in bytes (f_frsize * f_blocks).
function statSize(target, prefix = []) {
  const args = ['-f', '-c', '%S %b', target];
  const out = prefix.length ? run(prefix[0], [...prefix.slice(1), 'stat', ...args]) : run('stat', args);
  const [frsize, blocks] = out.trim().split(' ').map(Number);
  return frsize * blocks;
}

function mkfsExt4(t, sizeMiB = 16) {
  const image = makeImage(t, sizeMiB);
  run('mkfs.ext4', ['-q', '-F', image]);
  return image;
}

function assertTimedOut(outcome, where) {
  assert.ok(outcome.error, `${where}: expected a rejection, got ${JSON.stringify(outcome.value)}`);
  assert.equal(outcome.error.code, 'ETIMEDOUT', `${where}: ${outcome.error.message}`);
}

test('mount churn: every record is of the filesystem mounted at that moment, never a mix', async (t) => {
  if (!needRoot(t) || !needLoopDevices(t) || !needTools(t, 'unshare', 'mkfs.ext4', 'findmnt', 'stat')) return;
  const dir = tempDir(t, 'zavolt-churn-');
  const image = mkfsExt4(t);
  const report = child('churn', [dir, image, '2000'], { prefix: PRIVATE });
  assert.equal(report.loopStatus, 0, `the mount loop failed: ${report.loopErr}`);
  assert.equal(report.ext4.fstype, 'ext4');
  const counts = { tmpfs: 0, ext4: 0, under: 0, odd: [] };
  // Each kind of record (mountPoint, fstype, size, mountFrom) with its count.
  for (const record of report.records) {
    const { mountPoint, fstype, size, count } = record;
    if (mountPoint === dir && fstype === 'tmpfs' && size === 8 * MiB) counts.tmpfs += count;
    else if (mountPoint === dir && fstype === 'ext4' && size === report.ext4.size) counts.ext4 += count;
    else if (mountPoint === report.under.mountPoint && mountPoint !== dir && fstype === report.under.fstype &&
      size === report.under.size) counts.under += count;
    else counts.odd.push(record);
  }
  const badRejections = report.rejections.filter((e) => e.code !== 'ENOENT');
  const total = (list) => list.reduce((n, { count }) => n + count, 0);
  const summary = `${total(report.records)} records (tmpfs ${counts.tmpfs}, ext4 ${counts.ext4}, ` +
    `underlying ${report.under.fstype} ${counts.under}), ${total(report.rejections)} rejections, ` +
    `${report.lists} lists; ext4 ${report.ext4.size} B, underlying ${report.under.mountPoint} ${report.under.size} B`;
  assert.deepEqual(counts.odd.slice(0, 5), [], `inconsistent records: ${summary}`);
  assert.deepEqual(badRejections.slice(0, 5), [], `rejections other than ENOENT: ${summary}`);
  assert.ok(counts.tmpfs > 0 && counts.ext4 > 0, `both filesystems were seen mounted: ${summary}`);
  if (process.env.ZAVOLT_SHOW_REPORT) console.log(summary);
});

test('a path through /proc/PID/root into another mount namespace: never this namespace\'s record', async (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'nsenter', 'stat')) return;
  const dir = tempDir(t, 'zavolt-otherns-');
  const target = path.join(dir, 'o-dir');
  fs.mkdirSync(target);
  const holder = spawn('unshare', [...PRIVATE.slice(1), 'sh', '-c',
    `mount -t tmpfs -o size=4m zv-other '${target}' && echo ready && exec sleep 30`], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => holder.once('exit', resolve));
  defer(t, () => holder.kill('SIGKILL'));
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (chunk) => chunk.includes('ready') && resolve());
    exited.then((code) => reject(new Error(`the namespace holder exited (${code})`)));
  });
  const prefix = ['nsenter', '-t', String(holder.pid), '-m'];
  const theirs = { size: statSize(target, prefix), fstype: run(prefix[0], [...prefix.slice(1), 'stat', '-f', '-c', '%T', target]).trim() };
  assert.deepEqual(theirs, { size: 4 * MiB, fstype: 'tmpfs' });
  const via = `/proc/${holder.pid}/root${target}`;
  const outcome = await getVolumeInfo(via).then((value) => ({ value }), (error) => ({ error }));
  if (outcome.error) {
    assert.equal(outcome.error.code, 'EXDEV', outcome.error.message);
    assert.equal(outcome.error.syscall, 'statx');
  } else {
    const { mountPoint, fstype, size } = outcome.value;
    assert.deepEqual({ fstype, size }, theirs, `${via} gave the record of ${mountPoint}`);
  }
  holder.kill('SIGKILL');
  await exited;
});

test('a mount point named with byte 0xff beside one named U+FFFD: each keeps its own size', async (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'stat')) return;
  const base = tempDir(t, 'zavolt-names-');
  const setup = [
    'set -e',
    'ff="$B/a$(printf "\\377")"; fffd="$B/a$(printf "\\357\\277\\275")"',
    'mkdir "$ff" "$fffd"',
    'mount -t tmpfs -o size=1m zv-ff "$ff"',
    'mount -t tmpfs -o size=2m zv-fffd "$fffd"',
    'exec "$@"',
  ].join('\n');
  const report = child('names', [base], { prefix: [...PRIVATE, 'sh', '-c', setup, 'sh'], env: { B: base } });
  assert.deepEqual(report.kernel, { ff: 1 * MiB, replacement: 2 * MiB });
  assert.deepEqual(report.listed.map((r) => r.error), [undefined, undefined], JSON.stringify(report.listed));
  assert.deepEqual(report.listed.map((r) => [r.fstype, r.size]).sort(), [['tmpfs', MiB], ['tmpfs', 2 * MiB]]);
  assert.equal(report.ff.value?.size, report.kernel.ff, JSON.stringify(report.ff));
  assert.equal(report.replacement.value?.size, report.kernel.replacement, JSON.stringify(report.replacement));
});

test('a tmpfs mounted over /: /etc and /proc/self are still what they were', async (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'findmnt', 'stat')) return;
  const report = child('overRoot', [], { prefix: PRIVATE });
  assert.match(report.topOfRoot, /^tmpfs\s+zv-over-root$/, 'the tmpfs is on top of / in the table');
  for (const target of ['/etc', '/proc/self']) {
    const before = report.before[target];
    const after = report.after[target];
    assert.equal(after.statType, before.statType, `${target}: stat -f still sees the old filesystem`);
    assert.ok(after.value, `${target}: ${JSON.stringify(after.error)}`);
    assert.deepEqual({ mountPoint: after.value.mountPoint, fstype: after.value.fstype },
      { mountPoint: before.mountPoint, fstype: before.fstype }, target);
  }
});

test('option text with an escaped comma before "ro" is not read-only; a read-only mount is', async (t) => {
  if (!needRoot(t) || !needTools(t, 'findmnt', 'python3')) return;
  const base = tempDir(t, 'zavolt-optcomma-');
  const dirs = Object.fromEntries(['l,ro', 'u', 'w', 'over', 'rotmp'].map((n) => [n, path.join(base, n)]));
  for (const d of Object.values(dirs)) fs.mkdirSync(d);
  const overlay = need(t, fs.readFileSync('/proc/filesystems', 'utf8').includes('\toverlay'), 'needs overlayfs');
  if (!overlay) return;
  // mount(8) takes the ",ro" after the backslash for its own flag, so the
  // options go to mount(2) as written, the comma escaped as overlayfs wants.
  run('python3', ['-c', [
    'import ctypes, os, sys',
    'libc = ctypes.CDLL(None, use_errno=True)',
    'b, over = sys.argv[1], sys.argv[2]',
    'data = f"lowerdir={b}/l\\\\,ro,upperdir={b}/u,workdir={b}/w".encode()',
    'if libc.mount(b"zv-overlay", over.encode(), b"overlay", 0, data) != 0:',
    '    sys.exit(os.strerror(ctypes.get_errno()))',
  ].join('\n'), base, dirs.over]);
  defer(t, () => run('umount', [dirs.over]));
  mount(t, ['-t', 'tmpfs', '-o', 'size=1m,ro', 'zv-ro'], dirs.rotmp);
  const findmnt = (dir) => {
    const [options, vfs] = run('findmnt', ['-n', '-r', '-o', 'OPTIONS,VFS-OPTIONS', '--mountpoint', dir]).trim().split(' ');
    return { options, readOnly: vfs.split(',').includes('ro') };
  };
  const mountinfo = fs.readFileSync('/proc/self/mountinfo', 'utf8');
  assert.ok(mountinfo.includes('l\\134\\054ro'), 'the kernel shows the lower dir as l\\134\\054ro');
  const cases = [
    ['overlay with lowerdir "l,ro"', dirs.over, false, null],
    ['the same overlay remounted ro', dirs.over, true, () => run('mount', ['-o', 'remount,ro', dirs.over])],
    ['a tmpfs mounted ro', dirs.rotmp, true, null],
  ];
  for (const [name, dir, readOnly, before] of cases) {
    if (before) before();
    const kernel = findmnt(dir);
    assert.equal(kernel.readOnly, readOnly, `${name}: findmnt says ${kernel.options}`);
    assert.equal((await getVolumeInfo(dir)).isReadOnly, readOnly, `${name} (${kernel.options})`);
    const listed = (await listVolumes()).find((r) => r.mountPoint === dir);
    assert.equal(listed.isReadOnly, readOnly, `${name} listed (${kernel.options})`);
  }
});

test('a tmpfs whose source text leads through /dev/.. into a hung mount: calls settle promptly', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { lifetimeMs: SERVER_LIFETIME_MS });
  const somedir = tempDir(t, 'zavolt-devsource-');
  const report = child('hungSource', [String(hung.pid), hung.dir, somedir], { prefix: hung.prefix });
  assert.equal(report.source, `/dev/..${hung.dir}/x`);
  assert.ok(report.read.value > 0 && report.read.ms < AT_ONCE_MS, `readFile took ${report.read.ms} ms`);
  assert.ok(report.info.ms < 200 + AT_ONCE_MS, `getVolumeInfo settled after ${report.info.ms} ms`);
  assert.ok(report.list.ms < 200 + AT_ONCE_MS, `listVolumes settled after ${report.list.ms} ms`);
  if (report.info.value) assert.equal(report.info.value.mountPoint, somedir);
  else assert.equal(report.info.error.code, 'ETIMEDOUT', report.info.error.message);
});

const hungScenarios = [
  {
    name: '3 Workers and the main thread on one hung mount: all time out, readFile and / answer',
    scenario: 'workers',
    check(report) {
      assert.equal(report.calls.length, 4);
      report.calls.forEach((call, i) => assertTimedOut(call, `call ${i}`));
      assert.ok(report.read.value > 0 && report.read.ms < AT_ONCE_MS, `readFile took ${report.read.ms} ms`);
      assert.equal(report.root.value, '/', JSON.stringify(report.root.error));
    },
  },
  ...[['the default slots', {}], ['4 slots', { ZAVOLT_FS_THREADS: '4' }]].map(([slots, env]) => ({
    name: `3 calls on one hung mount, ${slots}: a call on / answers promptly`,
    scenario: 'crowd',
    env,
    check(report) {
      assert.equal(report.root.value, '/', JSON.stringify(report.root.error));
      assert.ok(report.root.ms < AT_ONCE_MS, `/ took ${report.root.ms} ms`);
      report.calls.forEach((call, i) => assertTimedOut(call, `call ${i}`));
      assert.equal(report.rootAfter.value, '/', JSON.stringify(report.rootAfter.error));
    },
  })),
];

for (const { name, scenario, env = {}, check } of hungScenarios) {
  test(`hung FUSE mount: ${name}`, async (t) => {
    if (!needFuse(t)) return;
    const hung = await hangMount(t, { answer: ['getattr', 'lookup', 'opendir', 'releasedir'],
      lifetimeMs: SERVER_LIFETIME_MS });
    check(child(scenario, [String(hung.pid), hung.dir], { prefix: hung.prefix, env }));
  });
}

test('1000 concurrent calls on / with a 500 ms limit all resolve, and so does the next', async () => {
  const outcomes = await Promise.all(Array.from({ length: 1000 }, () =>
    getVolumeInfo('/', { timeoutMs: 500 }).then((r) => r.mountPoint, (e) => `${e.code}: ${e.message}`)));
  const failed = outcomes.filter((o) => o !== '/');
  assert.deepEqual(failed.slice(0, 3), [], `${failed.length} of 1000 failed`);
  assert.equal((await getVolumeInfo('/', { timeoutMs: 500 })).mountPoint, '/');
});

test('process.exit() with calls stuck on requests the server never reads: the child ends at once', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { read: false, lifetimeMs: SERVER_LIFETIME_MS });
  // Under the sanitizer run, LeakSanitizer's check at exit stops every thread
  // first, which a thread in a FUSE wait never does: it is left out here.
  const asan = process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:detect_leaks=0` } : {};
  const kid = spawn(hung.prefix[0], [...hung.prefix.slice(1), process.execPath, fixture, 'exitStuck', hung.dir], {
    env: { ...process.env, ...asan, ZAVOLT_ADDON_PATH: addonPath, ZAVOLT_PACKAGE: packageRoot },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  defer(t, () => kid.exitCode === null && kid.signalCode === null && kid.kill('SIGKILL'));
  let stdout = '';
  let stderr = '';
  let exitCalledAt = null;
  kid.stderr.setEncoding('utf8').on('data', (c) => (stderr += c));
  kid.stdout.setEncoding('utf8').on('data', (c) => {
    stdout += c;
    if (exitCalledAt === null && stdout.includes('exiting\n')) exitCalledAt = performance.now();
  });
  const limit = setTimeout(() => kid.kill('SIGKILL'), CHILD_LIMIT_MS);
  const [code, signal] = await new Promise((resolve) => kid.once('exit', (...a) => resolve(a)));
  const endedAt = performance.now();
  clearTimeout(limit);
  assert.ok(exitCalledAt !== null, `the child never called exit: ${stderr}`);
  const { calls } = JSON.parse(stdout.split('\n')[0]);
  calls.forEach((call, i) => assertTimedOut(call, `call ${i}`));
  assert.deepEqual(hung.requests().filter((r) => r.op !== 'INIT'), [], 'the server read no request after INIT');
  assert.deepEqual([code, signal], [0, null], stderr);
  assert.ok(endedAt - exitCalledAt < 3000, `the child ended ${Math.round(endedAt - exitCalledAt)} ms after exit()`);
});

test('a signal that is not an AbortSignal: TypeError ERR_INVALID_ARG_TYPE, and nothing later', () => {
  const report = child('badSignal');
  assert.equal(report.outcomes.length, 4);
  for (const { name, fn, how, error } of report.outcomes) {
    assert.ok(how === 'thrown' || how === 'rejected', `${fn} with signal ${name}: ${how}`);
    assert.deepEqual(error, { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', isTypeError: true }, `${fn} ${name}`);
  }
  assert.deepEqual(report.uncaught, []);
  assert.equal(report.alive, true);
});

test('inode counts as df -i tells them: tmpfs with nr_inodes=500, loop ext4', async (t) => {
  if (!needRoot(t) || !needLoopDevices(t) || !needTools(t, 'df', 'mkfs.ext4', 'losetup')) return;
  const tmp = tempDir(t, 'zavolt-inodes-');
  mount(t, ['-t', 'tmpfs', '-o', 'size=1m,nr_inodes=500', 'zv-inodes'], tmp);
  for (let i = 0; i < 7; i++) fs.writeFileSync(path.join(tmp, `f${i}`), 'x');
  const ext4 = tempDir(t, 'zavolt-inodes-ext4-');
  const device = run('losetup', ['--find', '--show', mkfsExt4(t)]).trim();
  defer(t, () => run('losetup', ['-d', device]));
  mount(t, [device], ext4);
  fs.writeFileSync(path.join(ext4, 'file'), 'x');
  for (const [name, dir] of [['tmpfs nr_inodes=500', tmp], ['loop ext4', ext4]]) {
    const [, line] = run('df', ['--output=itotal,iused,iavail', dir]).trim().split('\n');
    const [itotal, iused, iavail] = line.trim().split(/\s+/).map(Number);
    const { inodes, inodesUsed, inodesFree } = await getVolumeInfo(dir);
    assert.deepEqual({ inodes, inodesUsed, inodesFree }, { inodes: itotal, inodesUsed: iused, inodesFree: iavail }, name);
    if (dir === tmp) assert.equal(inodes, 500);
  }
});

test('with openat2, the statx mount ids and statmount forced off: the same records and the same errors', async (t) => {
  if (!needRoot(t)) return;
  const base = tempDir(t, 'zavolt-fallback-');
  const dir = mountTmpfs(t, 2 * MiB);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  const link = path.join(base, 'link');
  fs.symlinkSync(dir, link);
  const targets = [dir, file, link, '/', path.join(dir, 'missing'), path.join(file, 'below')];
  const forced = child('records', ['1', ...targets], { env: { ZAVOLT_TEST_HOOKS: '1' } });
  const plain = child('records', ['0', ...targets]);
  assert.deepEqual(forced.features, { openat2: false, statxMountId: false, uniqueMountIds: false });
  // /'s usage moves while other tests write; its other fields must not.
  const steady = ({ value, error }, i) => {
    if (error || targets[i] !== '/') return { value, error };
    const { used, available, inodesUsed, inodesFree, ...rest } = value;
    return { value: rest };
  };
  assert.deepEqual(forced.results.map(steady), plain.results.map(steady));
  assert.equal(plain.results[0].value.mountPoint, dir);
  assert.equal(plain.results[2].value.mountPoint, dir);
  assert.equal(plain.results[3].value.mountPoint, '/');
  const errors = forced.results.slice(4).map(({ error }) => error && [error.code, error.syscall]);
  assert.deepEqual(errors, [['ENOENT', 'realpath'], ['ENOTDIR', 'realpath']]);
});
