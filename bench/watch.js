'use strict';
// watchVolumes at 20, 1,000 and 10,000 mounts: from mount(2) returning in
// another process to the 'mount' event (median), the mounts of 5 ms lifetime
// whose event never came, and how much slower another process's mount(2)
// runs while zavolt watches (its rate alone / its rate beside the watcher,
// measured side by side in the same namespace). Each measurement runs in a
// fresh process in a private mount namespace, sizes in an order rotated
// from one repetition to the next; figures are medians over repetitions.
// With ZAVOLT_WATCH_PATHS=1 each watch path is measured in turn (the test
// switch ZAVOLT_WATCH_PATH, with ZAVOLT_TEST_HOOKS=1, forces one: fanotify,
// listmount, table).
//
// Usage: node bench/watch.js [--quick] [--reps N] [--json FILE]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const stats = require('./stats');

const ROOT = path.join(__dirname, '..');
const CHILD = path.join(__dirname, 'watch-child.js');

function parseArguments(argv) {
  const options = { quick: false, reps: 3, json: path.join(ROOT, 'build', 'bench-watch.json') };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quick') options.quick = true;
    else if (argv[i] === '--reps') options.reps = Number(argv[++i]);
    else if (argv[i] === '--json') options.json = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (options.quick) options.reps = 1;
  return options;
}

function measure(config, watchPath) {
  const env = { ...process.env };
  if (watchPath) Object.assign(env, { ZAVOLT_TEST_HOOKS: '1', ZAVOLT_WATCH_PATH: watchPath });
  const result = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath, CHILD, JSON.stringify(config)],
    { encoding: 'utf8', env, timeout: 600000 });
  if (result.status !== 0) throw new Error(`watch bench failed at ${config.mounts} mounts: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  const canNamespace = process.getuid() === 0 &&
    spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0 &&
    spawnSync('python3', ['-c', 'import ctypes']).status === 0;
  if (!canNamespace) {
    console.log('watch benchmark skipped: needs root, unshare -m and python3');
    return;
  }
  const sizes = options.quick ? [20, 500] : [20, 1000, 10000];
  const paths = process.env.ZAVOLT_WATCH_PATHS === '1' ? ['fanotify', 'listmount', 'table'] : [null];
  const cases = sizes.flatMap((mounts) => paths.map((watchPath) => ({ mounts, watchPath })));
  const reps = [];
  for (let rep = 0; rep < options.reps; rep++) {
    const figures = {};
    for (const { mounts, watchPath } of stats.rotate(cases, rep)) {
      figures[`${mounts}/${watchPath}`] = measure({ mounts, calls: options.quick ? 5 : 30, quick: options.quick }, watchPath);
    }
    reps.push(figures);
  }
  const rows = cases.map(({ mounts, watchPath }) => {
    const key = `${mounts}/${watchPath}`;
    const of = (fn) => stats.median(reps.map((r) => fn(r[key])));
    return {
      mounts,
      path: watchPath ?? reps[0][key].path ?? 'default',
      latencyMs: of((r) => stats.median(r.latencyMs)),
      lost: of((r) => r.lost),
      lived: reps[0][key].lived,
      slowdown: of((r) => r.rateAlone / r.rateWatched),
      rateAlone: of((r) => r.rateAlone),
    };
  });
  console.log('| mounts | path | mount to event (median) | 5 ms mounts without event | mount(2) slower beside the watcher |');
  console.log('|---|---|---|---|---|');
  for (const row of rows) {
    console.log(`| ${row.mounts} | ${row.path} | ${row.latencyMs.toFixed(2)} ms | ${row.lost} of ${row.lived} | ` +
      `${row.slowdown.toFixed(2)}× (${Math.round(row.rateAlone)}/s alone) |`);
  }
  const at = rows.filter((row) => row.mounts === Math.max(...sizes));
  for (const row of at) {
    const met = (ok) => (ok ? 'met' : 'NOT met');
    console.log(`\n${row.path} at ${row.mounts} mounts: mount to event ≤ 5 ms ${met(row.latencyMs <= 5)}; ` +
      `no 5 ms mount lost ${met(row.lost === 0)}; mount(2) ≤ 1.5× slower ${met(row.slowdown <= 1.5)}`);
  }
  fs.mkdirSync(path.dirname(options.json), { recursive: true });
  fs.writeFileSync(options.json, JSON.stringify({ rows, reps }, null, 1));
}

main();
