'use strict';
// Scrape time of `zavolt --serve` beside node_exporter's filesystem
// collector (alone, with zavolt's default exclusions), in one private mount
// and PID namespace (node_exporter reads /proc/1/mounts), at 20 and at
// 10,000 mounts; then with a FUSE mount that stops answering while both run,
// each one's time per scrape and threads. Needs root, prometheus-node-exporter
// and python3.
//
//   node bench/metrics.js [--quick] [--json FILE]
//
// Goal: a scrape at most 0.5 x node_exporter's, at either size; with the
// hung mount, every scrape of zavolt within its timeout.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { median } = require('./stats');

const root = path.join(__dirname, '..');
const bin = path.join(root, 'bin', 'zavolt.js');
const INSIDE = '--inside-namespace';
const quick = process.argv.includes('--quick');
const jsonAt = process.argv.indexOf('--json');
const jsonFile = jsonAt > 0 ? process.argv[jsonAt + 1] : null;
const SIZES = quick ? [20, 1000] : [20, 10000];
const ROUNDS = quick ? 5 : 15;
const HUNG_SCRAPES = quick ? 5 : 20;
const TIMEOUT_MS = 1000;
// How long the FUSE server leaves its calls hanging: node_exporter's scrape
// that reaches the mount waits that long.
const HUNG_LIFETIME_S = quick ? 8 : 20;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `count` tmpfs mounts below `dir`, made by mount(2) directly (a mount(8) per
// mount would take minutes at 10,000); undone with the namespace.
function mountMany(dir, count) {
  const script = [
    'import ctypes, os, sys',
    'libc = ctypes.CDLL(None, use_errno=True)',
    'base, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])',
    'for i in range(first, first + count):',
    '    target = os.path.join(base, str(i))',
    '    os.mkdir(target)',
    '    if libc.mount(b"bench", target.encode(), b"tmpfs", 0, b"size=64k") != 0:',
    '        sys.exit("mount %s: %s" % (target, os.strerror(ctypes.get_errno())))',
  ].join('\n');
  const existing = fs.readdirSync(dir).length;
  const made = spawnSync('python3', ['-c', script, dir, String(existing), String(count - existing)], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(made.stderr);
}

function tableSize() {
  return fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').filter(Boolean).length;
}

function threadsOf(pid) {
  return Number(/^Threads:\s+(\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

function startProgram(command, args, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let said = '';
    child.stderr.on('data', (chunk) => {
      said += chunk;
      const port = ready(said);
      if (port) resolve({ child, port });
    });
    child.once('exit', (code) => reject(new Error(`${command} ended (${code}): ${said}`)));
  });
}

function zavolt() {
  return startProgram(process.execPath, [bin, '--serve', '127.0.0.1:0', '--timeout', String(TIMEOUT_MS)],
    (said) => Number((/serving metrics on http:\/\/127\.0\.0\.1:(\d+)\//.exec(said) || [])[1]));
}

async function nodeExporter() {
  const { DEFAULT_MOUNT_POINTS_EXCLUDE, DEFAULT_FS_TYPES_EXCLUDE } = require('../lib/metrics/format');
  const net = require('node:net');
  const port = await new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = server.address();
      server.close(() => resolve(free));
    });
  });
  return startProgram('prometheus-node-exporter', [
    '--collector.disable-defaults', '--collector.filesystem', `--web.listen-address=127.0.0.1:${port}`,
    `--collector.filesystem.mount-points-exclude=${DEFAULT_MOUNT_POINTS_EXCLUDE.source.replace(/\\\//g, '/')}`,
    `--collector.filesystem.fs-types-exclude=${DEFAULT_FS_TYPES_EXCLUDE.source}`,
  ], (said) => (said.includes('Listening on') ? port : 0));
}

// One whole scrape: ms until the last byte, and the series of the answer.
async function scrape(port) {
  const from = performance.now();
  const response = await fetch(`http://127.0.0.1:${port}/metrics`);
  const text = await response.text();
  const ms = performance.now() - from;
  return { ms, series: text.split('\n').filter((line) => line.startsWith('node_filesystem_size_bytes{')).length, text };
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
    return undefined;
  });
}

