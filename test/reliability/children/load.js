'use strict';
// Puts COUNT requests in flight at once, cycling through KINDS, and reports,
// for each kind, every distinct answer it got and how often.
// Usage: load.js COUNT KINDS_JSON  (KINDS: [{ name, options }])
const zavolt = require(process.env.ZAVOLT_PACKAGE);

const count = Number(process.argv[2]);
const kinds = JSON.parse(process.argv[3]);

const answer = (r) =>
  JSON.stringify({
    size: r.size,
    used: r.used,
    available: r.available,
    uuid: r.uuid,
    label: r.label,
    status: r.status,
  });

const started = process.hrtime.bigint();
const pending = [];
for (let i = 0; i < count; i++) {
  const kind = kinds[i % kinds.length];
  pending.push(zavolt.getVolumeMetadata(kind.options).then(answer, (e) => `${e.constructor.name}: ${e.message}`));
}
Promise.all(pending).then((answers) => {
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const seen = {};
  answers.forEach((a, i) => {
    const name = kinds[i % kinds.length].name;
    seen[name] ??= {};
    seen[name][a] = (seen[name][a] || 0) + 1;
  });
  console.log(JSON.stringify({ pool: process.env.UV_THREADPOOL_SIZE, count, seconds, seen }));
});
