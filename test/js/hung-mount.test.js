'use strict';
// Timeouts against FUSE filesystems that never answer. Each scenario runs in
// a child inside the server's mount namespace, under a hard timeout; the
// child ends the server by its PID and must then exit 0 by itself.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runScript } = require('../helpers/system');
const { needFuse, hangMount } = require('../helpers/fuse-hang');

const { TIMEOUT_MS, AT_ONCE_MS, CHILD_LIMIT_MS, SERVER_LIFETIME_MS } = require('../helpers/hung-limits');

const fixture = path.join(__dirname, '..', 'fixtures', 'hung-mount.js');

function assertTimedOut(outcome, mountPoint, pattern) {
  assert.ok(outcome.error, `expected a rejection, got ${JSON.stringify(outcome.value)}`);
  assert.equal(outcome.error.code, 'ETIMEDOUT', outcome.error.message);
  assert.equal(outcome.error.errno, -110);
  assert.equal(outcome.error.path, mountPoint);
  // The table entry of the mount that did not answer.
  assert.equal(outcome.error.mount.mountPoint, mountPoint);
  assert.equal(outcome.error.mount.fstype, 'fuse.zavolthang');
  assert.ok(outcome.error.message.includes(mountPoint), outcome.error.message);
  if (pattern) assert.match(outcome.error.message, pattern);
}

function assertMeasured(outcome, mountPoint) {
  assert.ok(outcome.value, `expected a record, got ${JSON.stringify(outcome.error)}`);
  assert.equal(outcome.value.mountPoint, mountPoint);
  assert.equal(typeof outcome.value.size, 'number');
}

// One hung mount, asked about its mount point or about a path below it.
function checkSingle(report, [dir]) {
  assertTimedOut(report.first, dir, new RegExp(`within ${TIMEOUT_MS} ms`));
  assert.ok(report.first.ms >= TIMEOUT_MS - 20, `rejected after ${report.first.ms} ms, before its limit`);
  assertMeasured(report.other, '/');
  assert.ok(report.other.at < report.first.at, 'the call on another mount completed while the first hung');

  assertTimedOut(report.second, dir, /earlier call .* has not returned/);
  assert.ok(report.second.ms < AT_ONCE_MS, `the next call on the mount took ${report.second.ms} ms`);
  assertMeasured(report.otherAfter, '/');

  assert.ok(report.retried.error, 'the aborted mount fails');
  assert.equal(report.retried.error.code, 'ENOTCONN', report.retried.error.message);
  assert.deepEqual(report.mountedAtEnd, []);
}

