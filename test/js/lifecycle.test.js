'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScript } = require('../helpers/system');

const runFixture = (name, ...args) => runScript(path.join(__dirname, '..', 'fixtures', name), args);

test('the module works in two Workers and the main thread at once', () => {
  const { status, signal, stdout, stderr } = runFixture('two-workers.js');
  assert.equal(signal, null, stderr);
  assert.equal(status, 0, stderr);
  assert.equal(stderr, '');
  const reports = JSON.parse(stdout);
  assert.equal(reports.length, 3);
  for (const report of reports) {
    assert.deepEqual(report.sizes, ['number']);
    assert.deepEqual(report.keys, ['setDebugLogging', 'setDebugPrefix', 'getVolumeMetadata']);
    assert.match(report.missing, /^realpath failed for '\/no\/such': /);
  }
});

test('terminating a Worker with requests in flight never crashes the process', () => {
  const { status, signal, stdout, stderr } = runFixture('terminate-worker.js', '50', '300');
  assert.equal(signal, null, `killed by ${signal}: ${stderr}`);
  assert.equal(status, 0, stderr);
  assert.equal(stderr, '');
  assert.equal(stdout.trim(), '50 rounds done');
});

test('process.exit() with requests in flight exits cleanly', () => {
  for (const [mode, debug] of [['now', ''], ['first-completion', ''], ['first-completion', 'debug']]) {
    for (let i = 0; i < 5; i++) {
      const { status, signal, stderr } = runFixture('exit-in-flight.js', mode, debug);
      assert.equal(signal, null, `${mode}: killed by ${signal}: ${stderr}`);
      assert.equal(status, 0, `${mode}: ${stderr}`);
      if (!debug) assert.equal(stderr, '');
      else assert.doesNotMatch(stderr, /FATAL|Aborted|Segmentation|terminate called/);
    }
  }
});
