'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');

const fixtures = path.join(__dirname, '..', 'fixtures', 'types');
const tsc = require.resolve('typescript/bin/tsc');

test('index.d.ts types a CommonJS and an ES-module user under --strict --exactOptionalPropertyTypes', async () => {
  // Both projects at once: each tsc run takes a second or two.
  const runs = ['tsconfig.cjs.json', 'tsconfig.esm.json'].map((config) => promisify(execFile)(
    process.execPath,
    [tsc, '-p', path.join(fixtures, config), '--strict', '--exactOptionalPropertyTypes', '--noEmit'],
  ).then(() => [config, ''], (e) => [config, `${e.stdout}${e.stderr}`]));
  for (const [config, output] of await Promise.all(runs)) assert.equal(output, '', config);
});
