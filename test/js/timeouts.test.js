'use strict';
// The gate's rules are the add-on's (its unit tests, and the hung-mount
// tests on real mounts); here, what the package decides in JavaScript.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { slotsFrom } = require('../../lib/native');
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
