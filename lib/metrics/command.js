'use strict';
// The command's metrics: `zavolt --metrics` prints one collection's metrics
// text; `zavolt --serve [HOST:]PORT` serves them until SIGTERM or SIGINT.
// Both honour -t, -x, -l, --all, --timeout, --root and --task.
const { VolumeCollector } = require('./collector');

// The collector's options from the parsed command line.
function collectorOptions(command) {
  return {
    timeoutMs: command.timeoutMs, skipNetworkVolumes: command.local, all: command.all, types: command.types,
    excludeTypes: command.excludeTypes, root: command.root ?? undefined, pid: command.task ?? undefined,
  };
}

// Status 0 once the text is written, failed volumes included (each is in
// the text with its device_error); 1 when the mount table cannot be read.
async function runMetrics(command, stdout, stderr) {
  let text;
  try {
    text = await new VolumeCollector(collectorOptions(command)).text();
  } catch (error) {
    stderr.write(`zavolt: ${error.message}\n`);
    return 1;
  }
  stdout.write(text);
  return 0;
}

// Serves until SIGTERM or SIGINT (status 0); says where on standard error.
// Status 1 when the address cannot be listened on.
function runServe(command, stderr) {
  const { createExporter } = require('./exporter');
  const collector = new VolumeCollector(collectorOptions(command), { watch: true });
  const server = createExporter(collector);
  return new Promise((resolve) => {
    const finish = (status) => {
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      collector.close();
      server.close(() => resolve(status));
      server.closeAllConnections();
    };
    const onSignal = () => finish(0);
    process.on('SIGINT', onSignal);
    process.on('SIGTERM', onSignal);
    server.on('error', (error) => {
      stderr.write(`zavolt: cannot serve on ${command.serve.host}:${command.serve.port}: ${error.message}\n`);
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      collector.close();
      resolve(1);
    });
    server.listen(command.serve.port, command.serve.host, () => {
      const { address, port, family } = server.address();
      const shown = family === 'IPv6' ? `[${address}]` : address;
      stderr.write(`zavolt: serving metrics on http://${shown}:${port}/metrics\n`);
    });
  });
}

module.exports = { runMetrics, runServe, collectorOptions };
