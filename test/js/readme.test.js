'use strict';
// Every JavaScript sample in the README runs as written: each ```js and
// ```mjs block is saved as a file of a project that depends on zavolt and
// run by node.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir } = require('../helpers/system');
const { packageRoot, addonPath } = require('../helpers/addon');

const readme = fs.readFileSync(path.join(packageRoot, 'README.md'), 'utf8');
const samples = [...readme.matchAll(/^```(js|mjs)\n([\s\S]*?)^```$/gm)].map((m, i) => ({
  name: `sample ${i + 1} (${m[1]}), line ${readme.slice(0, m.index).split('\n').length}`,
  extension: m[1],
  code: m[2],
}));

test('the README has CommonJS and ES module samples', () => {
  assert.ok(samples.some((s) => s.extension === 'js'));
  assert.ok(samples.some((s) => s.extension === 'mjs'));
});

for (const sample of samples) {
  test(`README ${sample.name} runs`, (t) => {
    const project = tempDir(t, 'zavolt-readme-');
    fs.writeFileSync(path.join(project, 'package.json'), '{ "type": "commonjs" }\n');
    fs.mkdirSync(path.join(project, 'node_modules'));
    fs.symlinkSync(packageRoot, path.join(project, 'node_modules', 'zavolt'));
    // zavolt/prometheus's optional peer, as its users install it beside zavolt.
    fs.symlinkSync(path.dirname(require.resolve('prom-client/package.json')), path.join(project, 'node_modules', 'prom-client'));
    const file = path.join(project, `sample.${sample.extension}`);
    fs.writeFileSync(file, sample.code);
    const { status, stderr, error } = spawnSync(process.execPath, [file], {
      cwd: project,
      env: { ...process.env, ZAVOLT_ADDON_PATH: addonPath },
      encoding: 'utf8',
      timeout: 60000,
    });
    assert.ifError(error);
    assert.equal(stderr, '');
    assert.equal(status, 0);
  });
}
