// The JavaScript that the add-on's getVolumeMetadata runs on its fast paths,
// handed to the add-on once per environment when the package loads it
// (binding.js): the reader of a request's options and the factory of its
// records. One call of compiled code each, instead of one engine entry per
// property; without them (the add-on loaded by itself) the add-on does the
// same natively, property by property, for the same options and objects.
//
// This file is in sloppy mode on purpose: the factory makes its objects by
// plain assignment in sloppy mode, as napi_set_named_property does.

// Presence tests and reads of the options, in the order and number the
// native sequence (ParseVolumeMetadataOptions) makes them. It stops where
// that sequence would stop and says why, by a number the add-on turns into
// the very error it would throw; every conversion and every error is still
// made natively. Returns the mountPoint when no other option is given (or
// fstype is not a string), else [mountPoint, timeoutMs, device, fstype,
// skipNetworkVolumes] with undefined for those not given.
function readOptions(o) {
  'use strict';
  if (!('mountPoint' in o) || typeof o.mountPoint !== 'string') return 0;
  var mountPoint = o.mountPoint;
  if (typeof mountPoint !== 'string') return 1;
  if (mountPoint === '') return 2;
  var plain = true, timeoutMs, device, fstype, skipNetworkVolumes;
  if ('timeoutMs' in o) {
    timeoutMs = o.timeoutMs;
    if (typeof timeoutMs !== 'number') return 3;
    if (!(timeoutMs >= 0) || !(timeoutMs <= 86400000)) return 4;
    plain = false;
  }
  if ('device' in o) {
    device = o.device;
    if (typeof device !== 'string') return 1;
    plain = false;
  }
  if ('fstype' in o) {
    fstype = o.fstype;
    if (typeof fstype === 'string') {
      fstype = o.fstype;
      if (typeof fstype !== 'string') return 1;
      plain = false;
    } else {
      fstype = undefined;
    }
  }
  if ('skipNetworkVolumes' in o) {
    skipNetworkVolumes = o.skipNetworkVolumes;
    if (typeof skipNetworkVolumes !== 'boolean') return 5;
    plain = false;
  }
  return plain ? mountPoint : [mountPoint, timeoutMs, device, fstype, skipNetworkVolumes];
}

// Called once with a Float64Array of three elements: returns the factory of
// every record whose fields beyond the byte counts are label, uuid,
// subvolumeUuid, fsid and status (VolumeMetadata::FitsFactory). It makes the
// same object as VolumeMetadata::ToObject(env): the same keys in the same
// order; subvolumeUuid and fsid only when given and not null. The byte counts come
// from the array, which the add-on fills just before the call, and are read
// before any assignment can run a setter.
function makeRecordFactory(sizes) {
  return function (label, uuid, status, subvolumeUuid, fsid) {
    var size = sizes[0], used = sizes[1], available = sizes[2];
    var o = {};
    o.label = label; o.fstype = null; o.size = size; o.used = used; o.available = available;
    o.uuid = uuid;
    if (subvolumeUuid != null) o.subvolumeUuid = subvolumeUuid;
    if (fsid != null) o.fsid = fsid;
    o.mountFrom = null; o.mountName = null; o.uri = null; o.status = status;
    o.remoteHost = null; o.remoteShare = null; o.isSystemVolume = false; o.isReadOnly = false;
    return o;
  };
}

module.exports = { readOptions, makeRecordFactory };
