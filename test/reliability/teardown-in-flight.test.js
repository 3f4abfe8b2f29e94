'use strict';
// Proves that tearing an environment down with requests in flight never
// crashes the process: Worker terminations at varied moments, and
// process.exit() in the main thread and inside Workers.
// Short form for CI; `--long` for the README figures; `--asan` against the
// ASan + UBSan build.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needTools } = require('../helpers/system');
const { size, sanitizerEnv, buildName, figure, runChild, aborted, deviceImage, btrfsTarget } = require('./support');

function targets(t) {
  return JSON.stringify({ device: deviceImage(t, 'teardown'), label: 'teardown', btrfs: btrfsTarget(t) });
}

test('Worker terminations with requests in flight: no abort, main-thread answers right', (t) => {
  if (!needTools(t, 'mkfs.ext4')) return;
  const env = sanitizerEnv();
  const processes = size(4, 20);
  const rounds = 50;
  const requests = 200;
  const mix = targets(t);
  let terminations = 0;
  let mainRequests = 0;
  let seconds = 0;
  const failures = [];
  for (let p = 0; p < processes; p++) {
    const result = runChild('terminate-in-flight.js', [rounds, requests, mix], { env, timeout: 600000 });
    seconds += result.seconds;
    if (aborted(result) || !result.report) {
      failures.push(`process ${p}: status ${result.status} signal ${result.signal}: ${result.stderr.slice(-2000)}`);
      continue;
    }
    terminations += result.report.terminations;
    mainRequests += result.report.mainRequests;
    if (result.report.wrongCount)
      failures.push(`process ${p}: ${result.report.wrongCount} wrong answers: ${result.report.wrong}`);
  }
  figure(
    t,
    `teardown ${buildName(env)}: ${terminations} of ${processes * rounds} Worker terminations with ` +
      `${requests} requests in flight clean, ${failures.length} aborted or wrong processes of ${processes}, ` +
      `${mainRequests} main-thread requests right, ${seconds.toFixed(1)} s`,
  );
  assert.deepEqual(failures, []);
  assert.equal(terminations, processes * rounds);
});

test('process.exit() with requests in flight, in the main thread and in Workers: no abort', (t) => {
  if (!needTools(t, 'mkfs.ext4')) return;
  const env = sanitizerEnv();
  const modes = [
    'main-now',
    'main-first',
    'main-later',
    'worker-now',
    'worker-first',
    'worker-later',
    'both-now',
    'both-first',
  ];
  const repeats = size(3, 50);
  const mix = targets(t);
  const failures = [];
  let runs = 0;
  for (let r = 0; r < repeats; r++) {
    for (const mode of modes) {
      const result = runChild('exit-in-flight.js', [mode, mix], { env });
      runs++;
      const inWorker = mode.startsWith('worker');
      const clean =
        !aborted(result) &&
        result.stderr === '' &&
        (inWorker
          ? result.report && result.report.workerExitCode === 3 && result.report.wrong.length === 0
          : result.stdout === 'exiting\n');
      if (!clean) {
        failures.push(
          `${mode}: status ${result.status} signal ${result.signal} stdout ${result.stdout} stderr ${result.stderr.slice(-2000)}`,
        );
      }
    }
  }
  figure(
    t,
    `exit ${buildName(env)}: ${runs - failures.length} of ${runs} process.exit() runs with 300 requests ` +
      `in flight clean (${modes.length} modes x ${repeats})`,
  );
  assert.deepEqual(failures, []);
});
