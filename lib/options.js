'use strict';
// Checks of the arguments of getVolumeInfo and listVolumes, in one place.
// A key whose value is undefined counts as not given; unknown keys are
// ignored, as Node's own options objects do.
const { fileURLToPath } = require('node:url');
const { invalidArgType, invalidArgValue, outOfRange } = require('./errors');

const DEFAULT_TIMEOUT_MS = 5000;
const MAX_TIMEOUT_MS = 86400000; // one day

// Node's own test for a WHATWG URL, which also takes one from another realm.
function isUrl(value) {
  return value instanceof URL || (value !== null && typeof value === 'object' && Boolean(value.href) &&
    Boolean(value.protocol) && value.auth === undefined && value.path === undefined);
}

// The path as a string or, as fs takes it, a Buffer of its bytes (names
// need not be UTF-8); a file: URL converted (Node's own TypeErrors for
// other schemes and hosts).
function checkPath(value) {
  let given = isUrl(value) ? fileURLToPath(value) : value;
  if (given instanceof Uint8Array && !Buffer.isBuffer(given)) {
    given = Buffer.from(given.buffer, given.byteOffset, given.byteLength);
  }
  if (typeof given !== 'string' && !Buffer.isBuffer(given)) {
    throw invalidArgType('path', 'of type string or an instance of Buffer or URL', value);
  }
  if (given.length === 0) throw invalidArgValue('path', 'must be a non-empty string', given);
  if (typeof given === 'string' ? given.includes('\0') : given.includes(0)) {
    throw invalidArgValue('path', 'must be a string or URL without null bytes', given);
  }
  return given;
}

function checkBoolean(options, key) {
  const value = options[key];
  if (value === undefined) return false;
  if (typeof value !== 'boolean') throw invalidArgType(`options.${key}`, 'of type boolean', value);
  return value;
}

function checkTimeout(options) {
  const value = options.timeoutMs;
  if (value === undefined) return DEFAULT_TIMEOUT_MS;
  const name = 'options.timeoutMs';
  if (typeof value !== 'number') throw invalidArgType(name, 'of type number', value);
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (value < 0 || value > MAX_TIMEOUT_MS) throw outOfRange(name, `>= 0 && <= ${MAX_TIMEOUT_MS}`, value);
  return value;
}

// An AbortSignal, also one of another realm (a Worker's): anything that
// has `aborted` and the listener methods the package calls.
function isAbortSignal(value) {
  if (value instanceof AbortSignal) return true;
  return value !== null && typeof value === 'object' && typeof value.aborted === 'boolean' &&
    typeof value.addEventListener === 'function' && typeof value.removeEventListener === 'function';
}

function checkSignal(options) {
  const { signal } = options;
  if (signal === undefined) return undefined;
  if (!isAbortSignal(signal)) throw invalidArgType('options.signal', 'an instance of AbortSignal', signal);
  return signal;
}

// A list of filesystem types: an array of strings, or null when not given.
function checkTypes(options, key) {
  const value = options[key];
  if (value === undefined) return null;
  if (!Array.isArray(value) || !value.every((type) => typeof type === 'string')) {
    throw invalidArgType(`options.${key}`, 'an array of strings', value);
  }
  return value.slice();
}

// { timeoutMs, skipNetworkVolumes, signal }, and includeSystem when asked
// for (listVolumes, the watch); `types` and `excludeTypes` when asked for
// (listVolumes).
function checkOptions(options, { includeSystem = false, types = false } = {}) {
  if (options === undefined) options = {};
  else if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw invalidArgType('options', 'of type object', options);
  }
  const checked = {
    timeoutMs: checkTimeout(options),
    skipNetworkVolumes: checkBoolean(options, 'skipNetworkVolumes'),
    signal: checkSignal(options),
  };
  if (includeSystem) checked.includeSystem = checkBoolean(options, 'includeSystem');
  if (types) {
    checked.types = checkTypes(options, 'types');
    checked.excludeTypes = checkTypes(options, 'excludeTypes');
  }
  return checked;
}

module.exports = { checkPath, checkOptions, DEFAULT_TIMEOUT_MS, MAX_TIMEOUT_MS };
