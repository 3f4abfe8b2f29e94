#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "identity/blkid_library.h"

// The disk sequence number the kernel gives block device `rdev` now (a
// partition has its disk's), from sysfs; 0 where the kernel has none
// (before Linux 5.15). Loop devices get a new one on every attach.
uint64_t DiskSequence(dev_t rdev);

// UUID and label of the filesystem on a block device as it is now: read by
// libblkid's low-level probe from the device itself, opened here, never from
// libblkid's cache file (which answers for a device the caller may not open
// with what root last read there, and for one read in the last 2 s with
// that reading).
struct DeviceIdentity {
  std::string uuid;  // empty when the device has none or was not read
  std::string label;
  uint64_t diskseq = 0;  // the device's disk sequence number when read; 0 unknown
  int err = 0;           // why it was not read: errno of `syscall` on the node
  const char* syscall = "";
  std::string status;  // "Blkid warning: ..." when libblkid cannot probe
};

// Opens `node`, checks that it is still block device `rdev`, and probes it
// with `library`; a probe that straddles a new attach of the device (its
// disk sequence number changed meanwhile) is made again, and after a few
// tries gives ESTALE.
DeviceIdentity ReadDeviceIdentity(const std::string& node, dev_t rdev, const BlkidLibrary& library);
