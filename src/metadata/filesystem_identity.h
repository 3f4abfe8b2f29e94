#pragma once

#include <string>

#include "metadata/volume_metadata.h"

// For fstype "btrfs" fills subvolumeUuid (the subvolume holding the open
// directory `fd`); for "zfs" fills fsid from fstatfs. Failures are only
// logged; any other fstype does nothing.
void ReadFilesystemIdentity(int fd, bool openedAsDirectory, const std::string& canonicalPath,
                            const std::string& fstype, VolumeMetadata& metadata);
