'use strict';
// Calls in flight never starve the event loop: the add-on hands results
// over in batches, each on its own turn of the loop. Functional only: a
// 1 ms timer chain must keep running during a burst (the benchmark
// measures how long its gaps are, beside fs.promises.statfs).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const { getVolumeInfo } = require('../helpers/addon').zavolt;
const { runNode } = require('../helpers/system');

// How long the calls are kept in flight.
const BURST_MS = 1000;
const target = os.tmpdir();

for (const inFlight of [64, 512]) {
  test(`${inFlight} calls kept in flight: a 1 ms timer keeps firing, every call right`, async () => {
    const { type } = await fs.promises.statfs(target);
    let ticks = 0;
    let timer;
    const tick = () => {
      ticks++;
      timer = setTimeout(tick, 1);
    };
    for (let i = 0; i < 200; i++) await getVolumeInfo(target);
    let wrong = 0;
    let calls = 0;
    const end = performance.now() + BURST_MS;
    const worker = async () => {
      while (performance.now() < end) {
        calls++;
        const volume = await getVolumeInfo(target);
        if (typeof volume.size !== 'number' || !target.startsWith(volume.mountPoint)) wrong++;
      }
    };
    timer = setTimeout(tick, 1);
    const started = ticks;
    await Promise.all(Array.from({ length: inFlight }, worker));
    const during = ticks - started;
    clearTimeout(timer);
    assert.equal(wrong, 0);
    // A loop starved by the burst runs no timer at all until it ends.
    assert.ok(during >= 3, `the timer fired ${during} times during ${calls} calls (filesystem type ${type})`);
  });
}

test('Workers ended with calls in flight: every terminate() returns, the main thread still answers', () => {
  // In a child, under a hard limit: a delivery that kept asking an ending
  // environment for its next turn would hang the Worker's teardown.
  const script = `
    const { Worker } = require('node:worker_threads');
    const { getVolumeInfo } = require(process.env.ZAVOLT_PACKAGE);
    const inWorker = \`
      const { getVolumeInfo } = require(process.env.ZAVOLT_PACKAGE);
      const next = () => getVolumeInfo(process.env.TARGET).then(next, () => {});
      for (let i = 0; i < 64; i++) next();\`;
    (async () => {
      for (let i = 0; i < 40; i++) {
        const worker = new Worker(inWorker, { eval: true, env: { ...process.env, TARGET: ${JSON.stringify(target)} } });
        await new Promise((resolve) => setTimeout(resolve, 2 + (i % 8) * 6));
        await worker.terminate();
        if ((await getVolumeInfo('/')).mountPoint !== '/') throw new Error('wrong record');
      }
      console.log('done');
    })();`;
  const { status, signal, stdout, stderr } = runNode(script, { timeout: 60000 });
  assert.equal(status, 0, `${signal}: ${stderr}`);
  assert.equal(stdout.trim(), 'done');
});
