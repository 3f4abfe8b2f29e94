'use strict';
// Loads the add-on under test: the build of this checkout, or the copy named
// by ZAVOLT_ADDON_PATH (the sanitizer build uses this).
const path = require('node:path');

const addonPath =
  process.env.ZAVOLT_ADDON_PATH || path.join(__dirname, '..', '..', 'build', 'Release', 'zavolt.node');

module.exports = require(addonPath);
module.exports.addonPath = addonPath;