const scenarios = [
  {
    name: 'statfs never answers: the first call times out, the next is refused at once, other mounts answer',
    answer: ['getattr', 'lookup', 'opendir', 'releasedir'],
    scenario: 'mountPoint',
    check: checkSingle,
  },
  {
    name: 'realpath never answers below the mount: the same rules hold',
    answer: [],
    scenario: 'below',
    check: checkSingle,
  },
  {
    name: 'more hung mounts than the package has threads: all time out, the libuv pool stays free, / answers, a hung mount is refused',
    mounts: 5,
    // The add-on's gate as it is in one process: with the reader (the
    // default) the hung calls hold the reader's slots, never this process's.
    env: { UV_THREADPOOL_SIZE: '4', ZAVOLT_FS_THREADS: '3', ZAVOLT_READER: '0' },
    scenario: 'pool',
    check(report, dirs) {
      report.calls.forEach((outcome, i) => assertTimedOut(outcome, dirs[i]));
      const firstRejection = Math.min(...report.calls.map((outcome) => outcome.at));
      assert.ok(report.readWhileHung.at < firstRejection, 'readFile completed while the calls hung');
      assert.ok(report.readAfter.ms < AT_ONCE_MS, `readFile took ${report.readAfter.ms} ms with calls stuck`);
      // The stuck calls gave their slots back: a healthy mount answers at once.
      assertMeasured(report.root, '/');
      assert.ok(report.root.ms < AT_ONCE_MS, `/ took ${report.root.ms} ms`);
      // The first dir's call was running when it was given up: its mount is
      // refused without a new thread.
      assertTimedOut(report.refused, dirs[0], /earlier call .* has not returned/);
      assert.ok(report.refused.ms < AT_ONCE_MS, `the refusal took ${report.refused.ms} ms`);
      assert.deepEqual(report.mountedAtEnd, []);
    },
  },
  ...['1', '8'].map((threads) => ({
    name: `eight hung mounts and one listVolumes(), ZAVOLT_FS_THREADS=${threads}: later calls on / answer`,
    mounts: 8,
    // The add-on's threads in one process: with the reader (the default)
    // the stuck threads are the reader's.
    env: { ZAVOLT_FS_THREADS: threads, ZAVOLT_READER: '0' },
    scenario: 'listThenRoot',
    check(report) {
      assert.equal(report.timedOut, 8, 'every hung mount listed with its timeout');
      // One stuck thread per hung mount at most (each had one call), beside
      // the thread that serves and the one that keeps its time; they end
      // once their calls return.
      const { before, hung, after } = report.threads;
      assert.ok(hung - before <= 8 + 2, `${hung - before} threads more while 8 mounts hang`);
      assert.ok(after <= hung - (threads === '1' ? 1 : 8), `threads: ${JSON.stringify(report.threads)}`);
      for (const outcome of [...report.roots, ...report.rootsBeside]) {
        assertMeasured(outcome, '/');
        assert.ok(outcome.ms < AT_ONCE_MS, `/ took ${outcome.ms} ms`);
      }
      assert.deepEqual(report.mountedAtEnd, []);
    },
  })),
  {
    name: 'an aborted signal rejects with AbortError and leaves the mount refused while its call hangs',
    answer: ['getattr', 'lookup', 'opendir', 'releasedir'],
    scenario: 'abort',
    check(report, [dir]) {
      const { error } = report.aborted;
      assert.ok(error, 'the call rejected');
      assert.equal(error.name, 'AbortError');
      assert.equal(error.code, 'ABORT_ERR');
      assert.equal(error.causeName, 'TimeoutError', 'the cause is the signal\'s reason');
      assertTimedOut(report.next, dir, /earlier call .* has not returned/);
      assert.ok(report.next.ms < AT_ONCE_MS, `the next call on the mount took ${report.next.ms} ms`);
      assert.deepEqual(report.mountedAtEnd, []);
    },
  },
  {
    name: 'listVolumes finishes, the hung volume listed with its error',
    answer: ['getattr', 'lookup', 'opendir', 'releasedir'],
    scenario: 'list',
    check(report, [dir]) {
      assert.ok(report.list.value, JSON.stringify(report.list.error));
      const hung = report.list.value.find((volume) => volume.mountPoint === dir);
      assert.ok(hung, `${dir} listed`);
      assert.equal(hung.size, null);
      assertTimedOut({ error: hung.error }, dir);
      const root = report.list.value.find((volume) => volume.mountPoint === '/');
      assert.equal(root.error, undefined);
      assert.equal(typeof root.size, 'number');
      assert.deepEqual(report.mountedAtEnd, []);
    },
  },
  {
    name: 'a listing after one that timed out: the hung volume refused at once, the others measured',
    answer: ['getattr', 'lookup', 'opendir', 'releasedir'],
    // In this process, not the reader's: the refusal is this process's gate's.
    env: { ZAVOLT_READER: '0' },
    scenario: 'listTwice',
    check(report, [dir]) {
      for (const list of [report.first, report.again]) assert.ok(list.value, JSON.stringify(list.error));
      assertTimedOut({ error: report.first.value.find((v) => v.mountPoint === dir).error }, dir);
      assertTimedOut({ error: report.again.value.find((v) => v.mountPoint === dir).error }, dir, /earlier call .* has not returned/);
      assert.ok(report.again.ms < AT_ONCE_MS, `the second listing took ${report.again.ms} ms`);
      const root = report.again.value.find((volume) => volume.mountPoint === '/');
      assert.equal(root.error, undefined);
      assert.equal(typeof root.size, 'number');
      assert.deepEqual(report.mountedAtEnd, []);
    },
  },
];

for (const { name, answer = [], mounts = 1, env = {}, scenario, check } of scenarios) {
  test(`hung FUSE mount: ${name}`, async (t) => {
    if (!needFuse(t)) return;
    const hung = await hangMount(t, { answer, mounts, lifetimeMs: SERVER_LIFETIME_MS });
    const result = runScript(fixture, [scenario, String(hung.pid), ...hung.dirs], {
      prefix: hung.prefix,
      env: { HUNG_TIMEOUT_MS: String(TIMEOUT_MS), ...env },
      timeout: CHILD_LIMIT_MS,
    });
    assert.equal(result.status, 0, `child exited with ${result.status} (${result.signal}): ${result.stderr}`);
    const report = JSON.parse(result.stdout);
    if (process.env.ZAVOLT_SHOW_REPORT) console.log(JSON.stringify(report, null, 1));
    check(report, hung.dirs);
    const hostTable = fs.readFileSync('/proc/self/mountinfo', 'utf8');
    for (const dir of hung.dirs) assert.ok(!hostTable.includes(` ${dir} `), `${dir} never mounted here`);
  });
}
