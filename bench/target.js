'use strict';
// One benchmark target in a process of its own: warm-up, sequential
// latency, throughput at each level of requests in flight, then memory
// growth over a run of requests. Prints one JSON line.
// Usage: node --expose-gc bench/target.js CONFIG_JSON
// With CONFIG.count set it only makes that many requests at 64 in flight
// and prints nothing (the instruction-count run under callgrind).
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const v8 = require('node:v8');

const config = JSON.parse(process.argv[2]);

// Each target is either promise-returning or callback-taking; each is
// driven in its own style so that neither pays for the other's.
function makeRequest({ kind, mountPoint, device, fstype, blkidFile }) {
  switch (kind) {
    case 'zavolt': {
      const { getVolumeMetadata } = require('..');
      const options = { mountPoint };
      if (device !== undefined) options.device = device;
      if (fstype !== undefined) options.fstype = fstype;
      return { promise: () => getVolumeMetadata(options) };
    }
    case 'getVolumeInfo': {
      const { getVolumeInfo } = require('..');
      return { promise: () => getVolumeInfo(mountPoint) };
    }
    case 'promises':
      return { promise: () => fs.promises.statfs(mountPoint) };
    case 'callback':
      return { callback: (done) => fs.statfs(mountPoint, done) };
    case 'blkid': {
      const env = { ...process.env, BLKID_FILE: blkidFile };
      const args = ['-c', blkidFile, '-o', 'export', '-s', 'UUID', '-s', 'LABEL', device];
      return { callback: (done) => execFile('blkid', args, { env }, (e) => done(e)) };
    }
    default:
      throw new Error(`unknown target kind ${kind}`);
  }
}

const request = makeRequest(config.target);

function one() {
  if (request.promise) return request.promise();
  return new Promise((resolve, reject) => request.callback((e) => (e ? reject(e) : resolve())));
}

// Keeps `inFlight` requests going for `milliseconds`, but at least until
// each of them has completed once (spawning 256 processes takes longer than
// a short run), or until `count` have completed; returns the completions
// and the seconds they took.
function run(inFlight, { milliseconds = Infinity, count = Infinity }) {
  return new Promise((resolve, reject) => {
    let done = 0;
    let issued = 0;
    let active = 0;
    let stopped = false;
    let failure = null;
    const start = performance.now();
    let elapsed = 0;
    let timeUp = false;
    const finish = () => {
      if (stopped) return;
      stopped = true;
      elapsed = (performance.now() - start) / 1000;
    };
    const timer = Number.isFinite(milliseconds)
      ? setTimeout(() => {
        timeUp = true;
        if (done >= inFlight) finish();
      }, milliseconds)
      : null;
    const settle = () => {
      if (active > 0) return;
      if (timer) clearTimeout(timer);
      if (failure) reject(failure);
      else resolve({ completed: done, seconds: elapsed });
    };
    const complete = (e) => {
      active--;
      if (e && !failure) failure = e;
      if (!stopped) {
        done++;
        if (done >= count || (timeUp && done >= inFlight)) finish();
      }
      if (!stopped && !failure) start1();
      else settle();
    };
    const start1 = () => {
      issued++;
      active++;
      if (request.callback) request.callback(complete);
      else request.promise().then(() => complete(), complete);
    };
    for (let i = 0; i < inFlight && issued < count; i++) start1();
  });
}

async function sequential(milliseconds) {
  const samples = [];
  const end = performance.now() + milliseconds;
  while (performance.now() < end) {
    const t0 = performance.now();
    await one();
    samples.push((performance.now() - t0) * 1000);
  }
  samples.sort((a, b) => a - b);
  return {
    median: samples[Math.floor(samples.length / 2)],
    p99: samples[Math.min(samples.length - 1, Math.floor(samples.length * 0.99))],
    samples: samples.length,
  };
}

function memory() {
  global.gc();
  global.gc();
  const { rss, heapUsed } = process.memoryUsage();
  const young = v8.getHeapSpaceStatistics().find((s) => s.space_name === 'new_space').space_size;
  return { rss, heapUsed, young };
}

// V8 doubles its young generation (2, 4, 8 MiB...) while the allocation
// rate stays high, a one-off growth of RSS that has nothing to do with what
// a request leaves behind: run until it has kept its size for two rounds.
async function settle(calls) {
  let last = memory().young;
  let steady = 0;
  for (let round = 0; round < 12 && steady < 2; round++) {
    await run(64, { count: calls });
    const { young } = memory();
    steady = young === last ? steady + 1 : 0;
    last = young;
  }
}

async function main() {
  if (config.count) {
    await run(64, { count: config.count });
    return;
  }
  const { milliseconds, inFlight, memoryCalls } = config;
  await run(64, { milliseconds: milliseconds / 2 }); // warm-up: pool threads, JIT
  await sequential(milliseconds / 4);

  const result = { latencyUs: await sequential(milliseconds), throughput: {} };
  for (const level of inFlight) {
    const { completed, seconds } = await run(level, { milliseconds });
    result.throughput[level] = completed / seconds;
  }
  if (memoryCalls) {
    await settle(Math.min(memoryCalls, 50000));
    const before = memory();
    await run(64, { count: memoryCalls });
    const after = memory();
    result.memory = {
      calls: memoryCalls,
      rss: after.rss - before.rss,
      heapUsed: after.heapUsed - before.heapUsed,
      youngGeneration: { before: before.young, after: after.young },
    };
  }
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
