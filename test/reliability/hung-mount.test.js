'use strict';
// Shows what the add-on itself does with calls hung on a FUSE mount that
// never answers (no timeout gate in front of it): 1, pool-size - 1 and
// pool-size calls hung, process.exit() and SIGKILL with calls hung; and that
// the hung calls reject with the system's text once the filesystem is
// aborted.
// The add-on applies no time limit of its own: a hung call holds its pool
// thread until the filesystem answers or is aborted.
// Short form for CI (pool of 4); `--long` also runs a pool of 64.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { run } = require('../helpers/system');
const { addonPath, packageRoot } = require('../helpers/addon');
const { needFuse, hangMount } = require('../helpers/fuse-hang');
const { long, figure } = require('./support');

const child = path.join(__dirname, 'children', 'hung-mount.js');
// Generous: a probe on a free pool thread answers in milliseconds.
const PROBE_WAIT_MS = 2000;
// How long the hung calls are held before the filesystem is aborted: well
// past the timeoutMs of 100 they carry.
const HOLD_MS = 1500;
const SETTLE_WAIT_MS = 10000;
const SERVER_LIFETIME_MS = 60000;
const pools = long ? [4, 64] : [4];

// The add-on words a failed call "<call> failed for '<path>': <strerror>
// (<errno>)"; the system's wording of the two errors an aborted connection
// gives comes from Python. Calls in flight get ECONNABORTED, later ones
// ENOTCONN.
function systemText(dir) {
  const script =
    'import errno, json, os; print(json.dumps([[os.strerror(e), e] for e in (errno.ECONNABORTED, errno.ENOTCONN)]))';
  const texts = JSON.parse(run('python3', ['-c', script])).map(([text, n]) => `${text} \\(${n}\\)`);
  return new RegExp(`^(\\w+) failed for '${dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}': (${texts.join('|')})$`);
}

// Starts the child inside the server's mount namespace and collects its
// JSON lines; `until(predicate, ms)` waits for an event.
function start(t, hung, count, pool, mode) {
  const [command, ...prefix] = hung.prefix;
  const proc = spawn(command, [...prefix, process.execPath, child, hung.dir, String(count), mode], {
    env: {
      ...process.env,
      ZAVOLT_PACKAGE: packageRoot,
      ZAVOLT_ADDON_PATH: addonPath,
      UV_THREADPOOL_SIZE: String(pool),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const events = [];
  const waiters = [];
  let stderr = '';
  proc.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    events.push({ ...JSON.parse(line), at: Date.now() });
    for (const w of [...waiters]) w();
  });
  const exited = new Promise((resolve) =>
    proc.once('exit', (code, signal) => resolve({ code, signal, at: Date.now() })),
  );
  // The server's end releases a stuck child; then it can be killed.
  t.after(async () => {
    await hung.abort();
    proc.kill('SIGKILL');
    await exited;
  });
  const until = (predicate, ms) =>
    new Promise((resolve) => {
      const check = () => {
        const found = events.filter(predicate);
        if (found.length) {
          waiters.splice(waiters.indexOf(check), 1);
          clearTimeout(timer);
          resolve(found[0]);
        }
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        resolve(null);
      }, ms);
      waiters.push(check);
      check();
    });
  return { events, until, exited, stderr: () => stderr, kill: (signal) => proc.kill(signal) };
}

const is = (name) => (e) => e.event === name;

// The call a hung request waits in: open (the server answers nothing past
// the mount point itself) or fstatvfs (it answers all but statfs).
const HANG_POINTS = { open: [], fstatvfs: ['getattr', 'lookup', 'opendir', 'releasedir'] };
const cases = pools.flatMap((pool) => [
  ...[1, pool - 1, pool].map((count) => ({ pool, count, point: 'open' })),
  { pool, count: 1, point: 'fstatvfs' },
]);

