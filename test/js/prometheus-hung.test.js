'use strict';
// zavolt --serve with a FUSE mount that never answers: every scrape within
// the timeout, the hung mount's device_error, every other volume there, and
// one stuck thread however many scrapes follow.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { needFuse, hangMount } = require('../helpers/fuse-hang');
const { addonPath, packageRoot } = require('../helpers/addon');
const { parseMetrics } = require('../helpers/prometheus');

const { TIMEOUT_MS, CHILD_LIMIT_MS, SERVER_LIFETIME_MS } = require('../helpers/hung-limits');

const SCRAPES = 50;
const SLOTS = 4; // the server's ZAVOLT_FS_THREADS

function threadsOf(pid) {
  return Number(/^Threads:\s+(\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

function serve(prefix, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(prefix[0], [...prefix.slice(1), process.execPath, path.join(packageRoot, 'bin', 'zavolt.js'),
      '--serve', '127.0.0.1:0', ...args], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath, ZAVOLT_FS_THREADS: String(SLOTS) } });
    let said = '';
    child.stderr.on('data', (chunk) => {
      said += chunk;
      const match = /on http:\/\/127\.0\.0\.1:(\d+)\//.exec(said);
      if (match) resolve({ child, port: Number(match[1]), said: () => said });
    });
    child.once('exit', (code) => reject(new Error(`zavolt --serve ended (${code}): ${said}`)));
  });
}

test('50 scrapes with a hung mount: each within the timeout, device_error 1, one stuck thread', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { lifetimeMs: SERVER_LIFETIME_MS });
  const server = await serve(hung.prefix, ['--timeout', String(TIMEOUT_MS)]);
  const exited = new Promise((resolve) => server.child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => server.child.kill('SIGKILL'));
  const url = `http://127.0.0.1:${server.port}/metrics`;
  const series = (mountPoint, fstype, device, error) =>
    `{device=${JSON.stringify(device)},${error ? `device_error="${error}",` : ''}fstype=${JSON.stringify(fstype)},` +
    `mountpoint=${JSON.stringify(mountPoint)}}`;
  const hungSeries = series(hung.dir, hung.fstype, hung.source, 'timeout');
  const before = threadsOf(server.child.pid);
  // Scrapes at the same time share one measurement: one call on the mount.
  const from = performance.now();
  const together = await Promise.all(Array.from({ length: 5 }, () => fetch(url).then((r) => r.text())));
  assert.ok(performance.now() - from < TIMEOUT_MS + 1000);
  for (const text of together) assert.equal(parseMetrics(text).get(`node_filesystem_device_error${hungSeries}`), 1);
  let others = null;
  const threads = [];
  for (let i = 0; i < SCRAPES; i++) {
    const from = performance.now();
    const response = await fetch(url);
    const text = await response.text();
    const ms = performance.now() - from;
    assert.equal(response.status, 200);
    assert.ok(ms < TIMEOUT_MS + 1000, `scrape ${i} took ${Math.round(ms)} ms`);
    const samples = parseMetrics(text);
    assert.equal(samples.get(`node_filesystem_device_error${hungSeries}`), 1, `scrape ${i}`);
    assert.equal(samples.get(`zavolt_filesystem_timed_out${series(hung.dir, hung.fstype, hung.source)}`), 1);
    // Its last figures are not passed off as current ones.
    assert.ok(![...samples.keys()].some((key) => key.startsWith('node_filesystem_size_bytes') && key.includes(hung.dir)));
    // Every other volume, measured.
    const healthy = [...samples].filter(([key, value]) => key.startsWith('node_filesystem_device_error{') && value === 0)
      .map(([key]) => key.replace('node_filesystem_device_error', '')).sort();
    if (others === null) others = healthy;
    assert.deepEqual(healthy, others, `scrape ${i}`);
    for (const labels of healthy) assert.ok(samples.has(`node_filesystem_size_bytes${labels}`), labels);
    threads.push(threadsOf(server.child.pid));
  }
  assert.ok(others.some((labels) => labels.includes('mountpoint="/"')), others.join('\n'));
  // The first measurement's call on the hung mount is still stuck; no later
  // one reached the mount.
  const reachedServer = hung.requests().filter(({ op }) => op !== 'INIT' && op !== 'LOOKUP');
  assert.equal(reachedServer.length, 1, JSON.stringify(hung.requests()));
  // However many scrapes: at most the filesystem slots (and the watch's
  // thread) beyond the threads the server had before its first scrape.
  assert.ok(Math.max(...threads) <= before + SLOTS + 1, `${before} before, then per scrape: ${threads.join(' ')}`);

  // SIGTERM: the port closes at once; the process ends once the kernel lets
  // its stuck thread go (here, when the FUSE server ends).
  server.child.kill('SIGTERM');
  const until = Date.now() + 1000;
  let closed = false;
  while (!closed && Date.now() < until) {
    closed = await fetch(url).then(() => false, () => true);
    if (!closed) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.ok(closed, 'still serving 1 s after SIGTERM');
  await hung.abort();
  assert.deepEqual(await exited, { code: 0, signal: null });
});

test('zavolt --metrics with a hung mount: printed without waiting for it, the mount as device_error 1', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { lifetimeMs: SERVER_LIFETIME_MS });
  const { spawnSync } = require('node:child_process');
  const from = performance.now();
  const run = spawnSync(hung.prefix[0], [...hung.prefix.slice(1), process.execPath, path.join(packageRoot, 'bin', 'zavolt.js'),
    '--metrics', '--timeout', String(TIMEOUT_MS)], { encoding: 'utf8', env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath },
    timeout: CHILD_LIMIT_MS });
  const ms = performance.now() - from;
  assert.equal(run.status, 0, run.stderr);
  // Done long before the FUSE server would let a stuck call go, however
  // slowly its two processes start.
  assert.ok(ms < CHILD_LIMIT_MS, `took ${Math.round(ms)} ms`);
  const samples = parseMetrics(run.stdout);
  const labels = `{device="${hung.source}",device_error="timeout",fstype="${hung.fstype}",mountpoint="${hung.dir}"}`;
  assert.equal(samples.get(`node_filesystem_device_error${labels}`), 1, run.stdout);
  // The other volumes measured: the root's among them.
  assert.ok([...samples.keys()].some((key) => key.startsWith('node_filesystem_size_bytes{') &&
    key.endsWith(',mountpoint="/"}')), run.stdout);
});

test('a hung mount of another namespace (--task): each listing within the timeout, one call on the mount', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { lifetimeMs: SERVER_LIFETIME_MS });
  const { zavolt } = require('../helpers/addon');
  for (let i = 0; i < 5; i++) {
    const from = performance.now();
    const volumes = await zavolt.listVolumes({ pid: hung.pid, timeoutMs: TIMEOUT_MS });
    assert.ok(performance.now() - from < TIMEOUT_MS + 1000, `listing ${i}`);
    const volume = volumes.find((v) => v.mountPoint === hung.dir);
    assert.equal(volume.error.code, 'ETIMEDOUT', `listing ${i}`);
    assert.equal(volume.size, null);
    assert.ok(volumes.some((v) => v.mountPoint === '/' && v.size > 0));
  }
  const reachedServer = hung.requests().filter(({ op }) => op !== 'INIT' && op !== 'LOOKUP');
  assert.equal(reachedServer.length, 1, JSON.stringify(hung.requests()));
});
