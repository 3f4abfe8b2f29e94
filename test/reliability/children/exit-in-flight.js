'use strict';
// Calls process.exit() with requests of every kind in flight, in the main
// thread or inside a Worker, at one of a few moments.
// Usage: exit-in-flight.js MODE TARGETS_JSON
const fs = require('node:fs');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { mix } = require('./mix');

const REQUESTS = 300;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Queues REQUESTS and resolves at the chosen moment.
function queue(request, moment) {
  let first;
  const firstDone = new Promise((resolve) => (first = resolve));
  for (let i = 0; i < REQUESTS; i++) request(i).then(first, first);
  if (moment === 'now') return Promise.resolve();
  if (moment === 'first') return firstDone;
  return sleep(1);
}

// The main thread says it got as far as the exit, since it prints nothing after.
function exitNow() {
  fs.writeSync(1, 'exiting\n');
  process.exit(0);
}

if (isMainThread) {
  const [mode, targetsJson] = process.argv.slice(2);
  const targets = JSON.parse(targetsJson);
  const [where, moment] = mode.split('-');
  if (where === 'main') {
    queue(mix(targets).request, moment).then(exitNow);
  } else if (where === 'both') {
    // The Worker has its requests in flight when the main thread exits.
    const worker = new Worker(__filename, { workerData: { targets, moment: 'never' } });
    worker.once('message', () => queue(mix(targets).request, moment).then(exitNow));
  } else {
    const worker = new Worker(__filename, { workerData: { targets, moment } });
    worker.once('exit', async (code) => {
      // The process goes on; its own requests must still come back right.
      const { checked } = mix(targets);
      const wrong = (await Promise.all(Array.from({ length: 40 }, (_, i) => checked(i)))).filter(Boolean);
      console.log(JSON.stringify({ workerExitCode: code, wrong }));
    });
  }
} else {
  const { request } = mix(workerData.targets);
  if (workerData.moment === 'never') {
    for (let i = 0; i < REQUESTS; i++) request(i).catch(() => {});
    parentPort.postMessage('queued');
  } else {
    queue(request, workerData.moment).then(() => process.exit(3));
  }
}
