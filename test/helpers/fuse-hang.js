'use strict';
// FUSE filesystems that never answer, for timeout tests.
//
//   const { needFuse, hangMount } = require('../helpers/fuse-hang');
//   if (!needFuse(t)) return;
//   const hung = await hangMount(t, { answer: ['getattr', 'opendir'], mounts: 2 });
//   runNode(script, { prefix: hung.prefix, env: { HUNG_PID: String(hung.pid) } });
//
// hangMount(t, { answer = [], mounts = 1, lifetimeMs = 60000, fstype, source, read = true })
// resolves with
//   dirs    the mount points (fresh temp dirs); dir = dirs[0]
//   fstype  every mount's type: 'fuse.zavolthang' unless given; the kernel
//           takes 'fuse' and 'fuse.<subtype>', so a test can pose as sshfs
//           ('fuse.sshfs') and the like, but as no kernel filesystem (nfs)
//   source  every mount's source: 'zavolthang' unless given (any text, as
//           'me@box:/srv'); the mount table shows both as given
//   pid     the server's PID: SIGTERM lazily unmounts every dir and exits, and
//           any end of the server aborts its connections, so every blocked
//           call returns (ENOTCONN)
//   prefix  runNode's `prefix` that runs a child inside the mounts' namespace
//   abort() ends the server by its PID and resolves once it has exited
//   log     a file with one line per request the server has read, answered
//           or not, written before any answer, so once a call has returned
//           every request it made is there: "<index in dirs> <OPNAME> <nodeid>"
//           (OPNAME as FUSE names it, INIT, LOOKUP, STATFS, ..., or the opcode)
//   requests() that file as [{ mount, op, nodeid }]
// The server also ends itself after `lifetimeMs`. It has to: a thread blocked
// on a request the server has read cannot be killed, not even by SIGKILL,
// until the server answers or ends. So a child stuck that way is released at
// the latest then, and its hard timeout (runNode's `timeout`, which should be
// shorter) can take effect even while the test waits in spawnSync.
// With `read: false` the server stops reading /dev/fuse after FUSE_INIT: no
// request is ever read (none is logged), so a thread that makes one waits in
// the kernel killably, and a process can still exit while it waits.
// The server answers FUSE_INIT, and for the root directory (empty, mode 0755)
// the requests named in `answer`: 'lookup' (ENOENT), 'getattr', 'statfs',
// 'opendir', 'readdir', 'releasedir', 'access'. Every other request is read
// and never answered, so the thread that made it blocks in the kernel. With
// no `answer`, everything hangs except resolving the mount point itself;
// realpath of a path below it hangs unless 'lookup' is answered.
//
// The mounts live in a private mount namespace of the server, so that no
// other process of the machine (other tests reading the mount table, df)
// trips over them; only children started with `prefix` see them. That
// namespace starts as a copy of the host's mounts without any FUSE mount
// (another test's hung one) and without the mounts below the temp directory
// (other tests' mounts, which the copy would keep busy). After the test the
// server is ended and the temp dirs removed, pass or fail; with the namespace
// gone nothing stays mounted.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { need, needRoot, needTools } = require('./system');

const server = path.join(__dirname, 'fuse-hang.py');

function needFuse(t) {
  return (
    needRoot(t) &&
    need(t, fs.existsSync('/dev/fuse'), 'needs FUSE (/dev/fuse)') &&
    needTools(t, 'python3', 'unshare', 'nsenter')
  );
}

async function hangMount(
  t,
  {
    answer = [], mounts = 1, lifetimeMs = 60000, fstype = 'fuse.zavolthang', source = 'zavolthang', read = true,
  } = {},
) {
  const dirs = [];
  for (let i = 0; i < mounts; i++) dirs.push(fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-hung-'))));
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-hung-log-'));
  const log = path.join(logDir, 'requests');
  const child = spawn(
    'unshare',
    [
      ...['--mount', '--propagation', 'private', 'python3', server],
      ...['--answer', answer.join(','), '--lifetime', String(lifetimeMs / 1000), ...(read ? [] : ['--no-read'])],
      ...['--fstype', fstype, '--source', source, '--log', log, ...dirs],
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));

  async function abort() {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
  }
  t.after(async () => {
    await abort();
    for (const dir of [...dirs, logDir]) fs.rmSync(dir, { recursive: true, force: true });
  });

  await new Promise((resolve, reject) => {
    let stdout = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes('ready\n')) resolve();
    });
    exited.then((code) => reject(new Error(`fuse-hang server exited (${code}) before it was ready: ${stderr}`)));
    child.once('error', reject);
    setTimeout(() => reject(new Error(`fuse-hang server not ready after 10 s: ${stderr}`)), 10000).unref();
  });
  const requests = () =>
    fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => {
      const [mount, op, nodeid] = line.split(' ');
      return { mount: Number(mount), op, nodeid: Number(nodeid) };
    });
  const prefix = ['nsenter', `--mount=/proc/${child.pid}/ns/mnt`];
  return { dirs, dir: dirs[0], fstype, source, pid: child.pid, prefix, abort, log, requests };
}

module.exports = { needFuse, hangMount };