async function inside() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-bench-metrics-'));
  const many = path.join(dir, 'm');
  fs.mkdirSync(many);
  const report = { sizes: [], hung: null };
  const programs = [];
  try {
    for (const size of SIZES) {
      mountMany(many, size);
      const ours = await zavolt();
      const theirs = await nodeExporter();
      programs.push(ours.child, theirs.child);
      await scrape(ours.port);
      await scrape(theirs.port);
      const rounds = [];
      for (let i = 0; i < ROUNDS; i++) {
        // Alternating which goes first.
        const order = i % 2 ? [theirs, ours] : [ours, theirs];
        const [a, b] = [await scrape(order[0].port), await scrape(order[1].port)];
        const [z, n] = i % 2 ? [b, a] : [a, b];
        rounds.push({ zavolt: z.ms, node: n.ms, ratio: z.ms / n.ms, series: [z.series, n.series] });
      }
      report.sizes.push({
        mounts: size, table: tableSize(), series: rounds[0].series,
        zavoltMs: median(rounds.map((r) => r.zavolt)), nodeMs: median(rounds.map((r) => r.node)),
        ratio: median(rounds.map((r) => r.ratio)),
      });
      await Promise.all([stop(ours.child), stop(theirs.child)]);
    }

    // A FUSE mount that stops answering, in a directory of its own, while
    // both exporters run (each scraped a few times before).
    const ours = await zavolt();
    const theirs = await nodeExporter();
    programs.push(ours.child, theirs.child);
    for (let i = 0; i < 3; i++) await Promise.all([scrape(ours.port), scrape(theirs.port)]);
    const hungDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-bench-hung-'));
    const hungMount = path.join(hungDir, 'mnt');
    fs.mkdirSync(hungMount);
    const fuse = spawn('python3', [path.join(root, 'test', 'helpers', 'fuse-hang.py'), '--lifetime',
      String(HUNG_LIFETIME_S), hungMount], { stdio: ['ignore', 'pipe', 'inherit'] });
    programs.push(fuse);
    await new Promise((resolve) => fuse.stdout.on('data', (chunk) => String(chunk).includes('ready') && resolve()));
    const times = { zavolt: [], node: [] };
    // zavolt's scrapes first, a quarter of a second apart; then
    // node_exporter's, whose first waits until the FUSE server ends.
    for (let i = 0; i < HUNG_SCRAPES; i++) {
      const z = await scrape(ours.port);
      times.zavolt.push(z.ms);
      const shown = z.text.includes(`device_error="timeout",fstype="fuse.zavolthang",mountpoint="${hungMount}"} 1`);
      if (shown && times.shownFrom === undefined) times.shownFrom = i + 1;
      times.shownLast = shown;
      await sleep(250);
    }
    for (let i = 0; i < HUNG_SCRAPES; i++) times.node.push((await scrape(theirs.port)).ms);
    report.hung = {
      timeoutMs: TIMEOUT_MS, scrapes: HUNG_SCRAPES, lifetimeS: HUNG_LIFETIME_S,
      zavolt: { firstMs: times.zavolt[0], maxMs: Math.max(...times.zavolt), medianMs: median(times.zavolt),
        threads: threadsOf(ours.child.pid), shownFrom: times.shownFrom ?? null, shownLast: times.shownLast },
      node: { firstMs: times.node[0], maxMs: Math.max(...times.node), medianMs: median(times.node),
        threads: threadsOf(theirs.child.pid) },
    };
    fuse.kill('SIGTERM');
    await sleep(200);
  } finally {
    for (const child of programs) await stop(child);
  }
  process.stdout.write(JSON.stringify(report));
}

function outside() {
  const run = spawnSync('unshare', ['--mount', '--pid', '--fork', '--mount-proc', '--propagation', 'private',
    process.execPath, __filename, INSIDE, ...process.argv.slice(2)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'],
    maxBuffer: 1 << 26 });
  if (run.status !== 0) {
    process.stderr.write(`bench/metrics.js: the namespace run failed (${run.status})\n`);
    process.exit(1);
  }
  const report = JSON.parse(run.stdout);
  const fmt = (ms) => ms.toFixed(1);
  const lines = [
    '| mounts (table) | zavolt scrape | node_exporter scrape | ratio (median of rounds) | goal ≤ 0.5 |',
    '|---|---|---|---|---|',
    ...report.sizes.map((s) => `| ${s.mounts} (${s.table}) | ${fmt(s.zavoltMs)} ms | ${fmt(s.nodeMs)} ms | ` +
      `${s.ratio.toFixed(2)} | ${s.ratio <= 0.5 ? 'met' : 'not met'} |`),
  ];
  const { hung } = report;
  lines.push('', `With a FUSE mount that stops answering (${hung.scrapes} scrapes from when it is mounted, zavolt --timeout ${hung.timeoutMs}):`, '',
    '| | first scrape | slowest | median | threads after |', '|---|---|---|---|---|',
    `| zavolt | ${fmt(hung.zavolt.firstMs)} ms | ${fmt(hung.zavolt.maxMs)} ms | ${fmt(hung.zavolt.medianMs)} ms | ` +
      `${hung.zavolt.threads} |`,
    `| node_exporter | ${fmt(hung.node.firstMs)} ms | ${fmt(hung.node.maxMs)} ms | ${fmt(hung.node.medianMs)} ms | ` +
      `${hung.node.threads} |`,
    '', `zavolt's slowest scrape: ${fmt(hung.zavolt.maxMs - hung.timeoutMs)} ms past its timeout; ` +
      `the hung mount as device_error 1 from scrape ${hung.zavolt.shownFrom} on` +
      `${hung.zavolt.shownLast ? '' : ' (not in the last!)'}; node_exporter's calls on the mount ` +
      `hang until the FUSE server ends (after ${hung.lifetimeS} s here).`);
  process.stdout.write(`${lines.join('\n')}\n`);
  if (jsonFile) fs.writeFileSync(jsonFile, `${JSON.stringify(report, null, 2)}\n`);
}

if (process.argv[2] === INSIDE) inside().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
else outside();
