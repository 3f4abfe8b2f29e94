'use strict';
// Every record is one mount's, at the moment of the call: under churn of
// every kind (tmpfs, an ext4 image, bind, move, remount ro and rw, replace)
// from the main thread and a Worker; when the kernel hands a gone mount's
// id to the next one at once; and right after a change the caller waited
// for. With the kernel's unique mount ids and with them turned off (the
// table's change signal then guards each record). The changes come from
// test/helpers/mounter.py, whose log of mount(2) calls, with the state
// statvfs and the table show after each, is the oracle.
//
// Each test fails with the faults put back: a cached table trusted without
// polling its change signal (the swap, where the stale line of a reused
// mount id names the gone mount, and the calls right after a change), a
// mount moved between reaching it and describing it (the churn).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { getVolumeInfo } = require('../..');
const {
  needRoot, needLoopDevices, needTools, run, runNode, runScript, tempDir, makeImage, mountTmpfs, defer,
} = require('../helpers/system');

const fixture = path.join(__dirname, '..', 'fixtures', 'one-mount.js');
const PRIVATE = ['unshare', '--mount', '--propagation', 'private'];
const MODES = [['unique mount ids', '0'], ['unique mount ids turned off', '1']];

function child(scenario, force, args) {
  const env = { ZAVOLT_TEST_HOOKS: force }; // the fixture forces features off through the test hook
  const result = runScript(fixture, [scenario, force, ...args], { prefix: PRIVATE, timeout: 120000, env });
  assert.equal(result.status, 0, `child ${scenario} exited with ${result.status} (${result.signal}): ${result.stderr}`);
  return JSON.parse(result.stdout);
}

const pick = ({ mountPoint, mountFrom, fstype, isReadOnly, size }) => ({ mountPoint, mountFrom, fstype, isReadOnly, size });
const same = (a, b) => JSON.stringify(pick(a)) === JSON.stringify(pick(b));

// The states `target` may show to a call made from t0 to t1: each logged
// state holds from when the call that made it began until the next one
// ended (the first one since before the calls began).
function statesDuring(log, target, t0, t1) {
  const states = [];
  for (let k = 0; k < log.length; k++) {
    const from = k === 0 ? 0n : BigInt(log[k].t0);
    const until = k + 1 < log.length ? BigInt(log[k + 1].t1) : BigInt(Number.MAX_SAFE_INTEGER) * 1000n;
    if (from <= t1 && t0 <= until) states.push(log[k].states[target]);
  }
  return states;
}

for (const [mode, force] of MODES) {
  test(`mount churn from two threads (${mode}): every record is one mount's state at some moment of its call`, (t) => {
    if (!needRoot(t) || !needLoopDevices(t) || !needTools(t, 'unshare', 'python3', 'mkfs.ext4', 'losetup')) return;
    const base = tempDir(t, 'zavolt-one-mount-');
    const image = makeImage(t, 16);
    run('mkfs.ext4', ['-q', '-F', image]);
    const loopdev = run('losetup', ['-f', '--show', image]).trim();
    defer(t, () => run('losetup', ['-d', loopdev]));
    const report = child('churn', force, [base, loopdev, '2.5']);
    assert.equal(report.status, 0, `the churn failed: ${report.errText}`);
    const log = report.log.map((entry) => ({ ...entry, states: {
      [path.join(base, 'a')]: entry.states.a, [path.join(base, 'b')]: entry.states.b } }));
    const kinds = new Set(log.map((entry) => JSON.stringify(Object.values(entry.states).map(pick))));
    assert.ok(kinds.size >= 9, `the churn went through ${kinds.size} states`);
    const wrong = [];
    // A call whose mount changed under every try says so (EAGAIN) rather
    // than answer for two moments at once.
    let unsettled = 0;
    for (const { target, t0, t1, record, error } of report.calls) {
      const allowed = statesDuring(log, target, BigInt(t0), BigInt(t1));
      if (error && error.code === 'EAGAIN') unsettled++;
      else if (error || !allowed.some((state) => same(state, record))) wrong.push({ target, got: error || pick(record), allowed });
    }
    assert.ok(unsettled <= report.calls.length / 100, `${unsettled} of ${report.calls.length} EAGAIN`);
    let listed = 0;
    for (const { t0, t1, records } of report.lists) {
      for (const record of records) {
        listed++;
        const allowed = statesDuring(log, record.mountPoint, BigInt(t0), BigInt(t1)).filter((s) => s.mountPoint === record.mountPoint);
        if (record.error || !allowed.some((state) => same(state, record))) wrong.push({ listed: true, got: pick(record), allowed });
      }
    }
    assert.ok(report.calls.length > 1000 && listed > 50, `${report.calls.length} calls, ${listed} listed records`);
    // Without unique ids a record rests on the table's change signal, which
    // the kernel raises a moment after a new mount can be reached: a call in
    // that moment may, rarely, take a reused id's stale line (none in most
    // runs; a stale table gives thousands).
    const allowedWrong = force === '1' ? 2 : 0;
    assert.ok(wrong.length <= allowedWrong, `${wrong.length} of ${report.calls.length + listed} wrong: ` +
      JSON.stringify(wrong.slice(0, 3)));
  });

  test(`a mount gone and another mounted elsewhere just before the call (${mode}): never the two in one record`, (t) => {
    if (!needRoot(t) || !needTools(t, 'unshare', 'python3')) return;
    const base = tempDir(t, 'zavolt-swap-');
    const { right, wrong, wrongCount } = child('swap', force, [base, '1000']);
    assert.deepEqual({ wrongCount, wrong }, { wrongCount: 0, wrong: [] });
    assert.equal(right, 2000);
  });

  test(`right after a mount, remount ro and rw, replace and unmount returns (${mode}): every call sees it`, (t) => {
    if (!needRoot(t) || !needTools(t, 'unshare', 'python3')) return;
    const base = tempDir(t, 'zavolt-ryw-');
    const { stale } = child('afterChange', force, [base, '300']);
    const none = { getVolumeInfo: 0, listVolumes: 0, getMounts: 0 };
    assert.deepEqual(stale, { mount: none, 'remount ro': none, 'remount rw': none, replace: none, unmount: none });
  });
}

