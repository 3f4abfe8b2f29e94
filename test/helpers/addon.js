'use strict';
// The package under test, loaded through its own entry; `binding` is the raw
// add-on for the checks only the binary can answer (its exports, its symbols).
const zavolt = require('../..');
const { binding, addonPath } = require('../../lib/binding');

module.exports = { zavolt, binding, addonPath, packageRoot: require('node:path').join(__dirname, '..', '..') };
