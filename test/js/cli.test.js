'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { pythonStatvfs } = require('../helpers/system');

const bin = path.join(__dirname, '..', '..', 'bin', 'zavolt.js');
const zavolt = (...args) => spawnSync(process.execPath, [bin, ...args], { encoding: 'utf8' });

test('zavolt prints one JSON line per path and fails on a bad one', () => {
  const { status, stdout, stderr } = zavolt('--fstype', 'zfs', '/proc', '/no/such');
  assert.equal(status, 1);
  assert.equal(stderr, "zavolt: /no/such: realpath failed for '/no/such': No such file or directory (2)\n");
  const [line, ...rest] = stdout.trim().split('\n');
  assert.deepEqual(rest, []);
  const result = JSON.parse(line);
  assert.equal(result.mountPoint, '/proc');
  assert.deepEqual([result.size, result.used, result.available], [0, 0, 0]);
  assert.equal(result.fsid, pythonStatvfs('/proc').fsid);
});

test('zavolt explains bad usage', () => {
  for (const args of [[], ['--device'], ['--bogus', '/']]) {
    const { status, stderr } = zavolt(...args);
    assert.equal(status, 2, args.join(' '));
    assert.match(stderr, /^zavolt: .*\nusage: zavolt /);
  }
  assert.equal(zavolt('--help').status, 0);
});

test('zavolt --debug traces with the given prefix', () => {
  const { status, stderr } = zavolt('--debug', '--prefix', 'cli', '/');
  assert.equal(status, 0);
  assert.match(stderr, /^\[\d\d:\d\d:\d\d\.\d\d\d\] cli \[LinuxMetadataWorker\] starting statvfs for \/$/m);
});
