'use strict';
// Sends HUNG requests to a mount that never answers, then a probe request
// to `/` and an fs.promises.stat (another user of the pool) every 250 ms,
// and reports each event as a JSON line: which requests
// settled, when, and how. getVolumeMetadata is the add-on's own function,
// with no timeout gate in front of it. With EXIT=exit it calls
// process.exit(0) once the hung calls are queued. Run inside the mount
// namespace of test/helpers/fuse-hang.js.
// Usage: hung-mount.js DIR HUNG EXIT
const fs = require('node:fs');
const { getVolumeMetadata } = require(process.env.ZAVOLT_PACKAGE);

const [dir, hungText, exitMode] = process.argv.slice(2);
const hung = Number(hungText);
const started = Date.now();
const say = (event) => process.stdout.write(`${JSON.stringify({ ...event, ms: Date.now() - started })}\n`);

for (let i = 0; i < hung; i++) {
  // timeoutMs is carried but not applied by the add-on itself: these stay
  // pending past it.
  getVolumeMetadata({ mountPoint: dir, timeoutMs: 100 }).then(
    () => say({ event: 'hung-resolved', i }),
    (error) => say({ event: 'hung-rejected', i, message: error.message, type: error.constructor.name }),
  );
}
// Let the pool threads take the hung calls before anything else is queued.
setTimeout(() => {
  say({ event: 'queued', hung, pool: Number(process.env.UV_THREADPOOL_SIZE || 4) });
  if (exitMode === 'exit') {
    process.on('exit', () => say({ event: 'exit-handlers-ran' }));
    process.exit(0);
  }
  let probe = 0;
  const next = () => {
    const n = probe++;
    const sent = Date.now();
    getVolumeMetadata({ mountPoint: '/' }).then(
      () => say({ event: 'probe-resolved', n, waitedMs: Date.now() - sent }),
      (error) => say({ event: 'probe-rejected', n, message: error.message }),
    );
    fs.promises.stat(__filename).then(() => say({ event: 'fs-probe-resolved', n, waitedMs: Date.now() - sent }));
  };
  next();
  setInterval(next, 250).unref();
}, 300);
