'use strict';
// The benchmark: every target in a fresh process, in an order rotated from
// one repetition to the next, each with its own warm-up; figures are
// medians over repetitions of per-repetition ratios against fs.statfs
// (callback) and fs.promises.statfs. Prints one table and writes all
// figures as JSON.
//
// Usage: node bench/run.js [--quick] [--reps N] [--ms N] [--memory-calls N] [--json FILE]
//   --quick  one short repetition, no instruction counts: checks that it runs
//   --json   where to write the figures (default build/bench-results.json)
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeFixtures, env: toolEnv } = require('./fixtures');
const stats = require('./stats');

const IN_FLIGHT = [1, 4, 16, 64, 256];
const TARGET = path.join(__dirname, 'target.js');

function parseArguments(argv) {
  const options = { quick: false, reps: 5, ms: 400, memoryCalls: 100000, json: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--quick') options.quick = true;
    else if (arg === '--reps') options.reps = Number(value());
    else if (arg === '--ms') options.ms = Number(value());
    else if (arg === '--memory-calls') options.memoryCalls = Number(value());
    else if (arg === '--json') options.json = value();
    else throw new Error(`unknown argument ${arg}`);
  }
  if (options.quick) Object.assign(options, { reps: 1, ms: 20, memoryCalls: 2000 });
  options.json ??= path.join(__dirname, '..', 'build', 'bench-results.json');
  return options;
}

// The names of the targets that goals and ratios refer to.
const NAMES = {
  root: 'zavolt /', callback: 'fs.statfs / (callback)', promises: 'fs.promises.statfs /',
  device: 'zavolt / with a device', blkid: 'spawn blkid for the device',
};

// The targets this machine can run, by the name the table shows.
function targets(fixtures) {
  const list = [
    [NAMES.root, { kind: 'zavolt', mountPoint: '/' }],
    ['zavolt /dev/shm', { kind: 'zavolt', mountPoint: '/dev/shm' }],
  ];
  if (fixtures.btrfs) list.push(['zavolt btrfs, fstype btrfs', { kind: 'zavolt', mountPoint: fixtures.btrfs, fstype: 'btrfs' }]);
  if (fixtures.device) list.push([NAMES.device, { kind: 'zavolt', mountPoint: '/', device: fixtures.device, blkidFile: fixtures.blkidFile }]);
  if (typeof require('..').getVolumeInfo === 'function') list.push(['getVolumeInfo /', { kind: 'getVolumeInfo', mountPoint: '/' }]);
  list.push([NAMES.promises, { kind: 'promises', mountPoint: '/' }]);
  list.push([NAMES.callback, { kind: 'callback', mountPoint: '/' }]);
  if (fixtures.device && fixtures.haveBlkid) list.push([NAMES.blkid, { kind: 'blkid', device: fixtures.device, blkidFile: fixtures.blkidFile }]);
  if (fixtures.floor) list.push(['C++ loop (floor)', { kind: 'floor', mountPoint: '/' }]);
  return list;
}

