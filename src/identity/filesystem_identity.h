#pragma once

#include <string>

// What the filesystem says of itself beyond statfs.
struct FilesystemIdentity {
  std::string subvolumeUuid;  // btrfs: the subvolume's UUID
  std::string fsid;           // zfs: the fsid, 16 hex digits
};

// For fstype "btrfs" sets subvolumeUuid (the subvolume holding the open
// directory `fd`); for "zfs" sets fsid from fstatfs. Failures are only
// logged; any other fstype does nothing.
void ReadFilesystemIdentity(int fd, bool openedAsDirectory, const std::string& canonicalPath,
                            const std::string& fstype, FilesystemIdentity& identity);
