'use strict';
// The metrics for a Node program that serves its own through prom-client:
// the same series as `zavolt --metrics`, as gauges registered with the
// Registry the program passes in (never prom-client's global one), each
// filled by its collect() hook from one measurement per scrape.
const { VolumeCollector } = require('./collector');

// prom-client, the program's own copy: an optional peer dependency.
function promClient() {
  try {
    return require('prom-client');
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    throw Object.assign(new Error("zavolt/prometheus needs prom-client: npm install prom-client"), {
      code: 'ERR_MODULE_NOT_FOUND', cause: error,
    });
  }
}

function isRegistry(value) {
  return value !== null && typeof value === 'object' && typeof value.registerMetric === 'function' &&
    typeof value.removeSingleMetric === 'function';
}

// Registers the volume gauges with `registry`; returns { close() }, which
// takes them out again and stops the mount watch. Options: those of the
// metrics text (timeoutMs, skipNetworkVolumes, all, types, excludeTypes,
// root, pid).
function registerVolumeMetrics(registry, options) {
  if (!isRegistry(registry)) {
    const { invalidArgType } = require('../errors');
    throw invalidArgType('registry', 'a prom-client Registry', registry);
  }
  const { Gauge } = promClient();
  const collector = new VolumeCollector(options, { watch: true });
  // The families of the scrape under way: every gauge's collect() of one
  // scrape starts before the first has finished, and they share it.
  let current = null;
  const families = () => {
    if (!current) {
      current = collector.collect().finally(() => {
        current = null;
      });
    }
    return current;
  };
  // The family names and help texts as the metrics text has them.
  const layout = require('./format').metricFamilies([], { durationSeconds: 0 });
  const registered = [];
  const unregister = () => {
    for (const name of registered) registry.removeSingleMetric(name);
    registered.length = 0;
    collector.close();
  };
  try {
    for (const { name, help, labelNames } of layout) register(name, help, labelNames);
  } catch (error) {
    // A name the registry has already: none of ours stays behind.
    unregister();
    throw error;
  }
  function register(name, help, labelNames) {
    new Gauge({
      name, help, labelNames, registers: [registry],
      async collect() {
        const family = (await families()).find((f) => f.name === name);
        this.reset();
        for (const { labels, value } of family.samples) {
          if (labelNames.length) this.set(labels, value);
          else this.set(value);
        }
      },
    });
    registered.push(name);
  }
  return { close: unregister };
}

// The metrics text once, for a program without prom-client.
async function metricsText(options) {
  return new VolumeCollector(options).text();
}

module.exports = { registerVolumeMetrics, metricsText };
