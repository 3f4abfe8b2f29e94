#!/usr/bin/env node
'use strict';
// Start-up of the zavolt command beside `node -e 0`, with and without a FUSE
// mount that answers in the table: hyperfine (-N, --output null) runs each
// command in a private mount namespace holding the FUSE mount (test/helpers'
// server, answering lookup, getattr, statfs and the directory requests), and
// the same commands outside it. Prints each median in ms and as a ratio to
// the median of `node -e 0` in the same namespace, and the CPU ratio.
// Needs root, /dev/fuse, python3 and hyperfine. `node bench/cli-startup.js [RUNS]`
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const { hangMount } = require('../test/helpers/fuse-hang');

const after = [];
const t = { after: (fn) => after.push(fn) };
(async () => {
  const answer = ['lookup', 'getattr', 'statfs', 'opendir', 'readdir', 'releasedir', 'access'];
  const fuse = await hangMount(t, { answer, lifetimeMs: 1200000 });
  const ns = fuse.prefix.join(' ');
  const bin = path.join(__dirname, '..', 'bin', 'zavolt.js');
  const runs = process.argv[2] || '60';
  const json = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-startup-')), 'hyperfine.json');
  const node = process.execPath;
  const commands = [`${ns} ${node} -e 0`, `${ns} ${node} ${bin}`, `${ns} ${node} ${bin} /`, `${ns} ${node} ${bin} --version`,
    `${node} -e 0`, `${node} ${bin}`, `${node} ${bin} /`, `${ns} ${node} ${bin} ${fuse.dir}`];
  try {
    execFileSync('hyperfine', ['-N', '--warmup', '10', '-r', runs, '--output', 'null', '--export-json', json, ...commands]);
    const results = JSON.parse(fs.readFileSync(json, 'utf8')).results;
    for (const r of results) {
      const base = r.command.startsWith(ns) ? results[0] : results[4];
      const name = r.command.replace(ns, '[with FUSE]').replace(bin, 'zavolt').replace(node, 'node')
        .replace(fuse.dir, 'FUSE-MOUNT-POINT');
      const cpu = (r.user + r.system) / (base.user + base.system);
      console.log(`${name}: ${(r.median * 1000).toFixed(1)} ms, ${(r.median / base.median).toFixed(2)} x, CPU ${cpu.toFixed(2)} x`);
    }
  } finally {
    fs.rmSync(path.dirname(json), { recursive: true, force: true });
    for (const fn of after) await fn();
  }
})();
