'use strict';
// Terminates Workers with requests of every kind in flight, round after
// round, each round at another moment; the main thread's own requests must
// all come back right meanwhile.
// Usage: terminate-in-flight.js ROUNDS REQUESTS TARGETS_JSON
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { mix } = require('./mix');

if (isMainThread) {
  const rounds = Number(process.argv[2]);
  const requests = Number(process.argv[3]);
  const targets = JSON.parse(process.argv[4]);
  const { checked } = mix(targets);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const message = (worker, kind) => new Promise((resolve) => worker.on('message', (m) => m === kind && resolve()));
  // The moments of termination: while the Worker is still starting (loading
  // the add-on), right after it queued, a few ticks or milliseconds later,
  // at its first completion, and when about half are done.
  const moments = [
    () => sleep(0),
    (w) => message(w, 'queued'),
    (w) => message(w, 'queued').then(() => new Promise(setImmediate)),
    (w, round) => message(w, 'queued').then(() => sleep(1 + (round % 3))),
    (w) => message(w, 'first'),
    (w) => message(w, 'half'),
  ];
  (async () => {
    let terminations = 0;
    let mainRequests = 0;
    const wrong = [];
    for (let round = 0; round < rounds; round++) {
      const worker = new Worker(__filename, { workerData: { requests, targets } });
      worker.on('error', (e) => wrong.push(`worker error: ${e.message}`));
      const own = Array.from({ length: 20 }, (_, i) => checked(i + round));
      await moments[round % moments.length](worker, round);
      await worker.terminate();
      terminations++;
      for (const outcome of await Promise.all(own)) if (outcome) wrong.push(outcome);
      mainRequests += own.length;
    }
    console.log(JSON.stringify({ terminations, mainRequests, wrong: wrong.slice(0, 5), wrongCount: wrong.length }));
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  const { request } = mix(workerData.targets);
  let settled = 0;
  const done = () => {
    settled++;
    if (settled === 1) parentPort.postMessage('first');
    if (settled === Math.floor(workerData.requests / 2)) parentPort.postMessage('half');
  };
  for (let i = 0; i < workerData.requests; i++) request(i).then(done, done);
  parentPort.postMessage('queued');
}
