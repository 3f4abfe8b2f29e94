'use strict';
// Sends COUNT requests, WINDOW at a time, after a warm-up of WARMUP, and
// reports RSS, heap and open descriptors before and after.
// Usage: soak.js COUNT WARMUP DEVICE_OR_EMPTY
const fs = require('node:fs');
const v8 = require('node:v8');
const vm = require('node:vm');
const zavolt = require(process.env.ZAVOLT_PACKAGE);

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const [count, warmup] = process.argv.slice(2, 4).map(Number);
const device = process.argv[4] || '';
const WINDOW = 16;
const options = device ? { mountPoint: '/tmp', device } : { mountPoint: '/tmp' };

// Each open descriptor with what it names; the directory listing's own
// descriptor is in both readings alike.
const descriptors = () =>
  fs
    .readdirSync('/proc/self/fd')
    .map((fd) => {
      try {
        return `${fd} ${fs.readlinkSync(`/proc/self/fd/${fd}`)}`;
      } catch {
        return `${fd} (closed while listed)`;
      }
    })
    .sort();

async function send(n) {
  let next = 0;
  let wrong = 0;
  const lane = async () => {
    while (next < n) {
      next++;
      const r = await zavolt.getVolumeMetadata(options);
      if (typeof r.size !== 'number' || r.status !== '' || (device && r.uuid === null)) wrong++;
    }
  };
  await Promise.all(Array.from({ length: WINDOW }, lane));
  return wrong;
}

function reading() {
  for (let i = 0; i < 3; i++) gc();
  const { rss, heapUsed } = process.memoryUsage();
  return { rss, heapUsed, fds: descriptors() };
}

(async () => {
  await send(warmup);
  const before = reading();
  const started = process.hrtime.bigint();
  const wrong = await send(count);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const after = reading();
  console.log(JSON.stringify({ count, warmup, wrong, seconds, before, after }));
})();
