'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { packageRoot } = require('../helpers/addon');
const { runScript, tempDir } = require('../helpers/system');
const stats = require('../../bench/stats');

test('benchmark arithmetic: medians, rotation, per-repetition ratios', () => {
  const cases = [
    ['median of an odd count', stats.median([3, 1, 2]), 2],
    ['median of an even count', stats.median([4, 1, 3, 2]), 2.5],
    ['median skips what was not measured', stats.median([NaN, 5, undefined, 1, 3]), 3],
    ['median of nothing', stats.median([]), null],
    ['rotation 0', stats.rotate(['a', 'b', 'c'], 0), ['a', 'b', 'c']],
    ['rotation 2', stats.rotate(['a', 'b', 'c'], 2), ['c', 'a', 'b']],
    ['rotation wraps', stats.rotate(['a', 'b', 'c'], 4), ['b', 'c', 'a']],
  ];
  for (const [name, actual, expected] of cases) assert.deepEqual(actual, expected, name);

  // The median of the ratios of each repetition, not the ratio of medians:
  // a machine that is slower in one repetition slows both targets.
  const result = (latency, rate) => ({ latencyUs: { median: latency, p99: latency * 2 }, throughput: { 64: rate } });
  const reps = [
    { ours: result(10, 300), base: result(20, 100) },
    { ours: result(40, 100), base: result(40, 50) },
    { ours: result(30, 200), base: result(10, 200) },
  ];
  assert.deepEqual(stats.ratios(reps, 'base', [64]).ours, { 'latency median': 1, 'latency p99': 1, '64 in flight': 2 });
});

test('the quick benchmark runs every target it can and writes its figures', (t) => {
  const json = path.join(tempDir(t), 'bench.json');
  const { status, stdout, stderr } = runScript(path.join(packageRoot, 'bench', 'run.js'), ['--quick', '--json', json]);
  assert.equal(status, 0, stderr);
  const report = JSON.parse(fs.readFileSync(json, 'utf8'));
  for (const name of ['zavolt /', 'zavolt /dev/shm', 'fs.promises.statfs /', 'fs.statfs / (callback)']) {
    assert.ok(stdout.includes(`| ${name} |`), `${name} in the table`);
    const figures = report.absolute[name];
    for (const key of ['latency median', 'latency p99', '1 in flight', '4 in flight', '16 in flight', '64 in flight', '256 in flight', 'rss', 'heapUsed']) {
      assert.equal(Number.isFinite(figures[key]), true, `${name}: ${key}`);
    }
  }
  assert.equal(report.reps.length, 1);
  assert.deepEqual(report.goals.map((g) => typeof g.goal), Array(6).fill('string'));
  assert.equal(typeof report.machine.nproc, 'number');
});
