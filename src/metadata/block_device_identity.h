#pragma once

#include <string>

#include "metadata/blkid_library.h"
#include "metadata/volume_metadata.h"

// The failure text for a device name with a NUL byte, which libblkid would
// read as a shorter name.
extern const char* const kDeviceNulByteMessage;

// Fills uuid and label of `metadata` from libblkid's tags for `device`. A
// libblkid failure never escapes: it becomes "Blkid warning: ..." in status.
void ReadBlockDeviceIdentity(const std::string& device, VolumeMetadata& metadata,
                             const BlkidLibrary& library);

// The same with the process's libblkid, held for the length of the lookup.
void ReadBlockDeviceIdentity(const std::string& device, VolumeMetadata& metadata);
