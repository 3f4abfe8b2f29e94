'use strict';
// The volumes of another mount table than the process's own: the host's,
// from a container that has the host's root mounted at `root` (read from
// ROOT/proc/1/mountinfo, each measured through ROOT and its mount point),
// or those of process `pid`'s mount namespace (read from
// /proc/PID/mountinfo, each measured through /proc/PID/root). Either way the
// records name the table's own mount points, and each mount is measured by
// the add-on on its threads, under the same timeouts and gate as the
// process's own mounts, without being looked up in the process's table.
const path = require('node:path');
const { native } = require('./native');
const { invalidArgType, invalidArgValue, outOfRange, systemError } = require('./errors');

// { root } or { pid } from options, checked; null for the process's own
// table. `root` is a directory (made absolute), `pid` a process id.
function checkView(options) {
  if (options === undefined || options === null || typeof options !== 'object') return null;
  const { root, pid } = options;
  if (root !== undefined && pid !== undefined) {
    throw invalidArgValue('options.root', 'cannot be given together with options.pid', root);
  }
  if (root !== undefined) {
    if (typeof root !== 'string') throw invalidArgType('options.root', 'of type string', root);
    if (root === '' || root.includes('\0')) throw invalidArgValue('options.root', 'must be a directory', root);
    return { root: path.resolve(root) };
  }
  if (pid !== undefined) {
    if (typeof pid !== 'number') throw invalidArgType('options.pid', 'of type number', pid);
    if (!Number.isInteger(pid) || pid < 1 || pid > 4194304) throw outOfRange('options.pid', '>= 1 && <= 4194304', pid);
    return { pid };
  }
  return null;
}

// Where the view's table is read and its mounts are reached.
function viewPaths(view) {
  if (view.pid !== undefined) {
    return { table: `/proc/${view.pid}/mountinfo`, root: `/proc/${view.pid}/root`, byMountId: true };
  }
  const root = view.root === '/' ? '' : view.root;
  return { table: `${root}/proc/1/mountinfo`, root: view.root, byMountId: false };
}

// { mounts, visible } of the view's table now, entries frozen, shaped as
// getMounts gives them. A table that cannot be read throws its system error
// (ENOENT when ROOT holds no /proc, ESRCH-like ENOENT for a gone process,
// EACCES for another user's process).
function viewTable(view) {
  const { table } = viewPaths(view);
  let read;
  try {
    read = native().foreignMounts(table);
  } catch (error) {
    throw systemError({ errno: error.errno || 5, syscall: 'open', path: table });
  }
  const { mounts, visible } = read;
  for (const mount of mounts) Object.freeze(Object.freeze(mount).optionalFields);
  return { mounts, visible };
}

// The probe request of a listed mount: of the process's own table, or of the
// view's, measured through the view's root.
function listedRequest(mount, view) {
  if (!view) return { path: '', mount, listed: true };
  const { root, byMountId } = viewPaths(view);
  return { path: '', mount, listed: true, foreign: { root, byMountId, mount } };
}

module.exports = { checkView, viewTable, viewPaths, listedRequest };
