'use strict';
// ThreadSanitizer stress run (`npm run test:tsan`, after building build-tsan/):
// node with the TSan runtime preloaded loads the TSan build of the add-on and
// drives it (getVolumeMetadata on libuv's pool, and the package's calls on
// the add-on's own threads) from the main thread and two Workers at once, with tracing on
// while every environment keeps changing the prefix, and device lookups on a
// filesystem image. A deliberately racy add-on (tsan_canary.cc) runs in the
// same process under the same suppressions: it must be reported, which shows
// they do not hide races on the paths our code takes. Fails on any report
// that has a frame of ours, or when the canary goes unreported. A report with
// no frame of ours is node's own (our functions are instrumented and always
// appear in the stacks of code they run): it is printed, not failed on, and
// wants a narrow entry in tsan.supp.
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const build = path.join(root, 'build-tsan', 'Release');
const ROUNDS = Number(process.env.ZAVOLT_TSAN_ROUNDS || 100);
const BATCH = 12;

function workload() {
  const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
  const z = require(process.env.ZAVOLT_PACKAGE);
  const { device, name } = isMainThread ? { device: process.argv[3], name: 'main' } : workerData;
  const options = [
    { mountPoint: '/' },
    { mountPoint: '/proc', fstype: 'zfs' },
    { mountPoint: '/', fstype: 'btrfs' },
    { mountPoint: '/no/such' },
    { mountPoint: os.tmpdir(), device },
    { mountPoint: '/', device: '/dev/null' },
  ];
  async function run() {
    let requests = 0;
    for (let round = 0; round < ROUNDS; round++) {
      z.setDebugLogging(true);
      const calls = [];
      for (let i = 0; i < BATCH; i++) {
        calls.push(z.getVolumeMetadata(options[(round + i) % options.length]).catch(() => null));
        // The package's own threads, gate and mount table, shared by every
        // environment; a timeout of 1 ms gives some calls up while they run.
        calls.push(z.getVolumeInfo(options[(round + i) % options.length].mountPoint,
          { timeoutMs: i % 4 === 0 ? 1 : 5000 }).catch(() => null));
        if (i === 0) calls.push(z.listVolumes({ includeSystem: true }).catch(() => null));
        // Prefix changes land while pool threads of every environment trace.
        if (i % 3 === 0) z.setDebugPrefix(`${name}-${round}-${'x'.repeat((round * 37 + i * 11) % 300)}`);
      }
      await Promise.all(calls);
      requests += calls.length;
    }
    return requests;
  }
  if (!isMainThread) {
    run().then((n) => parentPort.postMessage(n));
    return;
  }
  const workers = [1, 2].map((i) => new Worker(__filename, { argv: ['--child'], workerData: { device, name: `w${i}` } }));
  const fromWorkers = workers.map((w) => new Promise((resolve, reject) => {
    w.once('message', resolve);
    w.once('error', reject);
  }));
  require(process.argv[4]).race();
  Promise.all([run(), ...fromWorkers]).then((counts) => {
    console.log(counts.reduce((a, b) => a + b, 0));
  });
}

// Splits TSan's log into reports and sorts them by whose code they are in.
function classify(logDir) {
  const reports = fs.readdirSync(logDir)
    .flatMap((f) => fs.readFileSync(path.join(logDir, f), 'utf8').split(/^={18}$/m))
    .filter((r) => r.includes('WARNING: ThreadSanitizer'));
  const kinds = { canary: [], zavolt: [], other: [] };
  for (const report of reports) {
    if (report.includes('tsan_canary')) kinds.canary.push(report);
    else if (report.includes('zavolt.node') || report.includes(`${root}/src/`)) kinds.zavolt.push(report);
    else kinds.other.push(report);
  }
  return kinds;
}

function tsanRuntime() {
  return execFileSync(process.env.CXX || 'g++', ['-print-file-name=libtsan.so'], { encoding: 'utf8' }).trim();
}

