'use strict';
// The process entry of zavolt: it decides where the volumes are read (in
// this process, or in a reader child when a mount it may touch can hang),
// and writes the output to the process's descriptors.
const { main, parseOrExplain, tableWidth, useColor } = require('./main');
const { mayHang, canHang, listedMounts } = require('./listing');
const { reachedMounts } = require('../mount-table');
const { READER } = require('./reader');
const { argvBytes } = require('./args');

// Writes all of `text` to the file descriptor, as the process's own
// standard streams would but without them (making them costs more than the
// rest of a short run). A descriptor left non-blocking by whoever shares it
// is waited on.
function writeAll(fd, text) {
  const fs = require('node:fs');
  const buffer = Buffer.from(text);
  for (let offset = 0; offset < buffer.length;) {
    try {
      offset += fs.writeSync(fd, buffer, offset);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
    }
  }
}

// Writes the command's output and exits with its status. Output that cannot
// be written (a full disk) is a failure, said in one line, as df says it; a
// reader that closed the pipe (`zavolt | head -1`) has all it wanted.
function exitWith({ stdout, stderr, status }) {
  let code = status;
  let said = stderr;
  try {
    writeAll(1, stdout);
  } catch (e) {
    if (e.code !== 'EPIPE') {
      const reason = /^[A-Z]+: ([^,]*)/.exec(e.message);
      said += `zavolt: write error: ${reason ? reason[1] : e.message}\n`;
      code = 1;
    }
  }
  try {
    writeAll(2, said);
  } catch {
    // nowhere left to say it
  }
  process.exit(code);
}

// One piece of a stream of output (--watch): a reader that closed the pipe
// ends the command with status 0, a failed write with 1 and one line.
function writeOrExit(fd, text) {
  try {
    writeAll(fd, text);
  } catch (e) {
    if (e.code === 'EPIPE') process.exit(0);
    if (fd === 1) exitWith({ stdout: '', stderr: `zavolt: write error: ${e.code || e.message}\n`, status: 1 });
    process.exit(1);
  }
}

// Whether standard output is a terminal, and only then its stream (whose
// module costs a few milliseconds to load): a file, a pipe or a memory
// device (/dev/null, major 1) is not one.
function terminalOutput() {
  const stats = require('node:fs').fstatSync(1);
  if (!stats.isCharacterDevice() || Math.floor(stats.rdev / 256) === 1) return null;
  return require('node:tty').isatty(1) ? process.stdout : null;
}

// Runs main() with its output captured: { stdout, stderr, status }.
function captured(argv, view, bytes = null, split = null) {
  const output = { stdout: '', stderr: '' };
  const capture = (key) => ({ write: (text) => ((output[key] += text), true) });
  return main(argv, { stdout: capture('stdout'), stderr: capture('stderr'), view, bytes, split })
    .catch((e) => {
      output.stderr += `zavolt: ${e && e.stack ? e.stack : e}\n`;
      return 1;
    })
    .then((status) => ({ ...output, status }));
}

// The process entry. A system call stuck on a hung FUSE or network mount
// cannot be interrupted, and a process whose thread is stuck that way
// cannot end before the kernel lets the call go. So when the command may
// touch such a mount (mayHang), this process never does: a listing has
// those mounts measured apart, each by a process of its own, and reads the
// rest itself (readPartApart); of the paths, those that may lead onto such
// a mount (by the table, or by a symbolic link) are looked up by a reader
// child, which is killed at the end and may stay behind only while the
// kernel holds it, and the others here (readPathsApart). Otherwise (no such
// mount in the table) the command reads in this process.
const READER_GRACE_MS = 200;
const READER_PATIENCE_MS = 2000;

