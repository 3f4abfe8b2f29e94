'use strict';
// Calls on mounts that can hang for good (FUSE, network and autofs mounts)
// run in a reader process, so that they can never hold this one.
//
// A thread blocked on a FUSE server that read the request and never answers
// waits uninterruptibly, and a process with such a thread cannot end, not
// even by SIGKILL, until the server answers or goes. So this process never
// makes such a call itself: a child process of its own does, started on the
// first call that needs it and kept for the later ones. The child is
// unref'd (it never keeps the event loop alive; its channel does only while
// a call waits for its answer), ends when this process's channel to it
// closes, and is killed when this process exits. A child stuck in the kernel
// is left behind: it ends once the kernel lets its call go.
//
// ZAVOLT_READER=0 (read on first need) keeps every call in this process.
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { canHang } = require('./volume-kinds');
const { abortError, revivedError } = require('./errors');
const { revivedRecord } = require('./record');

// The reader's entry. Its environment has ZAVOLT_READER=0: it makes its
// calls itself.
const CHILD = path.join(__dirname, 'reader-child.js');
let enabled = null;
let child = null;
let nextId = 1;
const pending = new Map(); // request id -> { resolve, reject }

// Whether a call on `mount` goes to the reader.
function readsApart(mount) {
  if (enabled === null) enabled = !['0', 'off', 'false'].includes(process.env.ZAVOLT_READER ?? '');
  return enabled && canHang(mount);
}

// The channel keeps the event loop alive only while an answer is awaited.
function holdWhileWaiting() {
  if (!child || !child.channel) return;
  if (pending.size > 0) child.channel.ref();
  else child.channel.unref();
}

function ended() {
  child = null;
  const error = new Error('the reader process ended before it answered');
  for (const { reject } of pending.values()) reject(error);
  pending.clear();
}

function start() {
  const { fork } = require('node:child_process');
  const started = fork(CHILD, [], {
    serialization: 'advanced',
    // Never this process's stdout or stderr: a reader left stuck in the
    // kernel would keep a pipe that someone waits on open.
    stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
    // A process group of its own: a Ctrl-C at the terminal is for this
    // process, which may handle it and go on using the reader.
    detached: true,
    execArgv: [],
    env: { ...process.env, ZAVOLT_READER: '0' },
  });
  started.stderr.on('data', (chunk) => process.stderr.write(chunk)); // the add-on's trace
  started.stderr.unref();
  started.on('message', ({ id, record, error }) => {
    const waiter = pending.get(id);
    if (!waiter) return; // given up meanwhile
    pending.delete(id);
    holdWhileWaiting();
    if (error) waiter.reject(revivedError(error));
    else waiter.resolve(revivedRecord(record));
  });
  // Its end is seen when its channel closes: the process itself is
  // unref'd, and its exit may come after the event loop ran out.
  for (const event of ['disconnect', 'exit', 'error']) {
    started.on(event, () => {
      if (child === started) ended();
    });
  }
  started.unref();
  child = started;
  if (!exitHooked) {
    exitHooked = true;
    process.on('exit', () => {
      if (child) child.kill('SIGKILL');
    });
  }
}
let exitHooked = false;

// Sends one request; resolves with the reader's record. `gate` is the
// call's { deadline, limitMs, signal } (timeouts.js `limits`): the reader
// keeps the deadline, and an abort gives the call up here at once.
function ask(request, { deadline, limitMs, signal }) {
  if (signal && signal.aborted) return Promise.reject(abortError(signal));
  if (!child) start();
  const id = nextId++;
  const remainingMs = deadline === undefined ? null : Math.max(0, deadline - performance.now());
  return new Promise((resolve, reject) => {
    let onAbort = null;
    const settle = (fn) => (value) => {
      if (onAbort) signal.removeEventListener('abort', onAbort);
      fn(value);
    };
    pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
    if (signal) {
      onAbort = () => {
        if (!pending.delete(id)) return;
        holdWhileWaiting();
        if (child) child.send({ id, op: 'abort' });
        reject(abortError(signal));
      };
      signal.addEventListener('abort', onAbort, { once: true });
    }
    child.send({ id, ...request, limitMs, remainingMs });
    holdWhileWaiting();
  });
}

// The record of getVolumeInfo for `bytes` (the path, absolute, as given or
// as it goes on from a link), resolved in the reader; `onward` is the
// caller's path as errors show it and the links followed so far.
function volumeInfoApart(bytes, onward, { skipNetworkVolumes }, gate) {
  return ask({ op: 'info', path: bytes, onward, skipNetworkVolumes: Boolean(skipNetworkVolumes) }, gate);
}

// The record of listed mount `mount` (a table entry, sent whole) as
// listVolumes makes it (null when it is gone or covered), made in the
// reader; `unique` as listedRecord takes it.
function listedApart(mount, gate, unique) {
  return ask({ op: 'listed', mount, unique }, gate);
}

module.exports = { readsApart, volumeInfoApart, listedApart };
