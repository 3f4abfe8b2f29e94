'use strict';
// A checkout configured where GoogleTest is not installed: the configure step
// and ctest (the first step of `npm test`) both say in one line what to install.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { packageRoot } = require('../helpers/addon');
const { needTools, run, tempDir } = require('../helpers/system');

const INSTALL_LINE =
  'GoogleTest not found, so the native unit tests are not built: ' +
  'install it (Debian: apt-get install libgtest-dev) and build again';

test('without GoogleTest, configuring says to install libgtest-dev and ctest fails saying so', (t) => {
  if (!needTools(t, 'cmake', 'ctest', 'make', 'c++')) return;
  const build = tempDir(t, 'zavolt-no-gtest-');
  const configured = run('cmake', ['-S', packageRoot, '-B', build, '-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE']);
  assert.ok(configured.split('\n').includes(`-- ${INSTALL_LINE}`), configured);
  const ctest = spawnSync('ctest', ['--test-dir', build, '--output-on-failure', '--no-tests=error'], {
    encoding: 'utf8',
  });
  assert.notEqual(ctest.status, 0);
  assert.ok(ctest.stdout.split('\n').includes(INSTALL_LINE), ctest.stdout);
});
