'use strict';
// Preloaded into every node process of the sanitizer run through NODE_OPTIONS
// (test children, command-line children and their Workers inherit it): loading
// a zavolt.node that was not built with AddressSanitizer throws at once, so no
// test can pass against a plain build that happens to lie around.
const fs = require('node:fs');
const path = require('node:path');
const Module = require('node:module');

const loadNative = Module._extensions['.node'];
Module._extensions['.node'] = function loadSanitizedOnly(module, filename) {
  if (path.basename(filename) === 'zavolt.node' && !fs.readFileSync(filename).includes('__asan_init')) {
    throw new Error(`sanitizer run: ${filename} is not the sanitized add-on`);
  }
  return loadNative(module, filename);
};
