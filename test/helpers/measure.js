'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { getVolumeMetadata } = require('./addon').zavolt;

const capacity = ({ size, used, available }) => ({ size, used, available });

// One long-lived Python process answering os.statvfs for a path per line, so
// that its readings can be taken within a fraction of a millisecond of ours.
const PYTHON = String.raw`
import os, sys, json
for line in sys.stdin:
    s = os.statvfs(json.loads(line))
    bs = s.f_frsize or s.f_bsize
    print(json.dumps([str(bs * s.f_blocks), str(bs * (s.f_blocks - s.f_bfree)), str(bs * s.f_bavail)]), flush=True)
`;

function startPython(t) {
  const child = spawn('python3', ['-c', PYTHON], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  let failure = null;
  lines.on('line', (line) => waiting.shift().resolve(line));
  child.on('exit', (code) => {
    failure = new Error(`python3 statvfs helper exited with ${code}`);
    while (waiting.length) waiting.shift().reject(failure);
  });
  t.after(() => child.kill());
  return (target) => new Promise((resolve, reject) => {
    if (failure) return reject(failure);
    waiting.push({ reject, resolve: (line) => {
      const [size, used, available] = JSON.parse(line).map((n) => Number(BigInt(n)));
      resolve({ size, used, available });
    } });
    child.stdin.write(`${JSON.stringify(target)}\n`);
  });
}

// Live filesystems change under us (other tests write to /tmp too): measure
// until Python sees the same figures just before and just after our request
// and ours agree with them. A filesystem that never holds still fails.
async function assertCapacityMatchesPython(t, target) {
  const python = startPython(t);
  let last;
  for (let attempt = 0; attempt < 200; attempt++) {
    const before = await python(target);
    const ours = capacity(await getVolumeMetadata({ mountPoint: target }));
    const after = await python(target);
    last = { before, ours, after };
    if (JSON.stringify(before) === JSON.stringify(after) && JSON.stringify(ours) === JSON.stringify(before)) {
      return ours;
    }
  }
  assert.deepEqual(last.ours, last.before, `${target}: ${JSON.stringify(last)}`);
  return last.ours;
}

module.exports = { capacity, assertCapacityMatchesPython };
