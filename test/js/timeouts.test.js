'use strict';
// The gate on fake tasks: deferred promises that settle when a case says so,
// under mocked timers, so every case is exact and instant.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { getEventListeners } = require('node:events');
const { createGate, poolSlots } = require('../../lib/timeouts');

// Lets settled promises run their handlers (setImmediate is not mocked).
const flush = () => new Promise((resolve) => setImmediate(resolve));

// One case's world: a gate, fake tasks, and every outcome recorded.
function harness(t, slots) {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  t.after(() => {
    process.off('unhandledRejection', onUnhandled);
  });
  const gate = createGate({ slots });
  const started = [];

  // Calls gate.run with a fresh deferred task; the returned handle settles it
  // and tells how the caller's promise ended.
  function call(name, mountPoint, options = {}) {
    const handle = { name, started: false, outcome: null };
    const task = () => {
      handle.started = true;
      started.push(name);
      return new Promise((resolve, reject) => {
        handle.resolve = resolve;
        handle.reject = reject;
      });
    };
    handle.promise = gate.run(mountPoint, options, task).then(
      (value) => {
        handle.outcome = { value };
      },
      (error) => {
        handle.outcome = { error };
      },
    );
    return handle;
  }

  async function tick(ms) {
    t.mock.timers.tick(ms);
    await flush();
  }

  async function done() {
    await flush();
    assert.deepEqual(unhandled, [], 'no unhandled rejections');
  }

  return { gate, call, tick, flush, started, done };
}

function assertTimeout(handle, mountPoint, pattern) {
  assert.ok(handle.outcome && handle.outcome.error, `${handle.name} rejected`);
  const { error } = handle.outcome;
  assert.equal(error.code, 'ETIMEDOUT');
  assert.equal(error.errno, -110);
  assert.equal(error.path, mountPoint);
  assert.match(error.message, pattern);
}

function assertAborted(handle, reason) {
  assert.ok(handle.outcome && handle.outcome.error, `${handle.name} rejected`);
  const { error } = handle.outcome;
  assert.ok(error instanceof Error);
  assert.equal(error.name, 'AbortError');
  assert.equal(error.code, 'ABORT_ERR');
  assert.equal(error.cause, reason);
}

