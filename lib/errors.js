'use strict';
// Every error the package makes itself, shaped like Node's own: argument
// errors (TypeError / RangeError with Node's codes) and system errors with
// `code`, negative `errno`, `syscall` and `path`, as fs.promises rejects with.
const os = require('node:os');
const util = require('node:util');

// "type string ('5')", "null", "an instance of Array": the "Received ..." part
// of Node's own argument errors.
function describeReceived(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'function') return `function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    const name = value.constructor && value.constructor.name;
    return name ? `an instance of ${name}` : util.inspect(value, { depth: -1 });
  }
  let shown = util.inspect(value, { colors: false });
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return `type ${typeof value} (${shown})`;
}

// Top-level arguments are "arguments", option keys "properties", as in Node.
function kind(name) {
  return name.includes('.') ? 'property' : 'argument';
}

function withCode(error, code) {
  error.code = code;
  return error;
}

// `expected` reads after "must be": "of type number", "an instance of AbortSignal".
function invalidArgType(name, expected, value) {
  return withCode(
    new TypeError(`The "${name}" ${kind(name)} must be ${expected}. Received ${describeReceived(value)}`),
    'ERR_INVALID_ARG_TYPE',
  );
}

// A value of the right type that cannot be used (an empty path, a NUL byte).
function invalidArgValue(name, reason, value) {
  const shown = util.inspect(value, { colors: false });
  return withCode(new TypeError(`The ${kind(name)} '${name}' ${reason}. Received ${shown}`), 'ERR_INVALID_ARG_VALUE');
}

// `range` reads after "It must be": ">= 0 && <= 86400000", "an integer".
function outOfRange(name, range, value) {
  return withCode(
    new RangeError(`The value of "${name}" is out of range. It must be ${range}. Received ${String(value)}`),
    'ERR_OUT_OF_RANGE',
  );
}

// An Error like the ones fs.promises rejects with, for errno number `errno`
// (positive, as the C library has it): "ENOENT: no such file or directory,
// realpath '/no/such'".
// Node makes the whole map on each call: it is made once.
let systemErrorMap = null;
function systemError({ errno, syscall, path, cause }) {
  systemErrorMap ??= util.getSystemErrorMap();
  const [code, description] = systemErrorMap.get(-errno) || [`Unknown system error ${errno}`, ''];
  const detail = description ? `${code}: ${description}` : code;
  const error = new Error(`${detail}, ${syscall} '${path}'`, cause === undefined ? undefined : { cause });
  error.errno = -errno;
  error.code = code;
  error.syscall = syscall;
  error.path = path;
  return error;
}

// ETIMEDOUT shaped like Node's fs errors for the mount `mount` (its table
// entry): `path` is its mount point, `mount` the entry. It has no `syscall`:
// the call that hung may be any step of the task.
function timeoutError(mount, message) {
  const error = new Error(`ETIMEDOUT: ${message}`);
  error.code = 'ETIMEDOUT';
  error.errno = -os.constants.errno.ETIMEDOUT;
  error.path = mount.mountPoint;
  error.mount = mount;
  return error;
}

// The AbortError of Node's own promise APIs (fs.promises.readFile and the like).
function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

// A path on a mount that the kernel names but this process's mount table
// does not show: a mount of another mount namespace, reached through
// /proc/PID/root or a descriptor passed in. Its record cannot be told.
function foreignMountError(path, mountId) {
  const error = new Error(`EXDEV: '${path}' is on mount ${mountId}, which is not in this process's mount table ` +
    '(it belongs to another mount namespace)');
  error.code = 'EXDEV';
  error.errno = -os.constants.errno.EXDEV;
  error.syscall = 'statx';
  error.path = path;
  return error;
}

// The mount table could not be read (`syscall` 'read'), or no longer be
// watched ('poll'): what every call that needs the table rejects with.
function tableReadError({ errno, syscall = 'read', cause }) {
  return systemError({ errno, syscall, path: '/proc/self/mountinfo', cause });
}

// An Error as plain data, for a channel to another process (the structured
// clone of an Error keeps only its message): its name, message and own
// fields (code, errno, syscall, path, in their order); and the Error again.
function plainError(error) {
  return { name: error.name, message: error.message, fields: { ...error } };
}
function revivedError({ name, message, fields }) {
  const error = Object.assign(new Error(message), fields);
  if (name !== 'Error') error.name = name;
  return error;
}

module.exports = {
  invalidArgType, invalidArgValue, outOfRange, systemError, timeoutError, abortError, foreignMountError,
  tableReadError, plainError, revivedError,
};