function run(argv) {
  const { env } = process;
  const bytes = argvBytes(argv);
  const command = parseOrExplain(argv, { write: (text) => writeAll(2, text) }, bytes);
  if (!command) process.exit(2);
  const terminal = terminalOutput() ?? { isTTY: false };
  const view = { columns: tableWidth(terminal, env), color: useColor(terminal, env) };
  if (command.watch || command.serve) {
    // Line by line, as changes come, until a signal ends it.
    main(argv, {
      stdout: { write: (text) => writeOrExit(1, text) }, stderr: { write: (text) => writeOrExit(2, text) }, view, bytes,
    })
      .then((status) => process.exit(status));
    return;
  }
  if (command.help || command.version) {
    captured(argv, view).then(exitWith);
    return;
  }
  Promise.resolve()
    .then(() => require('../..').getMounts(require('../metrics/args').viewOf(command)))
    .then((mounts) => {
      if (!mayHang(command, mounts)) captured(argv, view, bytes).then(exitWith);
      // --metrics, and another table's listing (--root, --task), whole in
      // the reader: the readers of part take this process's mount points.
      else if (command.metrics || require('../metrics/args').hasView(command)) readWholeApart(argv, view, bytes);
      else if (command.paths.length > 0) readPathsApart(argv, view, bytes, command);
      else readPartApart(argv, view, bytes, command);
    }, (e) => {
      // The add-on does not load: its message says why and what to do.
      const message = String(e && e.message);
      exitWith({ stdout: '', stderr: `${message.startsWith('zavolt: ') ? '' : 'zavolt: '}${message}\n`, status: 1 });
    });
}

// A reader child of the command, its trace (under --debug) on our standard
// error. Its messages come over the IPC channel.
function startReader() {
  const { spawn } = require('node:child_process');
  const reader = spawn(process.execPath, [require.resolve('./reader'), READER], {
    stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
    // It is the reader already: the package need not start another.
    env: { ...process.env, ZAVOLT_READER: '0' },
  });
  reader.stderr.pipe(process.stderr, { end: false });
  return reader;
}

// The whole command in the reader: this process prints what it sends and
// exits with its status, whatever the reader's threads still wait for.
function readWholeApart(argv, view, bytes) {
  const reader = startReader();
  let result = null;
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    reader.kill('SIGKILL');
    if (!result) process.exit(reader.exitCode || 1);
    exitWith(result);
  };
  reader.on('message', (message) => {
    result = message;
    setTimeout(finish, READER_GRACE_MS); // its trace may still be in the pipe
  });
  reader.on('close', finish);
  reader.on('error', (e) => {
    process.stderr.write(`zavolt: cannot start a reader: ${e.message}\n`);
    process.exit(1);
  });
  reader.send({ argv, view, bytes: bytes && bytes.map((b) => b.toString('base64')) });
}

// A listing with mounts that can hang: those are read at once, each by a
// `stat -f` of its own (statfs-reader.js), while this process reads the
// others, and prints the whole table.
function readPartApart(argv, view, bytes, command) {
  const hanging = listedMounts(reachedMounts(), command).filter(canHang);
  const types = [...new Set(hanging.map((m) => m.fstype))];
  const records = require('./statfs-reader').statfsRecords(hanging, command);
  captured(argv, view, bytes, { types, records }).then(exitWith);
}

// Paths with mounts that can hang in the table: the paths this process may
// look up (path-split.js) are looked up here; the others, if any, by the
// reader, started at once.
function readPathsApart(argv, view, bytes, command) {
  const { lexicalMount } = require('./main');
  const { own, apart } = require('./path-split').splitPaths(command.lookups, {
    lexicalMount, lstat: require('node:fs').lstatSync, canHang,
  });
  if (apart.length === 0) {
    captured(argv, view, bytes).then(exitWith);
    return;
  }
  const reader = startReader();
  const settled = new Promise((resolve) => {
    reader.on('message', (message) => resolve(message.settled));
    reader.on('close', () => resolve(null));
    reader.on('error', () => resolve(null));
    // Its lookups end by their timeout; a reader that is stuck anyway (the
    // kernel holds it before a lookup began) is given up on a while after.
    if (command.timeoutMs > 0) setTimeout(() => resolve(null), command.timeoutMs + READER_PATIENCE_MS).unref();
  });
  reader.send({ argv, view, bytes: bytes && bytes.map((b) => b.toString('base64')), apart });
  captured(argv, view, bytes, { own, apart, settled }).then((result) => {
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      reader.kill('SIGKILL');
      exitWith(result);
    };
    // Its trace may still be in the pipe.
    if (reader.exitCode !== null || reader.signalCode !== null) end();
    reader.once('close', end);
    setTimeout(end, READER_GRACE_MS);
  });
}

module.exports = { run, captured, exitWith };