// TSan needs a memory layout that high ASLR entropy can break; then the run
// goes through setarch -R, which turns address randomisation off for it.
function launcher(env) {
  const probe = spawnSync(process.execPath, ['-e', '0'], { env, encoding: 'utf8' });
  if (probe.status === 0) return [];
  if (!/ThreadSanitizer/.test(probe.stderr)) throw new Error(`node does not start under TSan: ${probe.stderr}`);
  return ['setarch', os.arch() === 'x64' ? 'x86_64' : os.arch(), '-R'];
}

function makeDevice(dir) {
  const image = path.join(dir, 'fs.img');
  fs.writeFileSync(image, '');
  fs.truncateSync(image, 8 * 1024 * 1024);
  try {
    execFileSync('mkfs.ext4', ['-q', '-F', image], { stdio: 'ignore', env: { ...process.env, PATH: `${process.env.PATH}:/usr/sbin:/sbin` } });
  } catch {
    // Without mkfs the lookups probe an empty image, which still goes through libblkid.
  }
  return image;
}

function main() {
  const addon = path.join(build, 'zavolt.node');
  const canary = path.join(build, 'zavolt_tsan_canary.node');
  for (const file of [addon, canary]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: build it with cmake-js compile --out build-tsan --CDZAVOLT_TSAN=ON`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-tsan-'));
  try {
    const logDir = path.join(dir, 'log');
    fs.mkdirSync(logDir);
    const env = {
      ...process.env,
      LD_PRELOAD: tsanRuntime(),
      TSAN_OPTIONS: [
        `suppressions=${path.join(__dirname, 'tsan.supp')}`,
        `log_path=${path.join(logDir, 'tsan')}`,
        'exitcode=0', // the reports are counted below; the status tells only of crashes
        'history_size=4',
      ].join(':'),
      ZAVOLT_ADDON_PATH: addon,
      ZAVOLT_PACKAGE: root,
      ZAVOLT_TSAN_ROUNDS: String(ROUNDS),
    };
    const prefix = launcher(env);
    const stderrFd = fs.openSync(path.join(dir, 'stderr'), 'w'); // the trace, unread
    const started = Date.now();
    const argv = [__filename, '--child', makeDevice(dir), canary];
    const child = spawnSync(prefix[0] || process.execPath, [...prefix.slice(1), ...(prefix.length ? [process.execPath] : []), ...argv], {
      env, encoding: 'utf8', stdio: ['ignore', 'pipe', stderrFd], timeout: 600000,
    });
    fs.closeSync(stderrFd);
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    if (child.error) throw child.error;
    const requests = Number(child.stdout.trim());
    const kinds = classify(logDir);
    console.log(`tsan: ${requests} requests in 3 environments with tracing and prefix changes, ${seconds} s` +
      `${prefix.length ? ' (ASLR off)' : ''}; reports: canary ${kinds.canary.length} (must be > 0), ` +
      `zavolt ${kinds.zavolt.length}, other ${kinds.other.length}`);
    const failures = [];
    if (child.status !== 0 || child.signal) failures.push(`the run ended with status ${child.status}, signal ${child.signal}: ${fs.readFileSync(path.join(dir, 'stderr'), 'utf8').slice(-2000)}`);
    // Per round and environment: BATCH getVolumeMetadata, BATCH getVolumeInfo, one listVolumes.
    const expected = 3 * ROUNDS * (2 * BATCH + 1);
    if (requests !== expected) failures.push(`expected ${expected} requests, the run reported ${child.stdout}`);
    if (kinds.canary.length === 0) failures.push('the canary race was not reported: TSan is not working or the suppressions hide it');
    for (const report of kinds.zavolt) failures.push(report);
    if (kinds.other.length) console.error(`node's own, not failed on:\n${kinds.other.join('\n')}`);
    if (failures.length) {
      console.error(failures.join('\n'));
      process.exitCode = 1;
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--child') workload();
else main();
