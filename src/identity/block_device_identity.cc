/*
 * Looks up a device's UUID and label through a short-lived libblkid cache and turns exceptions
 * into a status text. A missing library takes the same path, since the BlkidCache constructor
 * throws for it.
 */
#include "identity/block_device_identity.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "core/debug_log.h"
#include "core/fs_exception.h"
#include "identity/blkid_cache.h"

namespace {

// libblkid returns tag values in malloc'd memory, which must go back through free, not delete.
struct FreeDeleter {
  void operator()(char* value) const { free(value); }
};
using BlkidString = std::unique_ptr<char, FreeDeleter>;

}  // namespace

const char* const kDeviceNulByteMessage = "Invalid device name containing null byte";

void ReadBlockDeviceIdentity(const std::string& device, BlockDeviceIdentity& identity,
                             const BlkidLibrary& library) {
  try {
    // libblkid takes a C string: "/dev/a\0junk" would name /dev/a.
    if (memchr(device.data(), '\0', device.size()) != nullptr) {
      throw Zavolt::FSException(kDeviceNulByteMessage);
    }
    // Declared before the strings, so they are freed first and the cache is released last, also
    // when something throws.
    BlkidCache cache(library);
    BlkidString uuid(library.get_tag_value(cache.get(), "UUID", device.c_str()));
    // Null means no value was found: the field keeps its content and status is not set.
    if (uuid) {
      identity.uuid = uuid.get();
      DebugLog("[LinuxMetadataWorker] found UUID for %s: %s", device.c_str(),
               identity.uuid.c_str());
    }
    BlkidString label(library.get_tag_value(cache.get(), "LABEL", device.c_str()));
    if (label) {
      identity.label = label.get();
      DebugLog("[LinuxMetadataWorker] found label for %s: %s", device.c_str(),
               identity.label.c_str());
    }
  } catch (const std::exception& e) {
    DebugLog("[LinuxMetadataWorker] blkid error for %s: %s", device.c_str(), e.what());
    identity.status = std::string("Blkid warning: ") + e.what();
  }
}

void ReadBlockDeviceIdentity(const std::string& device, BlockDeviceIdentity& identity) {
  // Must stay alive through the call below, which uses the library by reference.
  const SystemBlkidLease lease;
  ReadBlockDeviceIdentity(device, identity, lease.library());
}
