'use strict';
// Throughput of getVolumeMetadata against Node's own fs.promises.statfs on the
// same path, in the same process, alternating rounds. Reported as a ratio:
// both do one statfs-family system call per request on the thread pool, so
// the ratio shows what the add-on's validation, open and result object cost.
// Usage: node bench/run.js [requests per round] [rounds]
const fs = require('node:fs');
const zavolt = require('..');

const perRound = Number(process.argv[2] || 20000);
const rounds = Number(process.argv[3] || 5);
const concurrency = 64;

async function throughput(request) {
  let issued = 0;
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (issued++ < perRound) await request();
  }));
  return perRound / (Number(process.hrtime.bigint() - start) / 1e9);
}

const cases = {
  'capacity of /': () => zavolt.getVolumeMetadata({ mountPoint: '/' }),
  'capacity + fsid of /': () => zavolt.getVolumeMetadata({ mountPoint: '/', fstype: 'zfs' }),
};
const baseline = () => fs.promises.statfs('/');

(async () => {
  await throughput(baseline); // warm up the pool and the JIT
  for (const [name, request] of Object.entries(cases)) {
    const ratios = [];
    for (let round = 0; round < rounds; round++) {
      const base = await throughput(baseline);
      const ours = await throughput(request);
      ratios.push(ours / base);
    }
    ratios.sort((a, b) => a - b);
    const median = ratios[Math.floor(ratios.length / 2)];
    console.log(`${name}: ${median.toFixed(2)}x the requests per second of fs.promises.statfs (median of ${rounds} rounds)`);
  }
})();
