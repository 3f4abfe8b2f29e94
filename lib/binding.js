'use strict';
// The one place that loads the native add-on. ZAVOLT_ADDON_PATH names another
// build of it (the sanitizer copy, or a test's private copy).
const path = require('node:path');

const addonPath = process.env.ZAVOLT_ADDON_PATH || path.join(__dirname, '..', 'build', 'Release', 'zavolt.node');

function load() {
  try {
    return require(addonPath);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    throw new Error(
      `zavolt: the native add-on is not built (${addonPath} is missing). ` +
        'Build it with "npm rebuild zavolt"; that needs a C++17 compiler (g++) and CMake.',
      { cause: error },
    );
  }
}

module.exports = { binding: load(), addonPath };
