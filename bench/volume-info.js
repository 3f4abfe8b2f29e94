'use strict';
// getVolumeInfo beside fs.promises.statfs (and the fs.statfs callback) on
// the same paths, at 20 and at 10,000 mounts: sequential latency,
// throughput and the longest gap of a 1 ms timer chain with 64 and 512
// calls in flight; listVolumes as the first call of a fresh process beside
// df -P, and getMounts as one, each with the longest gap of a 1 ms timer
// chain during the call. Each measurement runs in a
// fresh process, where ours and the baseline's alternate (call by call for
// latency, over a few rounds for the rest; medians of each side); the pairs
// run in an order rotated from one repetition to the next; figures are
// medians of the per-repetition ratios, each beside its goal. The mounts are
// made in a private mount namespace (unshare -m), so nothing else on the
// machine sees them, and go away with it.
//
// Usage: node bench/volume-info.js [--quick] [--reps N] [--only REGEXP] [--json FILE]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const stats = require('./stats');

const ROOT = path.join(__dirname, '..');
const CHILD = path.join(__dirname, 'volume-info-child.js');

function parseArguments(argv) {
  const options = { quick: false, reps: 5, json: path.join(ROOT, 'build', 'bench-volume-info.json') };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quick') options.quick = true;
    else if (argv[i] === '--reps') options.reps = Number(argv[++i]);
    else if (argv[i] === '--json') options.json = argv[++i];
    else if (argv[i] === '--only') options.only = new RegExp(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (options.quick) options.reps = 1;
  return options;
}

const canNamespace = process.getuid() === 0 &&
  spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;

// One measurement in a fresh process (in a private namespace when it can be
// made, where the child mounts what it needs).
function measure(config) {
  const args = [CHILD, JSON.stringify(config)];
  const result = canNamespace
    ? spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath, ...args], { encoding: 'utf8' })
    : spawnSync(process.execPath, args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${config.kind} failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  const calls = options.quick ? 200 : 3000;
  const ms = options.quick ? 100 : 1000;
  // [name, child's config, goal]: a goal bounds the median ratio (ours / base).
  const pairs = [
    ['latency /dev/shm', { kind: 'latency', where: 'shm', calls }, { max: 1.3 }],
    ['throughput 64 in flight /dev/shm', { kind: 'throughput', where: 'shm', inFlight: 64, ms }, { min: 2 }],
    ['throughput 64 in flight /dev/shm, callback', { kind: 'throughput', where: 'shm', inFlight: 64, ms, base: 'callback' },
      { min: 0.7 }],
    ['event-loop block, 64 in flight', { kind: 'block', where: 'shm', inFlight: 64, ms }, { max: 2 }],
    ['event-loop block, 512 in flight', { kind: 'block', where: 'shm', inFlight: 512, ms }, { max: 2 }],
  ];
  if (canNamespace) {
    for (const where of ['ext4', 'ext4/a', 'ext4/a/b']) pairs.push([`latency ${where}`, { kind: 'latency', where, calls }, { max: 1.3 }]);
    const many = options.quick ? 500 : 10000;
    pairs.push([`latency /dev/shm at ${many} mounts`, { kind: 'latency', where: 'shm', calls, mounts: many }]);
    pairs.push([`listVolumes at ${many} mounts, first call`, { kind: 'list', mounts: many, calls: options.quick ? 1 : 5 },
      { max: 0.7 }]);
    pairs.push([`getMounts() at ${many} mounts, first call`, { kind: 'mounts', mounts: many, calls: options.quick ? 1 : 5 }]);
    pairs.push(['watch: mount to event', { kind: 'watch', calls: options.quick ? 2 : 20 }]);
    pairs.push([`watch: mount to event at ${many} mounts`, { kind: 'watch', mounts: many, calls: options.quick ? 2 : 10 }]);
  }
  if (options.only) pairs.splice(0, pairs.length, ...pairs.filter(([name]) => options.only.test(name)));
  const reps = [];
  for (let rep = 0; rep < options.reps; rep++) {
    const figures = {};
    for (const [name, config] of stats.rotate(pairs, rep)) figures[name] = measure({ ...config, rep });
    reps.push(figures);
  }
  const rows = pairs.map(([name, , goal]) => {
    const ours = stats.median(reps.map((r) => r[name].ours));
    const base = stats.median(reps.map((r) => r[name].base));
    const ratio = stats.median(reps.map((r) => r[name].ours / r[name].base));
    const extra = stats.median(reps.map((r) => r[name].maxBlockMs ?? NaN));
    const met = !goal || ratio === null ? null : goal.max !== undefined ? ratio <= goal.max : ratio >= goal.min;
    return { name, ours, base, baseName: reps[0][name].baseName, unit: reps[0][name].unit, ratio, maxBlockMs: extra, goal, met };
  });
  const at20 = rows.find((r) => r.name === 'latency /dev/shm');
  const atMany = rows.find((r) => r.name.startsWith('latency /dev/shm at'));
  console.log('| target | zavolt | baseline | ratio | goal |');
  console.log('|---|---|---|---|---|');
  for (const row of rows) {
    const block = Number.isFinite(row.maxBlockMs) ? `; longest event-loop block ${row.maxBlockMs.toFixed(1)} ms` : '';
    const base = Number.isFinite(row.base) ? `${row.base.toFixed(1)} ${row.unit} (${row.baseName})` : '-';
    const ratio = Number.isFinite(row.ratio) ? `${row.ratio.toFixed(2)}×` : '-';
    const goal = !row.goal ? '-' : `${row.goal.max !== undefined ? `≤ ${row.goal.max}` : `≥ ${row.goal.min}`}×: ${row.met ? 'met' : 'missed'}`;
    console.log(`| ${row.name} | ${row.ours.toFixed(1)} ${row.unit} | ${base} | ${ratio}${block} | ${goal} |`);
  }
  if (at20 && atMany) console.log(`\ngetVolumeInfo at many mounts / at 20: ${(atMany.ours / at20.ours).toFixed(2)}×`);
  fs.mkdirSync(path.dirname(options.json), { recursive: true });
  fs.writeFileSync(options.json, JSON.stringify({ rows, reps }, null, 1));
}

main();
