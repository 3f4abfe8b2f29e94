'use strict';
// The zavolt command on a FUSE mount that never answers: the row says
// "timed out", and the table and the exit status come at about --timeout.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { needFuse, hangMount } = require('../helpers/fuse-hang');
const { packageRoot, addonPath } = require('../helpers/addon');

const bin = path.join(packageRoot, 'bin', 'zavolt.js');
const TIMEOUT_MS = 1000;

// Starts zavolt inside the hung mounts' namespace. `written` resolves once
// its last line of standard error is out (the table went first); `exited`
// resolves with its status. The process itself cannot be reaped before the
// FUSE server ends: the thread stuck in the kernel waits for an answer the
// server has read but never gives, whatever signal the process gets.
function start(hung, args, lastLine) {
  const started = Date.now();
  const child = spawn(hung.prefix[0], [...hung.prefix.slice(1), process.execPath, bin, ...args], {
    env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  const exited = new Promise((resolve) => child.once('exit', (status) => resolve(status)));
  const written = new Promise((resolve) => {
    child.stdout.setEncoding('utf8').on('data', (chunk) => (out.stdout += chunk));
    child.stderr.setEncoding('utf8').on('data', (chunk) => {
      out.stderr += chunk;
      if (lastLine.test(out.stderr)) resolve(Date.now() - started);
    });
  });
  return { out, exited, written };
}

test('a hung mount shows as timed out, and zavolt is done at about its --timeout', async (t) => {
  if (!needFuse(t)) return;
  const hung = await hangMount(t);
  const timedOut = new RegExp(`^zavolt: ${hung.dir}: ETIMEDOUT: .*${TIMEOUT_MS} ms\\n$`, 'm');
  const runs = {
    'the listing': start(hung, ['--timeout', String(TIMEOUT_MS)], timedOut),
    'a named path': start(hung, ['--timeout', String(TIMEOUT_MS), hung.dir, '/'], timedOut),
    'JSON': start(hung, ['--json', '--timeout', String(TIMEOUT_MS), hung.dir], timedOut),
  };
  const race = (promise) => Promise.race([promise, new Promise((resolve) => setTimeout(resolve, 30000, 'never').unref())]);
  for (const [name, run] of Object.entries(runs)) {
    const elapsed = await race(run.written);
    assert.notEqual(elapsed, 'never', `${name}: no timeout line: ${JSON.stringify(run.out)}`);
    assert.ok(elapsed < TIMEOUT_MS + 5000, `${name}: took ${elapsed} ms`);
    if (name === 'JSON') {
      const [record, ...rest] = JSON.parse(run.out.stdout);
      assert.deepEqual(rest, []);
      assert.deepEqual(
        [record.path, record.mountPoint, record.fstype, record.size, record.error.name, record.error.code, record.error.path],
        [hung.dir, hung.dir, 'fuse.zavolthang', null, 'Error', 'ETIMEDOUT', hung.dir],
      );
      continue;
    }
    const rows = run.out.stdout.split('\n');
    assert.match(rows.find((r) => r.startsWith(`${hung.dir} `)) || '', / fuse\.zavolthang +zavolthang +- +- +- +timed out$/, name);
    assert.ok(rows.some((r) => /^\/ +\S+ .*\d+% /.test(r)), `${name}: the other rows print`);
  }
  await hung.abort();
  for (const [name, run] of Object.entries(runs)) assert.equal(await run.exited, 1, name);
});
