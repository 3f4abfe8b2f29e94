'use strict';
// The reader process (see reader.js): makes the calls its parent sends it,
// with the parent's deadlines, and sends back each record or error. Ends
// when the parent's channel closes; a call stuck in the kernel then keeps
// it only until the kernel lets the call go.
const { performance } = require('node:perf_hooks');
const { resolveVolume, listedRecord } = require('./volume-info');
const { plainError } = require('./errors');
const { plainRecord } = require('./record');

const calls = new Map(); // request id -> AbortController

function gateOf({ limitMs, remainingMs }, signal) {
  return { deadline: remainingMs === null ? undefined : performance.now() + remainingMs, limitMs, signal };
}

// getVolumeInfo's record of the path, with the parent's deadline: as if
// called `limitMs - remainingMs` ago with the caller's timeoutMs.
function volumeInfo({ path, onward, skipNetworkVolumes, limitMs, remainingMs }, signal) {
  const timeoutMs = remainingMs === null ? 0 : limitMs;
  const started = remainingMs === null ? performance.now() : performance.now() + remainingMs - limitMs;
  return resolveVolume(Buffer.from(path), { timeoutMs, skipNetworkVolumes, signal }, started, onward);
}

function answer(message) {
  if (process.connected) process.send(message);
}

process.on('message', (request) => {
  const { id, op } = request;
  if (op === 'abort') {
    const call = calls.get(id);
    if (call) call.abort();
    return;
  }
  const controller = new AbortController();
  calls.set(id, controller);
  const call = op === 'info'
    ? volumeInfo(request, controller.signal)
    : listedRecord(request.mount, gateOf(request, controller.signal), request.unique);
  call.then((record) => {
    if (!controller.signal.aborted) answer({ id, record: plainRecord(record) });
  }, (error) => {
    if (!controller.signal.aborted) answer({ id, error: plainError(error) });
  }).finally(() => calls.delete(id));
});

process.on('disconnect', () => process.exit(0));
