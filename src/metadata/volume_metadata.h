#pragma once

#include <string>

// The result of one request, filled on the pool thread. Fields are declared
// in the order their JavaScript properties are created.
struct VolumeMetadata {
  std::string label;
  std::string fstype;
  double size = 0.0;
  double used = 0.0;
  double available = 0.0;
  std::string uuid;
  std::string subvolumeUuid;
  std::string fsid;
  std::string mountFrom;
  std::string mountName;
  std::string uri;
  std::string status;
  bool remote = false;
  std::string remoteHost;
  std::string remoteShare;
  bool isSystemVolume = false;
  bool isReadOnly = false;
  std::string volumeRole;

  // Whether the package's record factory (PreparedValues::recordFactory,
  // makeRecordFactory in lib/metadata-record.js) builds this record: every
  // field beyond the byte counts, label, uuid, subvolumeUuid, fsid and
  // status has its default.
  bool FitsFactory() const;
};
