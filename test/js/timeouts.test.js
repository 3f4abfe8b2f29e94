'use strict';
// The gate's rules are the add-on's (its unit tests, and the hung-mount
// tests on real mounts); here, what the package decides in JavaScript.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { slotsFrom } = require('../../lib/native');

test('ZAVOLT_FS_THREADS: a whole number from 1 to 1024, else 8', () => {
  const cases = [
    [undefined, 8], ['1', 1], ['3', 3], ['1024', 1024], ['1025', 8], ['0', 8], ['-2', 8], ['2.5', 8],
    ['', 8], [' 4', 8], ['4x', 8], ['0x10', 8],
  ];
  for (const [value, slots] of cases) {
    assert.equal(slotsFrom(value === undefined ? {} : { ZAVOLT_FS_THREADS: value }), slots, String(value));
  }
});
