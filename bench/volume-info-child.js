'use strict';
// One measurement of bench/volume-info.js, in a fresh process and, when
// run as root under unshare -m, a private mount namespace where it mounts
// what it measures. Prints { ours, base, baseName, unit, maxBlockMs }.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance, monitorEventLoopDelay } = require('node:perf_hooks');
const zavolt = require('..');
const { timerChain } = require('./timer-chain');
const { scratchDir } = require('./scratch');

const config = JSON.parse(process.argv[2]);
const mountOf = (args, dir) => execFileSync('mount', [...args, dir], { stdio: 'ignore' });

function prepare() {
  const { dir, mounted } = scratchDir('zavolt-bench-vi-');
  const places = { shm: '/dev/shm' };
  if (config.where && config.where.startsWith('ext4')) {
    const image = path.join(dir, 'ext4.img');
    fs.writeFileSync(image, '');
    fs.truncateSync(image, 32 * 2 ** 20);
    execFileSync('mkfs.ext4', ['-q', '-F', image]);
    const target = path.join(dir, 'ext4');
    fs.mkdirSync(target);
    mountOf(['-o', 'loop', image], target);
    mounted.push(target);
    fs.mkdirSync(path.join(target, 'a', 'b'), { recursive: true });
    places[config.where] = path.join(dir, config.where);
  }
  if (config.mounts) {
    // A container host's table: many small tmpfs mounts beside the rest.
    const many = path.join(dir, 'many');
    fs.mkdirSync(many);
    mountOf(['-t', 'tmpfs', '-o', 'size=1m', 'zavolt-many'], many);
    mounted.push(many);
    const script = `for i in $(seq 1 ${config.mounts}); do mkdir ${many}/$i && mount -t tmpfs -o size=64k m$i ${many}/$i; done`;
    execFileSync('sh', ['-c', script]);
  }
  return places;
}

async function latency(fn, calls) {
  for (let i = 0; i < Math.min(200, calls); i++) await fn(); // warm-up
  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = performance.now();
    await fn();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1] * 1000;
}

// The median latencies (µs) of `ours` and `base`, called one after the
// other, `calls` times each, which one first changing from call to call.
async function alternating(ours, base, calls) {
  for (let i = 0; i < Math.min(200, calls); i++) {
    await ours();
    await base();
  }
  const times = { ours: [], base: [] };
  const timed = async (fn, into) => {
    const start = performance.now();
    await fn();
    into.push(performance.now() - start);
  };
  for (let i = 0; i < calls; i++) {
    if (i % 2 === 0) {
      await timed(ours, times.ours);
      await timed(base, times.base);
    } else {
      await timed(base, times.base);
      await timed(ours, times.ours);
    }
  }
  const median = (list) => list.sort((a, b) => a - b)[list.length >> 1] * 1000;
  return { ours: median(times.ours), base: median(times.base) };
}

