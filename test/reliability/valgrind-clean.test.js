'use strict';
// Proves that memcheck finds nothing of ours: a couple of hundred requests
// of every kind and a Worker terminated with requests in flight give 0
// errors and 0 bytes definitely lost. The one suppression (valgrind.supp)
// covers the Promise handles of the terminated Worker, which can never be
// settled; their count is checked against the requests it had in flight.
// Short form for CI; `--long` sends 2000 requests.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { needTools, tempDir } = require('../helpers/system');
const { size, figure, runChild, deviceImage, btrfsTarget } = require('./support');

const WORKER_IN_FLIGHT = 100;

test('valgrind memcheck: 0 errors, 0 bytes definitely lost', (t) => {
  if (!needTools(t, 'valgrind', 'mkfs.ext4')) return;
  const log = path.join(tempDir(t, 'zavolt-valgrind-'), 'memcheck.log');
  const calls = size(200, 2000);
  const targets = JSON.stringify({ device: deviceImage(t, 'valgrind'), label: 'valgrind', btrfs: btrfsTarget(t) });
  const result = runChild('valgrind-scenario.js', [calls, WORKER_IN_FLIGHT, targets], {
    timeout: 900000,
    prefix: [
      'valgrind',
      '--leak-check=full',
      '--show-leak-kinds=definite',
      '--errors-for-leak-kinds=definite',
      `--suppressions=${path.join(__dirname, 'valgrind.supp')}`,
      `--log-file=${log}`,
    ],
  });
  const text = fs.readFileSync(log, 'utf8');
  const number = (re) => Number((text.match(re) || [null, 'NaN'])[1].replace(/,/g, ''));
  const errors = number(/ERROR SUMMARY: ([\d,]+) errors/);
  // With nothing left at exit, memcheck prints no leak summary at all.
  const definitely = /All heap blocks were freed/.test(text) ? 0 : number(/definitely lost: ([\d,]+) bytes/);
  const suppressedBlocks = number(/suppressed: [\d,]+ bytes in ([\d,]+) blocks/);
  figure(
    t,
    `valgrind memcheck (${result.report ? result.report.calls : '?'} requests, 1 Worker terminated with ` +
      `${WORKER_IN_FLIGHT} in flight, ${result.seconds.toFixed(0)} s): ${errors} errors, ${definitely} bytes definitely lost, ` +
      `${suppressedBlocks} unsettled Promise handles of the terminated Worker suppressed`,
  );
  assert.equal(result.status, 0, `${result.stderr}\n${text.slice(-4000)}`);
  assert.deepEqual(result.report.wrong, []);
  assert.equal(errors, 0, text.slice(-8000));
  assert.equal(definitely, 0, text.slice(-8000));
  assert.ok(suppressedBlocks <= WORKER_IN_FLIGHT, `${suppressedBlocks} handles suppressed`);
});
