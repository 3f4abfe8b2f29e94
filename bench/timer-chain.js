'use strict';
// A chain of 1 ms timers: the longest gap between two of its runs is the
// longest the event loop was blocked while it ran.
const { performance } = require('node:perf_hooks');

// Starts the chain; stop() ends it and gives the longest gap in ms (the
// time since its last run counts too, for a chain that never ran again).
function timerChain() {
  let longest = 0;
  let last = performance.now();
  let timer;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    timer = setTimeout(tick, 1);
  };
  timer = setTimeout(tick, 1);
  return {
    stop() {
      clearTimeout(timer);
      return Math.max(longest, performance.now() - last);
    },
  };
}

module.exports = { timerChain };
