'use strict';
// The package's record of a volume (getVolumeInfo, listVolumes, the watch's
// changes, the command's rows), made here and only here: every field is
// written by this file, in the record's key order. The add-on answers with
// facts (the mount table's entry, the probe's figures, errno values); this
// file turns them into the record. A new field of the record is added to
// `volumeRecord` (and, for a fact of the device, to `measuredRecord`; for a
// field that holds an Error, to RECORD_ERRORS).
const { isSystemMount, isNetworkMount, parseNetworkSource } = require('./volume-kinds');
const { decodeUdevName } = require('./udev');
const { systemError, foreignMountError, plainError, revivedError } = require('./errors');

// The status of a network volume reported without being touched.
const SKIPPED_NETWORK = 'skipped network volume';

// The record: `mountPoint`, then the add-on's fields in its own key order,
// completed from the mount table, then the inode counts. `measured` holds
// the figures of a measurement (size, used, available, inodes, inodesFree,
// and label, uuid, subvolumeUuid, fsid where known), or is null for a
// volume that was not measured (capacity null).
function volumeRecord(mount, measured, status = measured ? measured.status : '') {
  const network = isNetworkMount(mount) ? parseNetworkSource(mount.fstype, mount.source) : null;
  const figures = measured || {};
  const record = {
    mountPoint: mount.mountPoint,
    label: figures.label ?? null,
    fstype: mount.fstype,
    size: figures.size ?? null,
    used: figures.used ?? null,
    available: figures.available ?? null,
    uuid: figures.uuid ?? null,
  };
  if (figures.subvolumeUuid !== undefined) record.subvolumeUuid = figures.subvolumeUuid;
  if (figures.fsid !== undefined) record.fsid = figures.fsid;
  record.mountFrom = mount.source;
  record.mountName = null;
  record.uri = network ? network.uri : null;
  record.status = status;
  if (network) record.remote = true;
  record.remoteHost = network ? network.remoteHost : null;
  record.remoteShare = network ? network.remoteShare : null;
  record.isSystemVolume = isSystemMount(mount);
  record.isReadOnly = mount.isReadOnly;
  record.inodes = measured ? figures.inodes : null;
  record.inodesUsed = measured ? figures.inodes - figures.inodesFree : null;
  record.inodesFree = measured ? figures.inodesFree : null;
  return record;
}

// The record of a mount from the mount table alone: capacity null.
const tableRecord = (mount) => volumeRecord(mount, null);

// A network volume reported without being touched.
const skippedRecord = (mount) => volumeRecord(mount, null, SKIPPED_NETWORK);

// A mount that could not be measured: the mount table's fields, capacity
// null, and `error`.
function failedRecord(mount, error) {
  const record = tableRecord(mount);
  record.error = error;
  return record;
}

// The record of a measured volume (a probe's outcome). UUID and label are
// the device's as it is now: read from it, or, where this process may not
// open it, udev's names for it when udev's record is of the device as it is
// now; else null, and `identityError` says why.
function measuredRecord(mount, measured) {
  const record = volumeRecord(mount, measured);
  if (measured.udevUuid !== null) {
    record.uuid = decodeUdevName(measured.udevUuid);
    record.label = measured.udevLabel === null ? null : decodeUdevName(measured.udevLabel);
  }
  if (measured.identityErrno !== 0) {
    record.identityError = systemError({
      errno: measured.identityErrno, syscall: measured.identitySyscall, path: measured.device,
    });
  }
  return record;
}

// The record of the table entry `mount` from the outcome of its listed
// probe (measured by its mount id through its own mount point), whose mount
// fields are the kernel's account of the mount it measured: null when that
// no longer reaches it (gone or covered); a failure or timeout gives the
// table's record, capacity null, with `error`.
function recordOfListed(mount, { result, error }) {
  if (result && result.kind === 'measured') return measuredRecord(result.mount, result);
  if (result && result.kind === 'gone') return null;
  if (error) return failedRecord(mount, error);
  if (result.kind === 'foreign') return failedRecord(mount, foreignMountError(mount.mountPoint, result.mountId));
  return failedRecord(mount, systemError({ errno: result.errno, syscall: result.syscall, path: mount.mountPoint }));
}

// The record of a mount that is gone: the last one known, without capacity
// and without the error of its last measurement.
function unmountedRecord(record) {
  const gone = { ...record, size: null, used: null, available: null, inodes: null, inodesUsed: null, inodesFree: null };
  delete gone.error;
  return gone;
}

// The fields that hold an Error (`error` of a listed volume, `identityError`).
const RECORD_ERRORS = ['error', 'identityError'];

// A record as plain data, for a channel to another process (the structured
// clone of an Error keeps only its message), and the record again from it.
function plainRecord(record) {
  if (record === null) return null;
  const copy = { ...record };
  for (const key of RECORD_ERRORS) if (copy[key]) copy[key] = plainError(copy[key]);
  return copy;
}
function revivedRecord(record) {
  if (record === null) return null;
  for (const key of RECORD_ERRORS) if (record[key]) record[key] = revivedError(record[key]);
  return record;
}

module.exports = {
  SKIPPED_NETWORK, volumeRecord, tableRecord, skippedRecord, failedRecord, measuredRecord, recordOfListed,
  unmountedRecord, plainRecord, revivedRecord,
};