for (const { pool, count, point } of cases) {
  test(
    `pool of ${pool}, ${count} calls hung in ${point}: ${count < pool ? 'other requests still answer' : 'every other request waits'}` +
      ", and the hung calls reject with the system's text once the filesystem is aborted",
    async (t) => {
      if (!needFuse(t)) return;
      const hung = await hangMount(t, { answer: HANG_POINTS[point], lifetimeMs: SERVER_LIFETIME_MS });
      const c = start(t, hung, count, pool, 'stay');
      const queued = await c.until(is('queued'), SETTLE_WAIT_MS);
      assert.ok(queued, `child did not start: ${c.stderr()}`);
      const probe = await c.until(is('probe-resolved'), PROBE_WAIT_MS);
      const fsProbe = await c.until(is('fs-probe-resolved'), probe ? PROBE_WAIT_MS : 0);
      const sentAt = queued.at - queued.ms;
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, sentAt + HOLD_MS - Date.now())));
      const settledEarly = c.events.filter((e) => e.event.startsWith('hung-'));
      const abortedAt = Date.now();
      await hung.abort();
      const rejected = [];
      for (let i = 0; i < count; i++)
        rejected.push(await c.until((e) => e.event === 'hung-rejected' && e.i === i, SETTLE_WAIT_MS));
      const probeAfter = probe || (await c.until(is('probe-resolved'), SETTLE_WAIT_MS));
      const exit = await c.exited;
      const messages = [...new Set(rejected.map((e) => e && e.message.replace(hung.dir, 'DIR')))];
      figure(
        t,
        `hung mount, pool ${pool}, ${count} hung in ${point} (timeoutMs 100): ` +
          (probe
            ? `a request to / answered in ${probe.waitedMs} ms`
            : `no request to / answered in ${PROBE_WAIT_MS} ms`) +
          (fsProbe ? `, an fs.promises.stat in ${fsProbe.waitedMs} ms` : ', nor any fs.promises.stat') +
          `; hung calls still pending ${abortedAt - sentAt} ms after they were sent; after the abort ` +
          `${rejected.filter(Boolean).length} of ${count} rejected within ` +
          `${Math.max(...rejected.map((e) => (e ? e.at - abortedAt : Infinity)))} ms with ${JSON.stringify(messages)}` +
          (probe
            ? ''
            : `, the waiting request answered ${probeAfter ? `${probeAfter.at - abortedAt} ms` : 'never'} after the abort`) +
          `; child exit ${exit.code}`,
      );
      assert.deepEqual(settledEarly, [], 'a hung call settled before the filesystem was aborted');
      if (count < pool) {
        assert.ok(probe, `with ${count} of ${pool} threads hung, a request to / did not answer`);
        assert.ok(fsProbe, `with ${count} of ${pool} threads hung, fs.promises.stat did not answer`);
      } else {
        assert.equal(probe, null, 'a request to / answered while every pool thread was hung');
        assert.equal(fsProbe, null, 'fs.promises.stat answered while every pool thread was hung');
      }
      for (const e of rejected) {
        assert.ok(e, `a hung call did not settle after the abort: ${JSON.stringify(c.events)}`);
        assert.equal(e.type, 'Error');
        assert.match(e.message, systemText(hung.dir));
        assert.equal(e.message.split(' ')[0], point);
      }
      assert.ok(probeAfter, 'the request to / never answered');
      assert.deepEqual([exit.code, exit.signal, c.stderr()], [0, null, '']);
    },
  );
}

for (const pool of pools) {
  for (const count of [1, pool]) {
    test(
      `pool of ${pool}, ${count} calls hung: process.exit() runs its handlers but the process ends only when ` +
        'the filesystem is aborted',
      async (t) => {
        if (!needFuse(t)) return;
        const hung = await hangMount(t, { lifetimeMs: SERVER_LIFETIME_MS });
        const c = start(t, hung, count, pool, 'exit');
        const handlers = await c.until(is('exit-handlers-ran'), SETTLE_WAIT_MS);
        assert.ok(handlers, `process.exit() did not run: ${c.stderr()}`);
        const early = await Promise.race([
          c.exited,
          new Promise((resolve) => setTimeout(resolve, PROBE_WAIT_MS, null)),
        ]);
        const abortedAt = Date.now();
        await hung.abort();
        const exit = await Promise.race([
          c.exited,
          new Promise((resolve) => setTimeout(resolve, SETTLE_WAIT_MS, null)),
        ]);
        figure(
          t,
          `hung mount, pool ${pool}, ${count} hung, process.exit(0): exit handlers ran at once; ` +
            (early
              ? `process ended ${early.at - handlers.at} ms later`
              : `process still there ${PROBE_WAIT_MS} ms later`) +
            (early
              ? ''
              : `; ended ${exit ? `${exit.at - abortedAt} ms after the abort with code ${exit.code}` : 'not even after the abort'}`),
        );
        assert.equal(early, null, 'the process ended while pool threads were hung');
        assert.ok(exit, 'the process did not end after the abort');
        assert.deepEqual([exit.code, exit.signal, c.stderr()], [0, null, '']);
      },
    );
  }
  test(`pool of ${pool}, ${pool} calls hung: SIGKILL does not end the process before the filesystem is aborted`, async (t) => {
    if (!needFuse(t)) return;
    const hung = await hangMount(t, { lifetimeMs: SERVER_LIFETIME_MS });
    const c = start(t, hung, pool, pool, 'stay');
    assert.ok(await c.until(is('queued'), SETTLE_WAIT_MS), `child did not start: ${c.stderr()}`);
    const killedAt = Date.now();
    c.kill('SIGKILL');
    const early = await Promise.race([c.exited, new Promise((resolve) => setTimeout(resolve, PROBE_WAIT_MS, null))]);
    const abortedAt = Date.now();
    await hung.abort();
    const exit = await Promise.race([c.exited, new Promise((resolve) => setTimeout(resolve, SETTLE_WAIT_MS, null))]);
    figure(
      t,
      `hung mount, pool ${pool}, ${pool} hung, SIGKILL: ` +
        (early ? `process ended ${early.at - killedAt} ms later` : `process still there ${PROBE_WAIT_MS} ms later`) +
        (early
          ? ''
          : `; ended ${exit ? `${exit.at - abortedAt} ms after the abort (${exit.signal})` : 'not even after the abort'}`),
    );
    assert.equal(early, null, 'the process ended while its pool threads were blocked');
    assert.ok(exit, 'the process did not end after the abort');
    assert.equal(exit.signal, 'SIGKILL');
  });
}
