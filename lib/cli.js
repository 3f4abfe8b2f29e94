'use strict';
// The zavolt command: prints the metadata of each path as one JSON line.
const USAGE = `usage: zavolt [--device DEV] [--fstype TYPE] [--debug] [--prefix TEXT] PATH...

Prints the capacity and identity of the filesystem holding each PATH as a
line of JSON. Exits with status 1 when any PATH fails, 2 on bad usage.`;

function parseArguments(argv) {
  const options = { paths: [], debug: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--device') options.device = value();
    else if (arg === '--fstype') options.fstype = value();
    else if (arg === '--prefix') options.prefix = value();
    else if (arg === '--debug') options.debug = true;
    else if (arg === '--help' || arg === '-h') options.help = true;
    else if (arg === '--') {
      options.paths.push(...argv.slice(i + 1));
      break;
    } else if (arg.startsWith('-') && arg !== '-') throw new Error(`unknown option ${arg}`);
    else options.paths.push(arg);
  }
  if (!options.help && options.paths.length === 0) throw new Error('no PATH given');
  return options;
}

async function main(argv) {
  const zavolt = require('..');
  const { stdout, stderr } = process;
  let options;
  try {
    options = parseArguments(argv);
  } catch (e) {
    stderr.write(`zavolt: ${e.message}\n${USAGE}\n`);
    return 2;
  }
  if (options.help) {
    stdout.write(`${USAGE}\n`);
    return 0;
  }
  if (options.debug) zavolt.setDebugLogging(true);
  if (options.prefix !== undefined) zavolt.setDebugPrefix(options.prefix);

  let status = 0;
  for (const mountPoint of options.paths) {
    const request = { mountPoint };
    if (options.device !== undefined) request.device = options.device;
    if (options.fstype !== undefined) request.fstype = options.fstype;
    try {
      const metadata = await zavolt.getVolumeMetadata(request);
      stdout.write(`${JSON.stringify({ mountPoint, ...metadata })}\n`);
    } catch (e) {
      stderr.write(`zavolt: ${mountPoint}: ${e.message}\n`);
      status = 1;
    }
  }
  return status;
}

module.exports = { main };
