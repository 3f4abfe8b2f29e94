#pragma once

#include <string>

#include "identity/blkid_library.h"

// The failure text for a device name with a NUL byte, which libblkid would
// read as a shorter name.
extern const char* const kDeviceNulByteMessage;

// What libblkid says of a block device; `status` is "Blkid warning: ..."
// when it could not say.
struct BlockDeviceIdentity {
  std::string uuid;
  std::string label;
  std::string status;
};

// Fills uuid and label of `identity` from libblkid's tags for `device`. A
// libblkid failure never escapes: it becomes "Blkid warning: ..." in status.
void ReadBlockDeviceIdentity(const std::string& device, BlockDeviceIdentity& identity,
                             const BlkidLibrary& library);

// The same with the process's libblkid, held for the length of the lookup.
void ReadBlockDeviceIdentity(const std::string& device, BlockDeviceIdentity& identity);
