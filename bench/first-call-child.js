'use strict';
// One first call of the package in a fresh process (bench/volume-info.js,
// kind 'list' or 'mounts'): listVolumes() or getMounts(), timed from the
// call to its answer, beside a chain of 1 ms timers whose longest gap is
// the longest the event loop was blocked meanwhile. The add-on is loaded
// before: its loading is the process's start, not the call. Prints
// { ms, maxBlockMs }.
const { performance } = require('node:perf_hooks');
const zavolt = require('..');

const { timerChain } = require('./timer-chain');

const what = process.argv[2];
const start = performance.now();
const chain = timerChain();
(what === 'mounts' ? zavolt.getMounts() : zavolt.listVolumes()).then(() => {
  const ms = performance.now() - start;
  process.stdout.write(JSON.stringify({ ms, maxBlockMs: chain.stop() }));
});
