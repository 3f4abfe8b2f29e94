'use strict';
// A small scenario for valgrind: CALLS requests of every kind, then a Worker
// terminated with requests in flight, then a last round in the main thread.
// Usage: valgrind-scenario.js CALLS IN_FLIGHT TARGETS_JSON
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { mix } = require('./mix');

if (isMainThread) {
  const [calls, inFlight] = process.argv.slice(2, 4).map(Number);
  const targets = JSON.parse(process.argv[4]);
  const { checked } = mix(targets);
  (async () => {
    const wrong = (await Promise.all(Array.from({ length: calls }, (_, i) => checked(i)))).filter(Boolean);
    const worker = new Worker(__filename, { workerData: { targets, inFlight } });
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    wrong.push(...(await Promise.all(Array.from({ length: 20 }, (_, i) => checked(i)))).filter(Boolean));
    console.log(JSON.stringify({ calls: calls + 20, workerTerminated: true, wrong }));
  })();
} else {
  const { request } = mix(workerData.targets);
  for (let i = 0; i < workerData.inFlight; i++) request(i).catch(() => {});
  parentPort.postMessage('queued');
}