// Runs one target in a fresh process and returns its figures. Spawning a
// process per request is too slow for a memory run of 100k requests, so
// the blkid target has none.
function runTarget(target, options, fixtures) {
  const poolSize = Number(process.env.UV_THREADPOOL_SIZE) || 4;
  if (target.kind === 'floor') {
    const out = execFileSync(fixtures.floor, ['/', String(options.ms), String(poolSize), ...IN_FLIGHT.map(String)], { encoding: 'utf8' });
    return JSON.parse(out);
  }
  const config = {
    target,
    milliseconds: options.ms,
    inFlight: IN_FLIGHT,
    memoryCalls: target.kind === 'blkid' ? 0 : options.memoryCalls,
  };
  const env = { ...toolEnv, BLKID_FILE: fixtures.blkidFile };
  const result = spawnSync(process.execPath, ['--expose-gc', TARGET, JSON.stringify(config)], { env, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${target.kind} failed (${result.status ?? result.signal}): ${result.stderr}`);
  return JSON.parse(result.stdout);
}

// User-space instructions per request under callgrind (all threads): the
// difference between runs of two lengths, so start-up cost drops out. How
// completions share a wake-up of the loop varies from run to run by about
// a thousand instructions per request, so it is the median of three pairs.
function instructions(list, fixtures, log) {
  const counts = [2000, 12000];
  const repeats = 3;
  const counted = [NAMES.root, NAMES.promises, NAMES.callback];
  const jobs = [];
  for (const [name, target] of list.filter(([n]) => counted.includes(n))) {
    for (let repeat = 0; repeat < repeats; repeat++) {
      for (const count of counts) {
        const out = path.join(fixtures.dir, `callgrind.${jobs.length}`);
        const child = spawn('valgrind', [
          '--tool=callgrind', `--callgrind-out-file=${out}`, '--smc-check=all-non-file',
          process.execPath, TARGET, JSON.stringify({ target, count }),
        ], { env: toolEnv, stdio: ['ignore', 'ignore', 'pipe'] });
        jobs.push({ name, repeat, count, child });
      }
    }
  }
  log(`counting instructions under callgrind (${jobs.length} runs in parallel)...`);
  return Promise.all(jobs.map((job) => new Promise((resolve) => {
    let stderr = '';
    job.child.stderr.on('data', (d) => { stderr += d; });
    job.child.on('close', () => {
      const match = stderr.match(/refs:\s+([\d,]+)/);
      resolve({ ...job, refs: match ? Number(match[1].replace(/,/g, '')) : null });
    });
  }))).then((done) => {
    const perRequest = {};
    for (const name of counted) {
      const pairs = [];
      for (let repeat = 0; repeat < repeats; repeat++) {
        const [a, b] = counts.map((count) => done.find((j) => j.name === name && j.repeat === repeat && j.count === count));
        if (a && b && a.refs && b.refs) pairs.push((b.refs - a.refs) / (counts[1] - counts[0]));
      }
      if (pairs.length) perRequest[name] = stats.median(pairs);
    }
    return perRequest;
  });
}

function machine() {
  const cpuinfo = fs.readFileSync('/proc/cpuinfo', 'utf8');
  const model = (cpuinfo.match(/^model name\s*:\s*(.*)$/m) || [])[1] || os.cpus()[0]?.model || 'unknown';
  return {
    nproc: Number(execFileSync('nproc', { encoding: 'utf8' }).trim()),
    cpu: model,
    node: process.version,
    uvThreadpoolSize: Number(process.env.UV_THREADPOOL_SIZE) || 4,
    kernel: os.release(),
  };
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const log = (line) => process.stderr.write(`${line}\n`);
  const fixtures = makeFixtures({ log });
  const onSignal = () => {
    fixtures.cleanup();
    process.exit(130);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  try {
    for (const note of fixtures.notes) log(`skipped: ${note}`);
    const list = targets(fixtures);
    const reps = [];
    for (let rep = 0; rep < options.reps; rep++) {
      const results = {};
      for (const [name, target] of stats.rotate(list, rep)) {
        log(`rep ${rep + 1}/${options.reps}: ${name}`);
        results[name] = runTarget(target, options, fixtures);
      }
      // Keep the table's order whatever the running order was.
      reps.push(Object.fromEntries(list.map(([name]) => [name, results[name]])));
    }
    const counted = !options.quick && fixtures.haveValgrind ? await instructions(list, fixtures, log) : null;

    const summary = {
      byCallback: stats.ratios(reps, NAMES.callback, IN_FLIGHT),
      byPromises: stats.ratios(reps, NAMES.promises, IN_FLIGHT),
      absolute: stats.medians(reps, IN_FLIGHT),
      instructions: counted,
      inFlight: IN_FLIGHT,
    };
    const goals = stats.goals({ ...summary, names: NAMES });
    const command = `node bench/run.js ${process.argv.slice(2).join(' ')}`.trim();
    const report = {
      command, machine: machine(), date: new Date().toISOString(), options, skipped: fixtures.notes,
      ...summary, goals, reps,
    };
    fs.mkdirSync(path.dirname(options.json), { recursive: true });
    fs.writeFileSync(options.json, `${JSON.stringify(report, null, 2)}\n`);

    const m = report.machine;
    console.log(`${command}: ${m.nproc} CPUs (${m.cpu}), Node ${m.node}, libuv pool ${m.uvThreadpoolSize}, ` +
      `${options.reps} reps of ${options.ms} ms per figure, memory over ${options.memoryCalls} requests`);
    console.log('Ratio cells: × fs.statfs (callback) / × fs.promises.statfs; latency lower is better, rate higher is better.\n');
    console.log(stats.table(summary));
    console.log('');
    for (const g of goals) {
      const state = g.met === null ? 'not measured' : g.met ? 'met' : 'NOT met';
      console.log(`${state.padEnd(12)} ${g.goal}: ${g.value === null ? '-' : g.value.toFixed(2)} (goal ${g.wanted})`);
    }
    console.log(`\nfigures written to ${options.json}`);
  } finally {
    fixtures.cleanup();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
