'use strict';
// Prometheus's own programs for the metrics tests: the text format read
// back, free ports, and the distribution's prometheus and
// prometheus-node-exporter started with their own ports and temp dirs
// (never a system service), each stopped by the caller's cleanup.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

// The samples of a metrics text: Map "name{a="1",b="2"}" (labels sorted by
// name, empty ones left out, as Prometheus stores them) -> value.
function parseMetrics(text) {
  const samples = new Map();
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const match = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)(?: \d+)?$/.exec(line);
    if (!match) throw new Error(`not a sample line: ${line}`);
    const [, name, labelText = '', value] = match;
    const labels = {};
    for (const [, key, raw] of labelText.matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) {
      labels[key] = raw.replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
    }
    samples.set(seriesKey(name, labels), Number(value));
  }
  return samples;
}

function seriesKey(name, labels) {
  const pairs = Object.keys(labels).filter((key) => labels[key] !== '' && key !== '__name__' && key !== 'job' &&
    key !== 'instance').sort().map((key) => `${key}=${JSON.stringify(labels[key])}`);
  return `${name}{${pairs.join(',')}}`;
}

// A port no one listens on now, from the system.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once `url` answers 200, or rejects after `ms`.
async function waitForHttp(url, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    try {
      const response = await fetch(url);
      if (response.ok) return response;
    } catch {
      // not listening yet
    }
    if (Date.now() > until) throw new Error(`no answer from ${url} within ${ms} ms`);
    await sleep(100);
  }
}

// A started program, ended (SIGTERM, then SIGKILL) by stop().
function started(command, args, logFile) {
  const log = fs.openSync(logFile, 'w');
  const child = spawn(command, args, { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  return {
    child,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      child.once('exit', () => {
        clearTimeout(timer);
        resolve();
      });
      child.kill('SIGTERM');
      return undefined;
    }),
  };
}

// node_exporter on its own port with only the collectors named.
async function startNodeExporter(dir, name, collectorArgs) {
  const port = await freePort();
  const program = started('prometheus-node-exporter', [
    '--collector.disable-defaults', ...collectorArgs, `--web.listen-address=127.0.0.1:${port}`,
  ], path.join(dir, `${name}.log`));
  await waitForHttp(`http://127.0.0.1:${port}/metrics`);
  return { ...program, port };
}

// Prometheus scraping `targets` ({ job: 'host:port' }) every second, its
// data in `dir`. query(expr) gives the instant vector's [{ metric, value }].
async function startPrometheus(dir, targets) {
  const port = await freePort();
  const config = path.join(dir, 'prometheus.yml');
  const jobs = Object.entries(targets).map(([job, target]) =>
    `  - job_name: ${job}\n    scrape_interval: 1s\n    scrape_timeout: 1s\n    static_configs:\n      - targets: ['${target}']`);
  fs.writeFileSync(config, `global:\n  scrape_interval: 1s\nscrape_configs:\n${jobs.join('\n')}\n`);
  const program = started('prometheus', [
    `--config.file=${config}`, `--storage.tsdb.path=${path.join(dir, 'tsdb')}`,
    `--web.listen-address=127.0.0.1:${port}`, '--web.enable-lifecycle',
  ], path.join(dir, 'prometheus.log'));
  const base = `http://127.0.0.1:${port}`;
  await waitForHttp(`${base}/-/ready`, 30000);
  const query = async (expr) => {
    const response = await fetch(`${base}/api/v1/query?query=${encodeURIComponent(expr)}`);
    const body = await response.json();
    if (body.status !== 'success') throw new Error(`query ${expr}: ${JSON.stringify(body)}`);
    return body.data.result.map(({ metric, value }) => ({ metric, value: Number(value[1]) }));
  };
  return { ...program, port, query };
}

module.exports = { parseMetrics, seriesKey, freePort, waitForHttp, startNodeExporter, startPrometheus, sleep, started };
