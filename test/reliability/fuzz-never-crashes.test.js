'use strict';
// Proves that no input crashes the add-on or breaks its two failure
// channels: fast-check generates hostile option objects, mount-point strings
// and device strings; every call throws a TypeError at once or returns a
// Promise that settles once with a record or a plain Error. The seed is
// printed; ZAVOLT_FUZZ_SEED=N replays it. Short form for CI; `--long` runs
// 20k calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const { needTools } = require('../helpers/system');
const { size, sanitizerEnv, buildName, figure, runChild, deviceImage } = require('./support');

const seed = Number(process.env.ZAVOLT_FUZZ_SEED || Math.floor(Math.random() * 2 ** 31));
const runs = { options: size(2000, 10000), paths: size(1000, 5000), devices: size(1000, 5000) };

function fuzz(t, property, numRuns, image) {
  const env = sanitizerEnv();
  const result = runChild('fuzz.js', [property, seed, numRuns, image], { env, timeout: 900000 });
  const report = result.report || {};
  figure(
    t,
    `fuzz ${property} ${buildName(env)}: seed ${seed}, ${numRuns} runs, ` +
      (report.counts
        ? `${JSON.stringify(report.counts)}, no violation`
        : `FAILED: ${report.failure || `status ${result.status} signal ${result.signal}`}`) +
      `, ${result.seconds.toFixed(1)} s`,
  );
  assert.equal(result.signal, null, `crashed (seed ${seed}): ${result.stderr.slice(-3000)}`);
  assert.equal(report.failure, undefined, `seed ${seed}: ${report.failure}`);
  assert.equal(result.status, 0, `seed ${seed}: ${result.stderr.slice(-3000)}`);
  return report;
}

test('hostile options, paths and devices: a TypeError at once or one settlement with a record or a plain Error', (t) => {
  if (!needTools(t, 'mkfs.ext4')) return;
  const image = deviceImage(t, 'fuzz');
  for (const [property, numRuns] of Object.entries(runs)) fuzz(t, property, numRuns, image);
});

test('a device name with a NUL byte never answers for another device', (t) => {
  if (!needTools(t, 'mkfs.ext4')) return;
  fuzz(t, 'nulDevice', size(200, 1000), deviceImage(t, 'fuzz'));
});
