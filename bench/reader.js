'use strict';
// What the reader process costs (lib/reader.js): on a FUSE mount whose
// server answers, the first getVolumeInfo (the reader's start included) and
// later calls one at a time and 64 in flight, through the reader and in
// this process (ZAVOLT_READER=0), beside fs.promises.statfs on the same
// mount. Each figure is measured in a fresh process; the pairs run in an
// order rotated from one repetition to the next, and the table gives
// medians over repetitions. Needs root and /dev/fuse: the mount lives in a
// private mount namespace of the server (test/helpers/fuse-hang.py).
//
// Usage: node bench/reader.js [--quick] [--reps N]
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const stats = require('./stats');

const SERVER = path.join(__dirname, '..', 'test', 'helpers', 'fuse-hang.py');
const ANSWER = 'lookup,getattr,statfs,opendir,readdir,releasedir,access';

// The measuring child: argv <kind> <dir> <calls>, kind 'first', 'serial',
// 'parallel', 'statfs serial' or 'statfs parallel'; prints microseconds.
const CHILD = `
const { performance } = require('node:perf_hooks');
const [kind, dir, calls] = process.argv.slice(1);
const n = Number(calls);
(async () => {
  const from = performance.now();
  const { getVolumeInfo } = require(${JSON.stringify(path.join(__dirname, '..'))});
  const call = kind.startsWith('statfs') ? () => require('node:fs').promises.statfs(dir) : () => getVolumeInfo(dir);
  if (kind === 'first') {
    await call();
    return console.log((performance.now() - from) * 1000);
  }
  for (let i = 0; i < 200; i++) await call();
  if (kind.endsWith('parallel')) {
    const at = performance.now();
    let done = 0;
    await Promise.all(Array.from({ length: 64 }, async () => { while (done < n) { done++; await call(); } }));
    return console.log((performance.now() - at) * 1000 / n);
  }
  const times = [];
  for (let i = 0; i < n; i++) {
    const at = performance.now();
    await call();
    times.push((performance.now() - at) * 1000);
  }
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(n / 2)]);
})();`;

function startServer() {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-bench-reader-')));
  const server = spawn('unshare', ['--mount', '--propagation', 'private', 'python3', SERVER, '--answer', ANSWER,
    '--lifetime', '600', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    server.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      if (out.includes('ready\n')) resolve({ server, dir });
    });
    server.once('exit', (code) => reject(new Error(`the FUSE server exited (${code})`)));
  });
}

function measure(server, dir, kind, calls, reader) {
  const result = spawnSync('nsenter', [`--mount=/proc/${server.pid}/ns/mnt`, process.execPath, '-e', CHILD,
    kind, dir, String(calls)], {
    encoding: 'utf8', env: { ...process.env, ZAVOLT_READER: reader ? '1' : '0' },
  });
  if (result.status !== 0) throw new Error(`${kind} failed: ${result.stderr}`);
  return Number(result.stdout);
}

async function main() {
  const quick = process.argv.includes('--quick');
  const repsAt = process.argv.indexOf('--reps');
  const reps = quick ? 1 : repsAt > 0 ? Number(process.argv[repsAt + 1]) : 5;
  const calls = quick ? 200 : 3000;
  if (process.getuid() !== 0 || !fs.existsSync('/dev/fuse')) {
    console.log('bench/reader.js needs root and /dev/fuse: nothing measured');
    return;
  }
  const { server, dir } = await startServer();
  const rows = [
    ['first call (load and start included)', 'first'],
    ['one call at a time, median', 'serial'],
    ['64 in flight, per call', 'parallel'],
  ];
  const figures = {};
  try {
    for (let rep = 0; rep < reps; rep++) {
      for (const [name, kind] of stats.rotate(rows, rep)) {
        const row = (figures[name] ??= { reader: [], here: [], statfs: [] });
        const columns = [['reader', true, kind], ['here', false, kind]];
        if (kind !== 'first') columns.push(['statfs', false, `statfs ${kind}`]);
        for (const [column, reader, what] of stats.rotate(columns, rep)) {
          row[column].push(measure(server, dir, what, calls, reader));
        }
      }
    }
  } finally {
    server.kill('SIGTERM');
  }
  console.log('| on a FUSE mount that answers | through the reader | in this process | fs.promises.statfs | reader / in process |');
  console.log('|---|---|---|---|---|');
  for (const [name] of rows) {
    const { reader, here, statfs } = figures[name];
    const [r, h, s] = [stats.median(reader), stats.median(here), stats.median(statfs)];
    const us = (v) => (v === null ? '-' : `${v >= 1000 ? (v / 1000).toFixed(1) + ' ms' : v.toFixed(0) + ' µs'}`);
    console.log(`| ${name} | ${us(r)} | ${us(h)} | ${us(s)} | ${(r / h).toFixed(2)} |`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

main();
