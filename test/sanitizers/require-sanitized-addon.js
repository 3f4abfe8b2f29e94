'use strict';
// Preloaded into every node process of the sanitizer run through NODE_OPTIONS
// (test children, command-line children and their Workers inherit it): loading
// a zavolt.node that was not built with AddressSanitizer throws at once, so no
// test can pass against a plain build that happens to lie around.
const fs = require('node:fs');
const path = require('node:path');

// Every load of an add-on goes through process.dlopen: require's own and the
// package's (lib/binding.js).
const dlopen = process.dlopen;
process.dlopen = function dlopenSanitizedOnly(module, filename, ...flags) {
  if (path.basename(filename) === 'zavolt.node' && !fs.readFileSync(filename).includes('__asan_init')) {
    throw new Error(`sanitizer run: ${filename} is not the sanitized add-on`);
  }
  return dlopen.call(this, module, filename, ...flags);
};
