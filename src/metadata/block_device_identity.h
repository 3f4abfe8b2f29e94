#pragma once

#include <string>

#include "metadata/blkid_library.h"
#include "metadata/volume_metadata.h"

// Fills uuid and label of `metadata` from libblkid's tags for `device`. A
// libblkid failure never escapes: it becomes "Blkid warning: ..." in status.
void ReadBlockDeviceIdentity(const std::string& device, VolumeMetadata& metadata,
                             const BlkidLibrary& library = SystemBlkid());
