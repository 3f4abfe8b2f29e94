'use strict';
// A program that uses the package can always end: calls on mounts that can
// hang for good run in a reader process (lib/reader.js), never in the
// program's own, whose threads are then never stuck in the kernel.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { needFuse, hangMount } = require('../helpers/fuse-hang');
const { addonPath, packageRoot } = require('../helpers/addon');
const { runScript } = require('../helpers/system');

const fixture = path.join(__dirname, '..', 'fixtures', 'reader-exit.js');

// Runs the fixture's scenario in the server's mount namespace. Resolves
// with its steps, when it exited (Date.now()) and how; `onStep` sees each
// step as it comes. `giveUpMs` after the start the server is ended, which
// lets go of any thread stuck on it.
function runScenario(hung, args, { env = {}, onStep = () => {}, giveUpMs = 8000, detached = false } = {}) {
  const child = spawn(hung.prefix[0], [...hung.prefix.slice(1), process.execPath, fixture, ...args], {
    env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath, ZAVOLT_PACKAGE: packageRoot, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
    detached,
  });
  const steps = [];
  let buffered = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => {
    buffered += chunk;
    for (let at = buffered.indexOf('\n'); at >= 0; at = buffered.indexOf('\n')) {
      steps.push(JSON.parse(buffered.slice(0, at)));
      buffered = buffered.slice(at + 1);
      onStep(steps[steps.length - 1], child);
    }
  });
  const giveUp = setTimeout(() => hung.abort(), giveUpMs);
  return new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      clearTimeout(giveUp);
      resolve({ steps, exitedAt: Date.now(), code, signal });
    });
  });
}

test('with a call stuck on a FUSE mount, a program still ends within 1 s', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t);
  const timedOut = {
    name: 'Error', code: 'ETIMEDOUT', errno: -110, path: hung.dir,
    message: `ETIMEDOUT: the filesystem at '${hung.dir}' did not answer within 300 ms`,
  };
  // [scenario, the step after which it must end, the signal it gets then]
  const cases = [
    ['exit', 'rejected', null],
    ['drain', 'rejected', null],
    ['list', 'listed', null],
    ['sigterm', 'waiting', 'SIGTERM'],
  ];
  for (const [scenario, last, signal] of cases) {
    let from = 0;
    const { steps, exitedAt, code } = await runScenario(hung, [scenario, hung.dir], {
      onStep: (_, child) => {
        from = Date.now();
        if (signal) child.kill(signal);
      },
    });
    assert.equal(steps.at(-1).step, last, scenario);
    if (!signal) assert.equal(code, 0, scenario);
    if (steps.at(-1).error) assert.deepEqual(steps.at(-1).error, timedOut, scenario);
    if (scenario === 'exit') assert.equal(steps.at(-1).children, 1, 'the call went to a reader process');
    assert.ok(exitedAt - from < 1000, `${scenario}: gone ${exitedAt - from} ms after ${last}`);
  }
  // The server read those calls' requests and never answered them.
  assert.ok(hung.requests().some((r) => r.mount === 0 && r.op !== 'INIT'), JSON.stringify(hung.requests()));
});

test('with the reader turned off, a call stuck on a FUSE mount holds the process until the server goes', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t);
  let rejectedAt = 0;
  const { steps, exitedAt } = await runScenario(hung, ['exit', hung.dir], {
    env: { ZAVOLT_READER: '0' },
    onStep: () => (rejectedAt = Date.now()),
    giveUpMs: 2500,
  });
  assert.deepEqual([steps[0].step, steps[0].children], ['rejected', 0]);
  assert.ok(exitedAt - rejectedAt > 1500, `gone ${exitedAt - rejectedAt} ms after process.exit()`);
});

test('a FUSE mount that answers: the same record through the reader as in the process, one reader for every call', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { answer: ['lookup', 'getattr', 'statfs', 'opendir', 'readdir', 'releasedir', 'access'] });
  const results = [];
  for (const env of [{}, { ZAVOLT_READER: '0' }]) {
    const { steps, code } = await runScenario(hung, ['answers', '/nowhere', hung.dir], { env });
    assert.equal(code, 0);
    results.push(steps[0]);
  }
  const [viaReader, inProcess] = results;
  assert.deepEqual([viaReader.children, inProcess.children], [1, 0]);
  assert.deepEqual(viaReader.first, inProcess.first);
  assert.deepEqual(viaReader.second, viaReader.first);
  assert.deepEqual(viaReader.listed, inProcess.listed);
  assert.deepEqual(viaReader.listed, viaReader.first);
  // The listing in mount-table order either way, the tmpfs mounted after
  // the FUSE mount just after it.
  assert.deepEqual(viaReader.order, inProcess.order);
  assert.ok(viaReader.order.includes(hung.dir));
  assert.deepEqual([viaReader.afterFollows, inProcess.afterFollows], [true, true]);
  const missing = (dir) => ({ name: 'Error', code: 'ENOENT', errno: -2, syscall: 'realpath', path: `${dir}/link`,
    message: `ENOENT: no such file or directory, realpath '${dir}/link'` });
  assert.deepEqual(inProcess.missing, missing(inProcess.dir));
  assert.deepEqual(viaReader.missing, missing(viaReader.dir));
  assert.deepEqual([viaReader.first.mountPoint, viaReader.first.fstype, viaReader.first.size],
    [hung.dir, hung.fstype, 4 * 1024 * 1024]);
});

test('a reader killed while calls wait on it: they fail, a listing keeps its entry, the next call starts another', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { read: false });
  const { steps, code } = await runScenario(hung, ['readerDies', hung.dir]);
  assert.equal(code, 0);
  const { failed, listed, next, readers } = steps[0];
  const ended = { name: 'Error', message: 'the reader process ended before it answered' };
  assert.deepEqual(failed, ended);
  assert.deepEqual(listed, ended);
  assert.equal(next.code, 'ETIMEDOUT');
  assert.equal(readers.length, 2);
  assert.notEqual(readers[0], readers[1]);
});

test('a Ctrl-C the program handles is not the reader\'s: the same reader serves the next call', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t, { answer: ['lookup', 'getattr', 'statfs', 'opendir', 'readdir', 'releasedir', 'access'] });
  // The program leads a process group of its own, as a terminal's job does;
  // SIGINT goes to the whole group.
  const { steps, code } = await runScenario(hung, ['interrupt', '/nowhere', hung.dir], {
    detached: true,
    onStep: (step, child) => {
      if (step.step === 'ready') process.kill(-child.pid, 'SIGINT');
    },
  });
  assert.equal(code, 0);
  const { mountPoint, readers } = steps.at(-1);
  assert.equal(mountPoint, hung.dir);
  assert.equal(readers.length, 2);
  assert.equal(readers[0], readers[1], 'the reader that served the first call');
});

test('the quick reader benchmark runs and prints its figures', (t) => {
  if (!needFuse(t)) return;
  const { status, stdout, stderr } = runScript(path.join(packageRoot, 'bench', 'reader.js'), ['--quick']);
  assert.equal(status, 0, stderr);
  for (const row of ['first call', 'one call at a time', '64 in flight']) {
    assert.match(stdout, new RegExp(`^\\| ${row}[^|]* \\| [\\d.]+ (ms|µs) \\| [\\d.]+ (ms|µs) \\|`, 'm'), stdout);
  }
});
