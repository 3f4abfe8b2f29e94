'use strict';
// The rows of a listing's mounts that can hang for good (FUSE, network,
// automount), read apart from this process: each mount's statfs, the one
// system call df makes for it, by `stat -f` (coreutils) in a process of its
// own. A process stuck in the kernel on a dead server holds nothing of
// ours: this process gives up on it at the timeout, and exits while it
// stays behind, until the kernel lets it go. Such mounts have no block
// device, so statfs's figures are all their record has to measure; the
// mount table gives the rest.
const { volumeRecord, failedRecord } = require('../record');
const { systemError, timeoutError } = require('../errors');

// f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree.
const FORMAT = '%S %b %f %a %c %d';

// stat's message for each errno a mount that failed may give.
const MESSAGES = {
  'Permission denied': 'EACCES',
  'Operation not permitted': 'EPERM',
  'No such file or directory': 'ENOENT',
  'Transport endpoint is not connected': 'ENOTCONN',
  'Input/output error': 'EIO',
  'Stale file handle': 'ESTALE',
  'Host is down': 'EHOSTDOWN',
};

// The record of `mount` from stat's line, as the package makes it from the
// same figures.
function recordOf(mount, line) {
  const [frsize, blocks, bfree, bavail, files, ffree] = line.trim().split(' ').map(BigInt);
  const bytes = (count) => Number(count * frsize);
  return volumeRecord(mount, {
    size: bytes(blocks),
    used: bytes(blocks - bfree),
    available: bytes(bavail),
    inodes: Number(files),
    inodesFree: Number(ffree),
    label: null,
    uuid: null,
    status: '',
  });
}

function errorOf(mount, stderr) {
  const reason = Object.keys(MESSAGES).find((text) => stderr.includes(text));
  const { errno } = require('node:os').constants;
  if (!reason) return Object.assign(new Error(stderr.trim() || 'stat -f failed'), { code: 'EIO' });
  return systemError({ errno: errno[MESSAGES[reason]], syscall: 'statfs', path: mount.mountPoint });
}

// The package's words for a mount that did not answer.
const timedOut = (mount, timeoutMs) =>
  timeoutError(mount, `the filesystem at '${mount.mountPoint}' did not answer within ${timeoutMs} ms`);

// The records of `mounts`, in their order, each read by its own `stat -f`
// started at once; after `timeoutMs` (0: no limit) a mount that has not
// answered has its row with a timeout error.
function statfsRecords(mounts, { timeoutMs }) {
  const { spawn } = require('node:child_process');
  return Promise.all(mounts.map((mount) => new Promise((resolve) => {
    let out = '';
    let err = '';
    let timer = null;
    const child = spawn('stat', ['-f', '-c', FORMAT, '--', mount.mountPoint], {
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    const done = (record) => {
      if (timer) clearTimeout(timer);
      timer = null;
      resolve(record);
    };
    child.stdout.setEncoding('utf8').on('data', (chunk) => (out += chunk));
    child.stderr.setEncoding('utf8').on('data', (chunk) => (err += chunk));
    child.on('error', (error) => done(failedRecord(mount, error)));
    child.on('close', (code) => done(code === 0 ? recordOf(mount, out) : failedRecord(mount, errorOf(mount, err))));
    if (timeoutMs > 0) {
      timer = setTimeout(() => {
        // Left behind: it ends when the kernel lets it go.
        child.stdout.destroy();
        child.stderr.destroy();
        child.kill('SIGKILL');
        child.unref();
        done(failedRecord(mount, timedOut(mount, timeoutMs)));
      }, timeoutMs);
    }
  })));
}

module.exports = { statfsRecords, recordOf };
