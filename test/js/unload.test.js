'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { makeImage, needTools, run, runNode } = require('../helpers/system');

// Only Workers load the package here, so each round's exit unloads the add-on
// and the next round loads it afresh. Nothing of a round may stay behind: not
// libblkid (closed with the add-on) nor, under the sanitizer run's leak check,
// any memory.
test('the add-on unloads with its last environment and loads again, leaving nothing behind', (t) => {
  if (!needTools(t, 'mkfs.ext4')) return;
  const image = makeImage(t, 8);
  const uuid = '5a5a5a5a-0b0a-4908-8706-050403020100';
  run('mkfs.ext4', ['-q', '-F', '-U', uuid, image]);
  const { status, stdout, stderr } = runNode(`
    const fs = require('node:fs');
    const { Worker } = require('node:worker_threads');
    const mapped = (name) => fs.readFileSync('/proc/self/maps', 'utf8').includes(name);
    const round = () => new Promise((resolve, reject) => {
      const w = new Worker(\`
        const z = require(process.env.ZAVOLT_PACKAGE);
        z.getVolumeMetadata({ mountPoint: '/', device: process.argv[2] })
          .then((r) => require('node:worker_threads').parentPort.postMessage([r.uuid, r.status]));\`,
        { eval: true, argv: [${JSON.stringify(image)}] });
      let answer;
      w.on('message', (m) => { answer = m; });
      w.on('error', reject);
      w.on('exit', () => resolve([...answer, mapped('zavolt.node'), mapped('libblkid')]));
    });
    (async () => {
      const rounds = [];
      for (let i = 0; i < 10; i++) rounds.push(await round());
      console.log(JSON.stringify(rounds));
    })();`);
  assert.equal(status, 0, stderr);
  assert.equal(stderr, '');
  // uuid, status, add-on still mapped, libblkid still mapped
  assert.deepEqual(JSON.parse(stdout), Array(10).fill([uuid, '', false, false]));
});
