'use strict';
// Proves that answers stay right under load: 10k requests in flight at once
// on several quiet filesystems and devices, with 1, 4 and 64 pool threads,
// each answer equal to what Python's os.statvfs and blkid -p say for its own
// target. Short form for CI; `--long` repeats each pool size five times.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { needRoot, needTools, mountTmpfs, pythonStatvfs, run } = require('../helpers/system');
const { size, figure, runChild, deviceImage } = require('./support');

const COUNT = 10000;
const MISSING = '/no/such/zavolt-load';

// Tmpfs mounts of their own with different sizes and contents: nobody else
// writes there, so one reading before and one after hold for the whole run.
function quietTargets(t) {
  return [1, 2, 3, 5].map((mib, i) => {
    const dir = mountTmpfs(t, mib * 1024 * 1024);
    fs.writeFileSync(path.join(dir, 'fill'), Buffer.alloc((i + 1) * 64 * 1024, 1));
    return dir;
  });
}

const blkidTag = (device, tag) => run('blkid', ['-p', '-o', 'value', '-s', tag, device]).trim() || null;

test('10k requests in flight with 1, 4 and 64 pool threads: every answer right', (t) => {
  if (!needRoot(t) || !needTools(t, 'mkfs.ext4', 'blkid', 'python3')) return;
  const targets = quietTargets(t);
  const devices = [deviceImage(t, 'load-a'), deviceImage(t, 'load-b')];
  const kinds = [
    ...targets.map((dir, i) => ({ name: `tmpfs${i}`, options: { mountPoint: dir } })),
    ...devices.map((device, i) => ({ name: `device${i}`, options: { mountPoint: targets[i], device } })),
    { name: 'missing', options: { mountPoint: MISSING } },
  ];
  const oracle = () =>
    Object.fromEntries(
      kinds.map(({ name, options }) => {
        if (options.mountPoint === MISSING) {
          return [name, `Error: realpath failed for '${MISSING}': No such file or directory (2)`];
        }
        const { size: s, used, available } = pythonStatvfs(options.mountPoint);
        const [uuid, label] = options.device
          ? [blkidTag(options.device, 'UUID'), blkidTag(options.device, 'LABEL')]
          : [null, null];
        return [name, JSON.stringify({ size: s, used, available, uuid, label, status: '' })];
      }),
    );
  const expected = oracle();
  const rows = [];
  const repeats = size(1, 5);
  for (const pool of [1, 4, 64]) {
    let right = 0;
    let slowest = 0;
    for (let repeat = 0; repeat < repeats; repeat++) {
      const result = runChild('load.js', [COUNT, JSON.stringify(kinds)], { env: { UV_THREADPOOL_SIZE: String(pool) } });
      assert.equal(result.status, 0, result.stderr);
      assert.equal(result.stderr, '');
      for (const { name } of kinds) {
        const seen = result.report.seen[name];
        assert.deepEqual(Object.keys(seen), [expected[name]], `pool ${pool}, ${name}`);
        right += seen[expected[name]];
      }
      slowest = Math.max(slowest, result.report.seconds);
    }
    rows.push(`pool ${pool}: ${right} of ${repeats * COUNT} right (slowest run ${slowest.toFixed(2)} s)`);
  }
  // The targets held still for the whole run, so the oracle is one reading.
  assert.deepEqual(oracle(), expected);
  figure(t, `load ${repeats} x ${COUNT} in flight at once over ${kinds.length} targets: ${rows.join('; ')}`);
});
