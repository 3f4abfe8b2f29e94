'use strict';
// One measurement of bench/watch.js, in a private mount namespace of its own
// (unshare -m) with `mounts` mounts in it: another process (the mounter,
// test/fixtures/watch-mounter.py) mounts and unmounts while this one watches.
// Prints { mounts, path, latencyMs: [...], lost, lived, rateAlone, rateWatched }.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const zavolt = require('..');
const stats = require('./stats');
const { watchPathOf } = require('../lib/watch');

const config = JSON.parse(process.argv[2]);

// The mounter: one command per line, one answer line each.
function startMounter() {
  const proc = spawn('python3', [path.join(__dirname, '..', 'test', 'fixtures', 'watch-mounter.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = [];
  let waiting = null;
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    if (waiting) {
      const resolve = waiting;
      waiting = null;
      resolve(line);
    } else answers.push(line);
  });
  return {
    ask: (command) => new Promise((resolve) => {
      waiting = resolve;
      proc.stdin.write(`${command}\n`);
    }),
    end: () => proc.stdin.end(),
  };
}

function countMounts() {
  return fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').filter(Boolean).length;
}

(async () => {
  const { dir: base, mounted } = require('./scratch').scratchDir('zavolt-bench-watch-');
  const { execFileSync } = require('node:child_process');
  execFileSync('mount', ['-t', 'tmpfs', 'zv-bench-base', base]);
  mounted.push(base);
  for (const dir of ['many', 'one', 'life', 'rate']) fs.mkdirSync(path.join(base, dir));
  const mounter = startMounter();
  const more = config.mounts - countMounts();
  if (more > 0) await mounter.ask(`many ${more} ${path.join(base, 'many')}`);
  const seconds = config.quick ? 0.2 : 1;
  const rate = async () => Number((await mounter.ask(`rate ${path.join(base, 'rate')} ${seconds}`)).split(' ')[0]);
  const ready = path.join(base, 'one');
  // The mounter's rate alone and beside a watcher, in turn, three times
  // (the machine's other work moves both). The watcher is a process of its
  // own, which ends after its turn: nothing of it stays behind for the next.
  const alone = [];
  const watched = [];
  const WATCHER = `const w = require(${JSON.stringify(path.join(__dirname, '..'))}).watchVolumes({ includeSystem: true });
    w.on('change', (c) => process.stdout.write(c.volume.mountFrom + '\\n'));
    process.stdout.write('ready\\n');`;
  for (let turn = 0; turn < 3; turn++) {
    alone.push(await rate());
    const beside = spawn(process.execPath, ['-e', WATCHER], { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: beside.stdout });
    // Watching once watchVolumes() has returned, which it says.
    await new Promise((resolve) => lines.on('line', (line) => line === 'ready' && resolve()));
    watched.push(await rate());
    beside.kill('SIGKILL');
    await new Promise((resolve) => beside.once('exit', resolve));
  }
  const rateAlone = stats.median(alone);
  const rateWatched = stats.median(watched);

  const watcher = zavolt.watchVolumes({ includeSystem: true });
  const waiters = [];
  const seen = [];
  watcher.on('change', (change) => {
    const at = process.hrtime.bigint();
    seen.push({ change, at });
    for (const waiter of [...waiters]) waiter();
  });
  // Resolves with the first change `predicate` takes, or with null after
  // 10 s (an event that never came).
  let missed = 0;
  const until = (predicate) => new Promise((resolve) => {
    const timer = setTimeout(() => {
      waiters.splice(waiters.indexOf(check), 1);
      missed++;
      resolve(null);
    }, 10000);
    function check() {
      const found = seen.find(predicate);
      if (!found) return;
      clearTimeout(timer);
      waiters.splice(waiters.indexOf(check), 1);
      resolve(found);
    }
    waiters.push(check);
    check();
  });
  // The watch has started once a change shows.
  await mounter.ask(`one ${ready} zv-ready`);
  await until(({ change }) => change.volume.mountFrom === 'zv-ready');
  await mounter.ask(`off ${ready}`);
  await until(({ change }) => change.type === 'unmount' && change.volume.mountFrom === 'zv-ready');

  const latencyMs = [];
  for (let i = 0; i < config.calls; i++) {
    const source = `zv-lat${i}`;
    const mountedAt = BigInt(await mounter.ask(`one ${ready} ${source}`));
    const found = await until(({ change }) => change.type === 'mount' && change.volume.mountFrom === source);
    if (found) latencyMs.push(Number(found.at - mountedAt) / 1e6);
    await mounter.ask(`off ${ready}`);
    await until(({ change }) => change.type === 'unmount' && change.volume.mountFrom === source);
  }

  // Mounts that live 5 ms each, with 5 ms between them.
  const lived = config.quick ? 20 : 100;
  const lifeDir = path.join(base, 'life');
  const before = seen.length;
  await mounter.ask(`life ${lifeDir} ${lived} 5`);
  await mounter.ask(`one ${ready} zv-sentinel`);
  await until(({ change }) => change.volume.mountFrom === 'zv-sentinel');
  const lifeMounts = new Set(seen.slice(before)
    .filter(({ change }) => change.type === 'mount' && change.volume.mountPoint === lifeDir)
    .map(({ change }) => change.volume.mountFrom));
  watcher.close();
  mounter.end();
  process.stdout.write(JSON.stringify({
    mounts: countMounts(), latencyMs, lived, lost: lived - lifeMounts.size, rateAlone, rateWatched, missed,
    path: watchPathOf ? watchPathOf(watcher) : null,
  }));
  process.exit(0); // the namespace and its mounts end with the process
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
