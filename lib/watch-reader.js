'use strict';
// zavolt --watch's watcher, whose measurements of mounts that can hang for
// good (FUSE, network and automount points, as the command decides for its
// listing) are made by a reader: a child process of the command. A thread
// stuck in such a mount cannot be interrupted, and a process with one
// cannot end before the kernel lets the call go; the command itself
// touches no such mount, so it ends as soon as it is told to, and kills the
// reader, which may stay behind only while the kernel holds it. The watch
// itself (mount events, statmount, the table) never touches a filesystem.
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { plainRecord, revivedRecord } = require('./record');

const READER = '--zavolt-watch-reader';

// The reader, started on first use: { measure(mount, unique, timeoutMs), end() }.
function reader() {
  let child = null;
  let next = 1;
  const waiting = new Map(); // request id -> resolve
  const start = () => {
    const { fork } = require('node:child_process');
    child = fork(__filename, [READER], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'], serialization: 'advanced' });
    child.on('message', ({ id, record }) => {
      const resolve = waiting.get(id);
      waiting.delete(id);
      if (resolve) resolve(revivedRecord(record));
    });
    // A reader that ended (killed by someone) leaves its mounts unmeasured.
    child.on('exit', () => {
      for (const resolve of waiting.values()) resolve(null);
      waiting.clear();
      child = null;
    });
    child.unref();
    child.channel.unref();
  };
  return {
    measure(mount, unique, timeoutMs) {
      if (!child) start();
      const id = next++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        // A reader that has just ended: the mount is left unmeasured.
        child.send({ id, mount: { ...mount }, unique, timeoutMs }, (error) => {
          if (error && waiting.delete(id)) resolve(null);
        });
      });
    },
    end() {
      if (child) child.kill('SIGKILL');
    },
  };
}

// watchVolumes(options) for the command: mounts that `canHang(mount)` are
// measured by the reader, the rest here. close() also ends the reader.
function watchThroughReader(options, canHang) {
  const { watchVolumesWith } = require('./watch');
  const apart = reader();
  const watcher = watchVolumesWith(options, {
    measure: (mount, unique, gate) => (canHang(mount) ? apart.measure(mount, unique, gate.limitMs) : null),
  });
  watcher.once('close', () => apart.end());
  const close = watcher.close.bind(watcher);
  watcher.close = () => {
    apart.end();
    return close();
  };
  return watcher;
}

// The reader's side: each request measured as the watcher would measure it.
function serve() {
  const { listedRecord } = require('./volume-info');
  const { limits } = require('./timeouts');
  process.on('message', ({ id, mount, unique, timeoutMs }) => {
    listedRecord(mount, limits({ timeoutMs }, performance.now()), unique).then((record) => {
      process.send({ id, record: plainRecord(record) });
    });
  });
  process.on('disconnect', () => process.exit(0));
}

if (require.main === module && process.argv[2] === READER && process.send) serve();

module.exports = { watchThroughReader, READER, file: path.join(__dirname, 'watch-reader.js') };
