'use strict';
// One first call of the package in a fresh process (bench/volume-info.js,
// kind 'list' or 'mounts'): listVolumes() or getMounts(), timed from the
// call to its answer, beside a chain of 1 ms timers whose longest gap is
// the longest the event loop was blocked meanwhile. The add-on is loaded
// before: its loading is the process's start, not the call. Prints
// { ms, maxBlockMs }.
const { performance } = require('node:perf_hooks');
const zavolt = require('..');

const what = process.argv[2];
let longest = 0;
let last = performance.now();
let timer;
const tick = () => {
  const now = performance.now();
  longest = Math.max(longest, now - last);
  last = now;
  timer = setTimeout(tick, 1);
};
const start = performance.now();
last = start;
timer = setTimeout(tick, 1);
(what === 'mounts' ? zavolt.getMounts() : zavolt.listVolumes()).then(() => {
  const ms = performance.now() - start;
  clearTimeout(timer);
  longest = Math.max(longest, performance.now() - last);
  process.stdout.write(JSON.stringify({ ms, maxBlockMs: longest }));
});
