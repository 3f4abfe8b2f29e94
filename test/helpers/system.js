'use strict';
// Real processes, real filesystems: prerequisites, child runs, temp dirs,
// mounts and loop devices, all cleaned up by the test that made them.
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, packageRoot } = require('./addon');

const isRoot = process.getuid() === 0;
const sbin = '/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin';
const toolEnv = { ...process.env, PATH: `${process.env.PATH}:${sbin}` };

function haveTool(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { env: toolEnv }).status === 0;
}

// Skips the test with a reason; under CI a missing prerequisite fails instead.
function need(t, ok, reason) {
  if (ok) return true;
  if (process.env.CI === 'true') throw new Error(`prerequisite missing under CI: ${reason}`);
  t.skip(reason);
  return false;
}

function needRoot(t) {
  return need(t, isRoot, 'needs root to mount filesystems');
}

function needLoopDevices(t) {
  return need(t, fs.existsSync('/dev/loop-control'), 'needs loop devices (/dev/loop-control)');
}

function needTools(t, ...names) {
  const missing = names.filter((n) => !haveTool(n));
  return need(t, missing.length === 0, `needs ${missing.join(', ')}`);
}

function run(cmd, args, options = {}) {
  return execFileSync(cmd, args, { env: toolEnv, encoding: 'utf8', ...options });
}

// Runs a script in a fresh node; it loads the package with
// require(process.env.ZAVOLT_PACKAGE), which uses the add-on under test.
// Its stderr goes to a file, not a pipe: node makes a piped stderr
// non-blocking, and trace lines written while the pipe is full would be lost.
function runNode(script, { args = [], env = {}, prefix = [], timeout = 120000, cwd } = {}) {
  const command = prefix.length ? prefix[0] : process.execPath;
  const argv = [...prefix.slice(1), ...(prefix.length ? [process.execPath] : []), '-e', script, ...args];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-stderr-'));
  const stderrPath = path.join(dir, 'stderr');
  const stderrFd = fs.openSync(stderrPath, 'w');
  try {
    const result = spawnSync(command, argv, {
      env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath, ZAVOLT_PACKAGE: packageRoot, ...env },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', stderrFd],
      maxBuffer: 1 << 28,
      timeout,
      cwd,
    });
    if (result.error) throw result.error;
    return {
      status: result.status,
      signal: result.signal,
      stdout: result.stdout,
      stderr: fs.readFileSync(stderrPath, 'utf8'),
    };
  } finally {
    fs.closeSync(stderrFd);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Runs a script file in a fresh node, as runNode does.
function runScript(file, args = [], options = {}) {
  return runNode(`process.argv.splice(1, 0, ${JSON.stringify(file)}); require(process.argv[1])`, {
    ...options,
    args: ['--', ...args],
  });
}

// Cleanups of one test, run last-in first-out after it, pass or fail, so
// that a mount is undone before its directory is removed.
const cleanups = new WeakMap();
function defer(t, fn) {
  let stack = cleanups.get(t);
  if (!stack) {
    stack = [];
    cleanups.set(t, stack);
    t.after(() => {
      const errors = [];
      while (stack.length) {
        try {
          stack.pop()();
        } catch (e) {
          errors.push(e);
        }
      }
      if (errors.length) throw errors[0];
    });
  }
  stack.push(fn);
}

function tempDir(t, name = 'zavolt-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), name));
  defer(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  return fs.realpathSync(dir);
}

// Other test files list every volume at the same time, and a listing holds
// each mount open for a moment: an unmount that finds the mount busy is
// tried again for a while before it counts as a failure.
function unmount(target) {
  for (let attempt = 0; ; attempt++) {
    try {
      return run('umount', [target]);
    } catch (error) {
      if (attempt >= 40 || !/busy/.test(String(error.stderr || error.message))) throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
    }
  }
}

function mount(t, args, target) {
  run('mount', [...args, target]);
  defer(t, () => unmount(target));
}

function mountTmpfs(t, sizeBytes) {
  const dir = tempDir(t, 'zavolt-tmpfs-');
  mount(t, ['-t', 'tmpfs', '-o', `size=${sizeBytes}`, 'tmpfs'], dir);
  return dir;
}

function makeImage(t, sizeMiB) {
  const dir = tempDir(t, 'zavolt-img-');
  const image = path.join(dir, 'fs.img');
  fs.writeFileSync(image, '');
  fs.truncateSync(image, sizeMiB * 1024 * 1024);
  return image;
}

// Attaches a loop device to `image` and mounts it; both undone after the test.
function loopMount(t, image) {
  const device = run('losetup', ['--find', '--show', image]).trim();
  defer(t, () => run('losetup', ['-d', device]));
  const dir = tempDir(t, 'zavolt-mnt-');
  mount(t, [device], dir);
  return { device, dir };
}

// Capacity as Python's os.statvfs sees it, multiplied exactly (Python ints)
// and rounded to the nearest double only at the end.
function pythonStatvfs(target) {
  const script = [
    'import os, sys, json',
    's = os.statvfs(sys.argv[1])',
    'bs = s.f_frsize or s.f_bsize',
    'print(json.dumps([str(bs * s.f_blocks), str(bs * (s.f_blocks - s.f_bfree)),',
    '                  str(bs * s.f_bavail), format(s.f_fsid, "016x")]))',
  ].join('\n');
  const [size, used, available, fsid] = JSON.parse(run('python3', ['-c', script, target]));
  return {
    size: Number(BigInt(size)),
    used: Number(BigInt(used)),
    available: Number(BigInt(available)),
    fsid,
  };
}

module.exports = {
  need, needRoot, needLoopDevices, needTools, run, runNode, runScript, tempDir, mountTmpfs, makeImage,
  loopMount, pythonStatvfs, mount, defer,
};
