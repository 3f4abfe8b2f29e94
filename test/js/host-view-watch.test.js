'use strict';
// watchVolumes({ pid }) and zavolt --watch --task: the changes of another
// process's mount namespace, which this process's table never shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { needRoot, needTools, tempDir, defer } = require('../helpers/system');
const { zavolt, addonPath, packageRoot } = require('../helpers/addon');

// A process (sleep) in a mount namespace of its own; `inside(...)` runs a
// command there.
async function otherNamespace(t) {
  const child = spawn('unshare', ['--mount', '--propagation', 'private', 'sleep', '60'], { stdio: 'ignore' });
  defer(t, () => child.kill('SIGKILL'));
  const own = fs.readlinkSync('/proc/self/ns/mnt');
  for (let i = 0; i < 200; i++) {
    const ns = fs.readlinkSync(`/proc/${child.pid}/ns/mnt`, { throwIfNoEntry: false });
    if (ns && ns !== own) break;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const inside = (...args) => execFileSync('nsenter', [`--mount=/proc/${child.pid}/ns/mnt`, ...args], { encoding: 'utf8' });
  return { pid: child.pid, inside };
}

test('watchVolumes({ pid }): mount, remount and unmount in another namespace, measured there', async (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'nsenter')) return;
  const other = await otherNamespace(t);
  const dir = tempDir(t, 'zavolt-view-watch-');
  const watcher = zavolt.watchVolumes({ pid: other.pid, timeoutMs: 2000 });
  defer(t, () => watcher.close());
  const changes = watcher[Symbol.asyncIterator]();
  // The namespace is a copy of a live one, whose other mounts may change
  // meanwhile: the changes of the test's mount point.
  const next = async () => {
    for (;;) {
      const { value } = await changes.next();
      if (value.volume.mountPoint === dir) return value;
    }
  };

  other.inside('mount', '-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', dir);
  const mounted = await next();
  assert.equal(mounted.type, 'mount');
  assert.equal(mounted.volume.mountPoint, dir);
  assert.equal(mounted.volume.size, 2 << 20);
  assert.equal(mounted.volume.error, undefined);
  // Never in this process's own table.
  assert.ok(!(await zavolt.getMounts()).some((mount) => mount.mountPoint === dir));

  other.inside('mount', '-o', 'remount,size=4m', dir);
  const remounted = await next();
  assert.equal(remounted.type, 'remount');
  assert.equal(remounted.volume.size, 4 << 20);
  assert.equal(remounted.previous.size, 2 << 20);

  other.inside('umount', dir);
  const unmounted = await next();
  assert.deepEqual([unmounted.type, unmounted.volume.mountPoint, unmounted.volume.size], ['unmount', dir, null]);
  const volumes = await watcher.volumes();
  assert.ok(volumes.some((volume) => volume.mountPoint === '/'));
  watcher.close();
  assert.deepEqual(await changes.next(), { value: undefined, done: true });
});

test('zavolt --watch --task PID prints the changes of that namespace until SIGTERM', async (t) => {
  if (!needRoot(t) || !needTools(t, 'unshare', 'nsenter')) return;
  const other = await otherNamespace(t);
  const dir = tempDir(t, 'zavolt-view-watch-');
  const command = spawn(process.execPath, [path.join(packageRoot, 'bin', 'zavolt.js'), '--watch', '--json', '--task',
    String(other.pid)], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath } });
  defer(t, () => command.kill('SIGKILL'));
  const exited = new Promise((resolve) => command.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: command.stdout })[Symbol.asyncIterator]();
  // A mount made before the command has read the table is not a change:
  // mounts follow one another until one is reported.
  const dirs = [];
  // The first change of the test's mounts (the namespace's other mounts may
  // change meanwhile).
  const line = (async () => {
    for (;;) {
      const change = JSON.parse((await lines.next()).value);
      if (change.volume.mountPoint.startsWith(`${dir}/`)) return change;
    }
  })();
  let reported = null;
  line.then((first) => (reported = first));
  for (let i = 0; i < 20 && reported === null; i++) {
    dirs.push(path.join(dir, String(i)));
    fs.mkdirSync(dirs[i]);
    other.inside('mount', '-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', dirs[i]);
    await Promise.race([line, new Promise((resolve) => setTimeout(resolve, 1500))]);
  }
  const change = await line;
  assert.deepEqual([change.type, change.volume.size], ['mount', 1 << 20]);
  assert.ok(dirs.includes(change.volume.mountPoint), change.volume.mountPoint);
  command.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
});
