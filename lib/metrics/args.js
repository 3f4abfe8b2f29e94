'use strict';
// The command line of the metrics and the host view (`--metrics`,
// `--serve ADDR`, `--root DIR`, `--task PID`), for the zavolt command's
// parser: their options, their checks, and the view they name. Pure, and
// cheap to load: every run of the command loads it.

// In parseArgs's form, as the command's OPTIONS table has them.
const OPTIONS = {
  metrics: {
    type: 'boolean', help: "print the volumes once as Prometheus metrics (node_exporter's filesystem series)",
  },
  serve: {
    type: 'string', value: 'ADDR',
    help: 'serve those metrics over HTTP at /metrics until SIGTERM; ADDR is [HOST:]PORT, HOST 127.0.0.1 by default',
  },
  root: { type: 'string', value: 'DIR', help: "the host's volumes, from a container with the host's root at DIR" },
  task: { type: 'string', value: 'PID', help: "the volumes of process PID's mount namespace" },
};

// "9100", ":9100", "127.0.0.1:9100", "[::1]:9100" -> { host, port }: the
// host 127.0.0.1 when none is given, every address for ":PORT"; null when
// the text is none of these.
function parseListenAddress(text) {
  const match = /^(?:(\[[0-9a-fA-F:.%\w]+\]|[^:[\]]*):)?(\d{1,5})$/.exec(text);
  if (!match) return null;
  const port = Number(match[2]);
  if (port > 65535) return null;
  let host = match[1];
  if (host === undefined) host = '127.0.0.1';
  else if (host === '') host = '::';
  else host = host.replace(/^\[(.*)\]$/, '$1');
  return { host, port };
}

// { metrics, serve, root, task } from parseArgs's `values`; throws a
// `UsageError` (the command's) saying what is wrong.
function parseMetricsArgs(values, positionals, UsageError) {
  let serve = null;
  if (values.serve !== undefined) {
    serve = parseListenAddress(values.serve);
    if (!serve) throw new UsageError(`--serve takes [HOST:]PORT, not '${values.serve}'`);
  }
  let task = null;
  if (values.task !== undefined) {
    task = /^\d+$/.test(values.task) ? Number(values.task) : NaN;
    if (!(task >= 1 && task <= 4194304)) throw new UsageError(`--task takes a process id, not '${values.task}'`);
  }
  const root = values.root ?? null;
  if (root === '') throw new UsageError('--root takes a directory');
  if (root !== null && task !== null) throw new UsageError('--root and --task cannot be given together');
  if (values.metrics && serve) throw new UsageError('--metrics and --serve cannot be given together');
  if ((values.metrics || serve) && values.watch) throw new UsageError('--watch cannot be given with --metrics or --serve');
  const asked = values.metrics ? '--metrics' : serve ? '--serve' : root !== null ? '--root' : task !== null ? '--task' : null;
  if (asked && positionals.length > 0) throw new UsageError(`${asked} takes no PATH`);
  return { metrics: Boolean(values.metrics), serve, root, task };
}

// The host view of a parsed command line, as listVolumes and getMounts
// take it ({} for the process's own table).
function viewOf(command) {
  if (command.root !== null && command.root !== undefined) return { root: command.root };
  if (command.task !== null && command.task !== undefined) return { pid: command.task };
  return {};
}

const hasView = (command) => Object.keys(viewOf(command)).length > 0;

module.exports = { OPTIONS, parseListenAddress, parseMetricsArgs, viewOf, hasView };
