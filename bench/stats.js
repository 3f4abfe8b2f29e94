'use strict';
// The pure part of the benchmark: rotation, medians, per-repetition ratios,
// the table and the goal checks. No I/O here.

const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Repetition `rep` runs the targets starting at a different one each time,
// so that no target always runs first or right after the same neighbour.
const rotate = (items, rep) => items.map((_, i) => items[(i + rep) % items.length]);

// The metrics of one target's result, each with the sense of its ratio:
// for a time a lower ratio is better, for a rate a higher one.
function metrics(result, inFlight) {
  const out = {
    'latency median': { value: result.latencyUs.median, sense: 'time' },
    'latency p99': { value: result.latencyUs.p99, sense: 'time' },
  };
  for (const level of inFlight) {
    out[`${level} in flight`] = { value: result.throughput[level], sense: 'rate' };
  }
  return out;
}

// For each target and metric, the median over repetitions of the ratio of
// the target's figure to the baseline's figure in the same repetition.
function ratios(reps, baseline, inFlight) {
  const out = {};
  for (const name of Object.keys(reps[0])) {
    out[name] = {};
    for (const metric of Object.keys(metrics(reps[0][name], inFlight))) {
      const perRep = reps.map((rep) => {
        const ours = metrics(rep[name], inFlight)[metric].value;
        const base = metrics(rep[baseline], inFlight)[metric].value;
        return ours / base;
      });
      out[name][metric] = median(perRep);
    }
  }
  return out;
}

function medians(reps, inFlight) {
  const out = {};
  for (const name of Object.keys(reps[0])) {
    const m = {};
    for (const metric of Object.keys(metrics(reps[0][name], inFlight))) {
      m[metric] = median(reps.map((rep) => metrics(rep[name], inFlight)[metric].value));
    }
    for (const key of ['rss', 'heapUsed']) {
      const values = reps.map((rep) => rep[name].memory && rep[name].memory[key]);
      m[key] = values.some((v) => v === undefined) ? null : median(values);
    }
    m.youngGenerationGrew = reps.some((rep) => {
      const young = rep[name].memory && rep[name].memory.youngGeneration;
      return Boolean(young) && young.after !== young.before;
    });
    out[name] = m;
  }
  return out;
}

const fixed = (v, digits = 2) => (v === null || v === undefined ? '-' : v.toFixed(digits));
const mb = (bytes) => (bytes === null || bytes === undefined ? '-' : (bytes / 2 ** 20).toFixed(2));

// One Markdown table: each ratio cell is "against fs.statfs (callback) /
// against fs.promises.statfs"; memory growth in MiB; instructions per
// request where counted.
function table({ byCallback, byPromises, absolute, instructions, inFlight }) {
  const columns = ['latency median', 'latency p99', ...inFlight.map((l) => `${l} in flight`)];
  const head = ['target', ...columns.map((c) => (c.startsWith('latency') ? `${c} ×` : `rate, ${c} ×`)),
    'RSS Δ MiB', 'heap Δ MiB', 'instructions / request'];
  const lines = [`| ${head.join(' | ')} |`, `|${head.map(() => '---').join('|')}|`];
  for (const name of Object.keys(byCallback)) {
    const cells = columns.map((c) => `${fixed(byCallback[name][c])} / ${fixed(byPromises[name][c])}`);
    const ir = instructions && instructions[name] ? `${(instructions[name] / 1000).toFixed(1)}k` : '-';
    const rss = `${mb(absolute[name].rss)}${absolute[name].youngGenerationGrew ? ' *' : ''}`;
    lines.push(`| ${[name, ...cells, rss, mb(absolute[name].heapUsed), ir].join(' | ')} |`);
  }
  if (Object.values(absolute).some((a) => a.youngGenerationGrew)) {
    lines.push('', '\\* V8 grew its young generation during the memory run of some repetitions; that growth is in the figure.');
  }
  return lines.join('\n');
}

// The goals of the add-on, each with the figure it is judged on. Targets
// missing from a run (no root, no blkid) give null, which is not a pass.
function goals({ byCallback, byPromises, absolute, instructions, names }) {
  const z = names.root;
  const at = (t, m) => (t && t[m] !== undefined ? t[m] : null);
  const list = [
    ['rate at 64 in flight on /, × fs.statfs (callback)', at(byCallback[z], '64 in flight'), (v) => v >= 1.5, '≥ 1.5'],
    ['rate at 64 in flight on /, × fs.promises.statfs', at(byPromises[z], '64 in flight'), (v) => v >= 4, '≥ 4'],
    ['sequential latency (median) on /, × fs.promises.statfs', at(byPromises[z], 'latency median'), (v) => v <= 1.1, '≤ 1.1'],
    ['user-space instructions per request on /, 64 in flight', instructions ? instructions[z] : null, (v) => v <= 15000, '≤ 15000'],
    ['with a device: sequential latency of spawning blkid ÷ ours',
      names.device && names.blkid && absolute[names.device] && absolute[names.blkid]
        ? absolute[names.blkid]['latency median'] / absolute[names.device]['latency median'] : null,
      (v) => v >= 30, '≥ 30'],
    ['RSS growth over the memory run on /, MiB', absolute[z] && absolute[z].rss !== null ? absolute[z].rss / 2 ** 20 : null,
      (v) => v < 2, '< 2'],
  ];
  return list.map(([goal, value, ok, wanted]) => ({ goal, wanted, value, met: value === null ? null : ok(value) }));
}

module.exports = { median, rotate, ratios, medians, table, goals };
