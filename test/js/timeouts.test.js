'use strict';
// The gate's rules are the add-on's (its unit tests, and the hung-mount
// tests on real mounts); here, what the package decides in JavaScript.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { slotsFrom } = require('../../lib/native');
const { getVolumeInfo } = require('../helpers/addon').zavolt;
const { runNode } = require('../helpers/system');

test('ZAVOLT_FS_THREADS: a whole number from 1 to 1024, else 8 and a warning naming the value', () => {
  const cases = [
    [undefined, 8, false], ['', 8, false], ['1', 1, false], ['3', 3, false], ['1024', 1024, false],
    ['1025', 8, true], ['0', 8, true], ['-2', 8, true], ['2.5', 8, true], [' 4', 8, true], ['4x', 8, true],
    ['0x10', 8, true],
  ];
  for (const [value, slots, warned] of cases) {
    const warnings = [];
    assert.equal(slotsFrom(value === undefined ? {} : { ZAVOLT_FS_THREADS: value }, (w) => warnings.push(w)), slots,
      String(value));
    assert.equal(warnings.length, warned ? 1 : 0, String(value));
    if (warned) assert.ok(warnings[0].includes(JSON.stringify(value)), warnings[0]);
  }
});

test('an invalid ZAVOLT_FS_THREADS is one warning line for the process, Workers included', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const { getVolumeInfo } = require(process.env.ZAVOLT_PACKAGE);
    const inWorker = 'require(process.env.ZAVOLT_PACKAGE).getVolumeInfo("/").then(() => {})';
    (async () => {
      await getVolumeInfo('/');
      await new Promise((resolve, reject) => new Worker(inWorker, { eval: true }).on('exit', resolve).on('error', reject));
      await getVolumeInfo('/');
    })();`;
  for (const [value, lines] of [['lots', 1], ['0', 1], ['4', 0]]) {
    const { status, stderr } = runNode(script, { env: { ZAVOLT_FS_THREADS: value } });
    assert.equal(status, 0, stderr);
    const named = stderr.split('\n').filter((line) => line.includes('ZAVOLT_FS_THREADS'));
    assert.equal(named.length, lines, `${value}: ${stderr}`);
    if (lines) assert.ok(named[0].includes(`"${value}"`), named[0]);
  }
});

test('a signal whose listener methods throw costs no other call its answer', async () => {
  const methods = ['removeEventListener', 'addEventListener'];
  for (const method of methods) {
    const signal = new AbortController().signal;
    const thrown = new Error(`${method} throws`);
    signal[method] = () => {
      throw thrown;
    };
    // The odd call first, the plain ones after it: their results arrive in
    // the same batches.
    const odd = getVolumeInfo('/', { signal }).then(() => null, (error) => error);
    const plain = Array.from({ length: 40 }, (_, i) => getVolumeInfo(i % 2 ? '/' : os.tmpdir(), { timeoutMs: 2000 }));
    let timer;
    const stalled = new Promise((resolve) => {
      timer = setTimeout(resolve, 10000, 'stalled');
    });
    const outcome = await Promise.race([Promise.allSettled(plain), stalled]);
    clearTimeout(timer);
    assert.notEqual(outcome, 'stalled', `${method}: the plain calls never settled`);
    assert.deepEqual(outcome.filter((o) => o.status !== 'fulfilled'), [], method);
    assert.equal(await odd, thrown, `${method}: the call's own rejection carries the throw`);
  }
});
