'use strict';
// The zavolt command: bin/zavolt.js calls run(); the rest is here for tests.
const args = require('./args');
const listing = require('./listing');
const { main, runWatch } = require('./main');
const { run } = require('./process');

module.exports = { main, run, runWatch, ...args, ...listing };