const cases = [
  {
    name: 'runs at most `slots` tasks at once, the rest first come first served',
    slots: 2,
    async run({ call, flush, started }) {
      const [a, b, c, d] = ['a', 'b', 'c', 'd'].map((n) => call(n, `/mnt/${n}`, { timeoutMs: 1000 }));
      assert.deepEqual(started, ['a', 'b']);
      b.resolve('B');
      await flush();
      assert.deepEqual(b.outcome, { value: 'B' });
      assert.deepEqual(started, ['a', 'b', 'c']);
      a.resolve('A');
      await flush();
      assert.deepEqual(started, ['a', 'b', 'c', 'd']);
      const failure = new Error('EIO');
      c.reject(failure);
      d.resolve('D');
      await flush();
      assert.equal(c.outcome.error, failure, 'a task failure reaches the caller unchanged');
      assert.deepEqual(d.outcome, { value: 'D' });
    },
  },
  {
    name: 'several calls on one healthy mount share the slots',
    slots: 2,
    async run({ call, flush, started }) {
      const calls = [1, 2, 3].map((n) => call(n, '/mnt/a', { timeoutMs: 1000 }));
      assert.deepEqual(started, [1, 2]);
      calls[0].resolve(1);
      await flush();
      assert.deepEqual(started, [1, 2, 3]);
    },
  },
  {
    name: 'a task that throws at once rejects its call and frees its slot',
    slots: 1,
    async run({ gate, call, flush, started }) {
      const failure = new Error('sync');
      await assert.rejects(
        gate.run('/mnt/a', {}, () => {
          throw failure;
        }),
        (error) => error === failure,
      );
      call('b', '/mnt/b');
      await flush();
      assert.deepEqual(started, ['b']);
    },
  },
  {
    name: 'timeout while running: rejects, keeps the slot, refuses the mount until the task settles',
    slots: 2,
    async run({ call, tick, flush, started }) {
      const hung = call('hung', '/mnt/dead', { timeoutMs: 500 });
      const other = call('other', '/mnt/ok', { timeoutMs: 500 });
      await tick(499);
      assert.equal(hung.outcome, null);
      other.resolve('fine');
      await flush();
      await tick(1);
      assertTimeout(hung, '/mnt/dead', /'\/mnt\/dead'.*500 ms/);
      assert.deepEqual(other.outcome, { value: 'fine' });

      const again = call('again', '/mnt/dead', { timeoutMs: 500 });
      await flush();
      assertTimeout(again, '/mnt/dead', /earlier call on '\/mnt\/dead' has not returned/);
      assert.equal(again.started, false);

      // One slot is free, the other still held by the abandoned task.
      const x = call('x', '/mnt/x');
      const y = call('y', '/mnt/y');
      assert.deepEqual(started, ['hung', 'other', 'x']);
      hung.reject(new Error('late failure, dropped'));
      await flush();
      assert.deepEqual(started, ['hung', 'other', 'x', 'y'], 'the slot is freed when the task settles');
      assertTimeout(hung, '/mnt/dead', /500 ms/);

      const retried = call('retried', '/mnt/dead', { timeoutMs: 500 });
      x.resolve();
      await flush();
      assert.equal(retried.started, true, 'the mount is tried again once its task returned');
      retried.resolve('back');
      await flush();
      assert.deepEqual(retried.outcome, { value: 'back' });
    },
  },
  {
    name: 'a late success of an abandoned task is dropped',
    slots: 1,
    async run({ call, tick, flush }) {
      const slow = call('slow', '/mnt/slow', { timeoutMs: 100 });
      await tick(100);
      slow.resolve('too late');
      await flush();
      assertTimeout(slow, '/mnt/slow', /100 ms/);
    },
  },
  {
    name: 'abandoned tasks holding every slot: a new call with a timeout is refused at once, without one it waits',
    slots: 2,
    async run({ call, tick, flush, started }) {
      const a1 = call('a1', '/mnt/a', { timeoutMs: 100 });
      const a2 = call('a2', '/mnt/a', { timeoutMs: 100 });
      await tick(100);
      assertTimeout(a1, '/mnt/a', /100 ms/);
      assertTimeout(a2, '/mnt/a', /100 ms/);

      const refused = call('refused', '/mnt/c', { timeoutMs: 5000 });
      await flush();
      assertTimeout(refused, '/mnt/c', /all 2 filesystem slots.*2 on '\/mnt\/a'/);
      assert.equal(refused.started, false);

      const patient = call('patient', '/mnt/c', { timeoutMs: 0 });
      await flush();
      assert.equal(patient.started, false);
      a2.resolve();
      await flush();
      assert.equal(patient.started, true);
    },
  },
  {
    name: 'the refusal names every stuck mount with its count',
    slots: 3,
    async run({ call, tick, flush }) {
      call('a1', '/mnt/a', { timeoutMs: 100 });
      call('b', '/mnt/b', { timeoutMs: 100 });
      call('a2', '/mnt/a', { timeoutMs: 100 });
      await tick(100);
      const refused = call('refused', '/mnt/c', { timeoutMs: 100 });
      await flush();
      assertTimeout(refused, '/mnt/c', /all 3 filesystem slots.*\(2 on '\/mnt\/a', 1 on '\/mnt\/b'\)/);
    },
  },
  {
    name: 'timeout while queued: the caller leaves the queue and its task never runs',
    slots: 1,
    async run({ call, tick, flush, started }) {
      const first = call('first', '/mnt/a');
      const queued = call('queued', '/mnt/b', { timeoutMs: 200 });
      const next = call('next', '/mnt/c');
      await tick(200);
      assertTimeout(queued, '/mnt/b', /no free slot for '\/mnt\/b' within 200 ms/);
      first.resolve();
      await flush();
      assert.deepEqual(started, ['first', 'next']);
      assert.equal(queued.started, false);
    },
  },
  {
    name: 'queued callers get at once the answer a new call would get when a task is abandoned',
    slots: 1,
    async run({ call, tick, started }) {
      call('holder', '/mnt/a', { timeoutMs: 100 });
      const sameMount = call('sameMount', '/mnt/a');
      const elsewhere = call('elsewhere', '/mnt/b', { timeoutMs: 60000 });
      const patient = call('patient', '/mnt/c');
      await tick(100);
      assertTimeout(sameMount, '/mnt/a', /earlier call on '\/mnt\/a'/);
      assertTimeout(elsewhere, '/mnt/b', /all 1 filesystem slots/);
      assert.equal(patient.outcome, null, 'a caller without a timeout keeps waiting');
      assert.deepEqual(started, ['holder']);
    },
  },
  {
    name: 'an already aborted signal rejects at once and runs nothing',
    slots: 1,
    async run({ call, flush, started }) {
      const reason = new Error('stop');
      const aborted = call('aborted', '/mnt/a', { signal: AbortSignal.abort(reason), timeoutMs: 100 });
      await flush();
      assertAborted(aborted, reason);
      assert.deepEqual(started, []);
    },
  },
  {
    name: 'abort while queued: the caller leaves the queue',
    slots: 1,
    async run({ call, flush, started }) {
      const first = call('first', '/mnt/a');
      const controller = new AbortController();
      const queued = call('queued', '/mnt/b', { signal: controller.signal });
      call('next', '/mnt/c');
      controller.abort('user');
      await flush();
      assertAborted(queued, 'user');
      first.resolve();
      await flush();
      assert.deepEqual(started, ['first', 'next']);
    },
  },
  {
    name: 'abort while running: abandoned like a timeout',
    slots: 2,
    async run({ call, flush, started }) {
      const controller = new AbortController();
      const running = call('running', '/mnt/a', { signal: controller.signal, timeoutMs: 1000 });
      controller.abort();
      await flush();
      assertAborted(running, controller.signal.reason);
      assert.equal(controller.signal.reason.name, 'AbortError');

      const refused = call('refused', '/mnt/a');
      call('b', '/mnt/b');
      const c = call('c', '/mnt/c');
      await flush();
      assertTimeout(refused, '/mnt/a', /earlier call on '\/mnt\/a'/);
      assert.deepEqual(started, ['running', 'b'], 'the aborted task still holds its slot');
      running.resolve('late');
      await flush();
      assert.equal(c.started, true);
      assertAborted(running, controller.signal.reason);
    },
  },
  {
    name: 'timeoutMs 0 means no limit',
    slots: 1,
    async run({ call, tick }) {
      const slow = call('slow', '/mnt/a', { timeoutMs: 0 });
      await tick(86400000);
      assert.equal(slow.outcome, null);
      slow.resolve('eventually');
      await tick(0);
      assert.deepEqual(slow.outcome, { value: 'eventually' });
    },
  },
  {
    name: 'a call given what is left of a longer limit times out when that is spent, naming the limit',
    slots: 1,
    async run({ call, tick, flush }) {
      const holder = call('holder', '/mnt/a');
      const queued = call('queued', '/mnt/b', { timeoutMs: 20, limitMs: 5000 });
      await tick(20);
      assertTimeout(queued, '/mnt/b', /no free slot for '\/mnt\/b' within 5000 ms/);
      holder.resolve();
      await flush();
      const running = call('running', '/mnt/c', { timeoutMs: 30, limitMs: 5000 });
      await tick(30);
      assertTimeout(running, '/mnt/c', /the filesystem at '\/mnt\/c' did not answer within 5000 ms$/);
      running.resolve();
    },
  },
  {
    name: 'a settled call leaves no timer and no abort listener behind',
    slots: 1,
    async run({ call, tick, flush }) {
      const controller = new AbortController();
      const quick = call('quick', '/mnt/a', { signal: controller.signal, timeoutMs: 100 });
      assert.equal(getEventListeners(controller.signal, 'abort').length, 1);
      quick.resolve('ok');
      await flush();
      assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
      await tick(1000);
      controller.abort();
      await flush();
      assert.deepEqual(quick.outcome, { value: 'ok' });

      const timed = call('timed', '/mnt/b', { signal: controller.signal, timeoutMs: 100 });
      await flush();
      assertAborted(timed, controller.signal.reason);
    },
  },
];

for (const c of cases) {
  test(`gate: ${c.name}`, async (t) => {
    const h = harness(t, c.slots);
    await c.run(h);
    await h.done();
  });
}

test('gate: slots must be a positive integer', () => {
  for (const slots of [0, -1, 1.5, NaN, '2', undefined]) {
    assert.throws(() => createGate({ slots }), RangeError, String(slots));
  }
});

test('poolSlots: one less than libuv makes its pool from UV_THREADPOOL_SIZE, at least one', () => {
  const table = [
    [undefined, 3],
    ['4', 3],
    ['1', 1],
    ['2', 1],
    ['8', 7],
    ['128', 127],
    ['1024', 1023],
    ['0', 1],
    ['', 1],
    ['many', 1],
    [' 16', 15],
    ['6.9', 5],
    ['12abc', 11],
    ['5000', 1023],
    ['-1', 1023],
  ];
  for (const [value, slots] of table) {
    const env = value === undefined ? {} : { UV_THREADPOOL_SIZE: value };
    assert.equal(poolSlots(env), slots, `UV_THREADPOOL_SIZE=${JSON.stringify(value)}`);
  }
});