test('a mount detached while calls reach it: each call answers for the path as it is now, never EXDEV', (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'python3')) return;
  const base = tempDir(t, 'zavolt-detach-');
  const { done, errors } = child('detach', '0', [base, '20000']);
  assert.ok(done >= 20000);
  assert.deepEqual(errors, {});
});

// The kernel's word on a path, for comparison: fs.promises.statfs.
const statfsError = (target) => fs.promises.statfs(target).then(() => null, (e) => e.code);

test('symbolic links that loop across two mounts, and paths longer than the kernel takes: the error fs.statfs gives', async (t) => {
  if (!needRoot(t)) return;
  const a = mountTmpfs(t, 1024 * 1024);
  const b = mountTmpfs(t, 1024 * 1024);
  fs.symlinkSync(path.join(b, 'l2'), path.join(a, 'l'));
  fs.symlinkSync(path.join(a, 'l'), path.join(b, 'l2'));
  // One link onto the other mount, then back: within the kernel's limit of 40.
  fs.symlinkSync(path.join(b, 'there'), path.join(a, 'hop'));
  fs.symlinkSync(a, path.join(b, 'there'));
  const cases = [
    [path.join(a, 'l'), {}],
    [path.join(a, 'l', 'below'), { timeoutMs: 0 }],
    [Buffer.from(path.join(b, 'l2')), {}],
    [`${a}/${'x/'.repeat(80000)}`, {}],
    [`${a}/${'x/'.repeat(500000)}`, { timeoutMs: 0 }],
    [`${a}/${'y'.repeat(300)}`, {}],
  ];
  for (const [target, options] of cases) {
    const expected = await statfsError(target);
    const error = await getVolumeInfo(target, options).then(() => null, (e) => e);
    assert.equal(error && error.code, expected, String(target).slice(0, 80));
    assert.equal(typeof error.syscall, 'string');
  }
  const through = await getVolumeInfo(path.join(a, 'hop'));
  assert.equal(through.mountPoint, a);
});

test('in a chroot whose root is a plain directory: "/" and the paths on its mount get their record', (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'chroot', 'mount', 'stat')) return;
  const base = tempDir(t, 'zavolt-chroot-');
  const { addonPath, packageRoot } = require('../helpers/addon');
  // In a namespace of its own: a tmpfs, a plain directory on it as the new
  // root, and what node needs to start bound into it.
  const script = String.raw`
    set -e
    mount -t tmpfs -o size=64m zavolt-chroot-fs "$1"
    root="$1/root"; mkdir -p "$root/proc" "$root/pkg" "$root/srv/x"
    for d in /usr /lib /lib64 /bin /etc; do
      [ -e "$d" ] || continue
      [ -L "$d" ] && { cp -P "$d" "$root$d"; continue; }
      mkdir -p "$root$d"; mount --rbind "$d" "$root$d"
    done
    mkdir -p "$root$(dirname "$4")"; mount --bind "$(dirname "$4")" "$root$(dirname "$4")"
    mount -t proc proc "$root/proc"
    # What every node process of the run preloads (the sanitizer run's).
    for f in $(printf "%s\n" "$NODE_OPTIONS" | grep -o -- '--require [^ ]*' | cut -d' ' -f2); do
      mkdir -p "$root$(dirname "$f")"; mount --bind "$(dirname "$f")" "$root$(dirname "$f")"
    done
    cp -r "$2/index.js" "$2/package.json" "$2/lib" "$root/pkg/"
    cp "$3" "$root/pkg/zavolt.node"
    stat -f -c '%S %b' "$root/srv/x"
    ZAVOLT_ADDON_PATH=/pkg/zavolt.node chroot "$root" "$4" -e '
      const { getVolumeInfo } = require("/pkg");
      Promise.all(["/", "/srv/x"].map((p) => getVolumeInfo(p))).then((r) => console.log(JSON.stringify(r)),
        (e) => { console.error(e); process.exit(1); });'`;
  const result = runNode(`
    const r = require('node:child_process').spawnSync('bash', ['-c', process.argv[1], 'sh', ...process.argv.slice(2)],
      { encoding: 'utf8' });
    process.stdout.write(r.stdout); process.stderr.write(r.stderr); process.exit(r.status ?? 1);`,
  { args: [script, base, packageRoot, addonPath, process.execPath], prefix: ['unshare', '--mount', '--propagation', 'private'] });
  assert.equal(result.status, 0, result.stderr);
  const [statLine, json] = result.stdout.trim().split('\n');
  const [frsize, blocks] = statLine.split(' ').map(Number);
  const records = JSON.parse(json);
  for (const record of records) {
    assert.deepEqual({ mountPoint: record.mountPoint, fstype: record.fstype, mountFrom: record.mountFrom, size: record.size },
      { mountPoint: '/', fstype: 'tmpfs', mountFrom: 'zavolt-chroot-fs', size: frsize * blocks });
  }
});