// Calls completed per second with `inFlight` of them kept in flight.
async function throughput(fn, inFlight, ms) {
  for (let i = 0; i < 200; i++) await fn();
  let done = 0;
  const end = performance.now() + ms;
  const worker = async () => {
    while (performance.now() < end) {
      await fn();
      done++;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  return done / (ms / 1000);
}

// The longest gap (ms) between the runs of a chain of 1 ms timers while
// `inFlight` calls are kept in flight for `ms`.
async function longestGap(fn, inFlight, ms) {
  for (let i = 0; i < 200; i++) await fn();
  const chain = timerChain();
  const end = performance.now() + ms;
  const worker = async () => {
    while (performance.now() < end) await fn();
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  return chain.stop();
}

// The same measurement of ours and of the baseline, alternately, `rounds`
// times (which one goes first changes with each round and with `rep`):
// the median of each side.
async function interleaved(measureOurs, measureBase, rounds, rep = 0) {
  const ours = [];
  const base = [];
  for (let round = 0; round < rounds; round++) {
    if ((round + rep) % 2 === 0) {
      ours.push(await measureOurs());
      base.push(await measureBase());
    } else {
      base.push(await measureBase());
      ours.push(await measureOurs());
    }
  }
  const median = (list) => list.sort((a, b) => a - b)[list.length >> 1];
  return { ours: median(ours), base: median(base) };
}

const medianOf = (list) => list.sort((a, b) => a - b)[list.length >> 1];

// The first call `what` of a fresh process here (bench/first-call-child.js).
function firstCall(what) {
  const output = execFileSync(process.execPath, [path.join(__dirname, 'first-call-child.js'), what],
    { encoding: 'utf8', maxBuffer: 1 << 30 });
  return JSON.parse(output);
}

const statfsCallback = (target) => new Promise((resolve, reject) => {
  fs.statfs(target, (error, result) => (error ? reject(error) : resolve(result)));
});
const baselines = {
  promises: { name: 'fs.promises.statfs', fn: (target) => fs.promises.statfs(target) },
  callback: { name: 'fs.statfs (callback)', fn: statfsCallback },
};

(async () => {
  const places = prepare();
  const target = places[config.where];
  let out;
  const rounds = config.rounds || 3;
  if (config.kind === 'latency') {
    await zavolt.getVolumeInfo(target); // the table's first reading
    // The longest event-loop block over a run of our calls alone, then the
    // latencies of ours and the baseline's call by call, alternately: the
    // machine's moods touch both alike.
    const delay = monitorEventLoopDelay({ resolution: 1 });
    delay.enable();
    await latency(() => zavolt.getVolumeInfo(target), config.calls);
    delay.disable();
    const figures = await alternating(() => zavolt.getVolumeInfo(target), () => fs.promises.statfs(target), config.calls);
    out = { ...figures, baseName: 'fs.promises.statfs', unit: 'µs', maxBlockMs: delay.max / 1e6 };
  } else if (config.kind === 'throughput') {
    // Higher is better: the ratio is taken as ours / base all the same.
    const base = baselines[config.base || 'promises'];
    const figures = await interleaved(() => throughput(() => zavolt.getVolumeInfo(target), config.inFlight, config.ms),
      () => throughput(() => base.fn(target), config.inFlight, config.ms), rounds, config.rep);
    out = { ...figures, baseName: base.name, unit: 'calls/s' };
  } else if (config.kind === 'block') {
    const figures = await interleaved(() => longestGap(() => zavolt.getVolumeInfo(target), config.inFlight, config.ms),
      () => longestGap(() => fs.promises.statfs(target), config.inFlight, config.ms), rounds, config.rep);
    out = { ...figures, baseName: 'fs.promises.statfs', unit: 'ms' };
  } else if (config.kind === 'watch') {
    // From mount(8) returning to the 'mount' event with its measured record.
    const watcher = zavolt.watchVolumes();
    const target = scratchDir('zavolt-bench-watch-').dir;
    const times = [];
    for (let i = 0; i < config.calls; i++) {
      const event = new Promise((resolve) => watcher.once('change', resolve));
      mountOf(['-t', 'tmpfs', '-o', 'size=64k', `zavolt-watch-${i}`], target);
      const start = performance.now();
      await event;
      times.push(performance.now() - start);
      const gone = new Promise((resolve) => watcher.once('change', resolve));
      execFileSync('umount', [target]);
      await gone;
    }
    watcher.close();
    times.sort((a, b) => a - b);
    out = { ours: times[times.length >> 1], base: NaN, baseName: 'none', unit: 'ms' };
  } else if (config.kind === 'mounts') {
    // getMounts() as the first call of a fresh process, each time.
    const runs = Array.from({ length: config.calls }, () => firstCall('mounts'));
    out = { ours: medianOf(runs.map((run) => run.ms)), base: NaN, baseName: 'none', unit: 'ms',
      maxBlockMs: medianOf(runs.map((run) => run.maxBlockMs)) };
  } else {
    // listVolumes() as the first call of a fresh process, and df -P (a
    // fresh process too), one after the other, which first changing from
    // run to run.
    const runs = [];
    const timesDf = [];
    const df = () => {
      const start = performance.now();
      execFileSync('df', ['-P'], { stdio: 'ignore', maxBuffer: 1 << 30 });
      timesDf.push(performance.now() - start);
    };
    for (let i = 0; i < config.calls; i++) {
      if ((i + config.rep) % 2 === 0) df();
      runs.push(firstCall('list'));
      if ((i + config.rep) % 2 === 1) df();
    }
    out = { ours: medianOf(runs.map((run) => run.ms)), base: medianOf(timesDf), baseName: 'df -P', unit: 'ms',
      maxBlockMs: medianOf(runs.map((run) => run.maxBlockMs)) };
  }
  process.stdout.write(JSON.stringify(out));
  process.exit(0); // the namespace and its mounts end with the process, the directories at exit
})();
