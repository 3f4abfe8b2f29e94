/*
 * Reads a filesystem's UUID and label straight from its block device and makes sure they belong to
 * one attachment of it. ReadDeviceIdentity takes the disk sequence number from sysfs, opens the
 * node, checks its device number, and takes the number from the descriptor before and after
 * ProbeDevice. Differing numbers discard the attempt. Errors travel as an errno plus the name of
 * the failed call, and the sequence number goes back with the result so callers can later tell
 * whether the device changed.
 */
#include "identity/device_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/file_descriptor.h"
#include "core/kernel.h"

#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace {

// libblkid's superblock flags: the values the probe is asked to give.
constexpr int kSublksLabel = 1 << 1;
constexpr int kSublksUuid = 1 << 3;
constexpr int kTries = 3;

// Parsing stops at the first non-digit, so "12\n" gives 12. Text without digits and a number that
// overflows both give 0, the value for unknown.
uint64_t ParseSequence(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() ? value : 0;
}

// The descriptor's disk sequence number, 0 where the kernel has none.
uint64_t DescriptorSequence(int fd) {
  __u64 seq = 0;
  return ioctl(fd, BLKGETDISKSEQ, &seq) == 0 ? seq : 0;
}

// Keeps a pointer to the library, which must therefore outlive the probe.
struct ProbeDeleter {
  const BlkidLibrary* library;
  void operator()(blkid_probe probe) const { library->free_probe(probe); }
};

// The data belongs to the probe, so it is copied out before the probe is freed. A missing tag
// gives "".
std::string Value(const BlkidLibrary& library, blkid_probe probe, const char* name) {
  const char* data = nullptr;
  size_t length = 0;
  if (library.probe_lookup_value(probe, name, &data, &length) != 0 || data == nullptr) return "";
  // `length` counts the terminating NUL.
  return std::string(data, length > 0 && data[length - 1] == '\0' ? length - 1 : length);
}

// One probe of the open device: false with `err` when it could not be read.
bool ProbeDevice(int fd, const BlkidLibrary& library, DeviceIdentity& identity, int& err) {
  blkid_probe raw = library.new_probe();
  if (raw == nullptr) {
    err = ENOMEM;
    return false;
  }
  const std::unique_ptr<blkid_struct_probe, ProbeDeleter> probe(raw, ProbeDeleter{&library});
  // Offset 0 and size 0 select the whole device.
  if (library.probe_set_device(raw, fd, 0, 0) != 0 ||
      library.probe_enable_superblocks(raw, 1) != 0 ||
      library.probe_set_superblocks_flags(raw, kSublksLabel | kSublksUuid) != 0) {
    err = errno != 0 ? errno : EIO;
    return false;
  }
  // Cleared so that an errno left by an earlier call is not reported as this probe's; EIO stands
  // in when the library sets none.
  errno = 0;
  const int rc = library.do_safeprobe(raw);
  if (rc == -1) {
    err = errno != 0 ? errno : EIO;
    return false;
  }
  // Other results still count as a successful read, with both names empty.
  if (rc == 0) {  // 1: no filesystem; -2: signatures of more than one
    identity.uuid = Value(library, raw, "UUID");
    identity.label = Value(library, raw, "LABEL");
  }
  return true;
}

}  // namespace

uint64_t DiskSequence(dev_t rdev) {
  const std::string dir =
      "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  std::string text;
  int err = 0;
  if (ReadProcFile((dir + "/diskseq").c_str(), text, err)) return ParseSequence(text);
  // A partition's directory is in its disk's.
  if (ReadProcFile((dir + "/../diskseq").c_str(), text, err)) return ParseSequence(text);
  return 0;
}

DeviceIdentity ReadDeviceIdentity(const std::string& node, dev_t rdev,
                                  const BlkidLibrary& library) {
  DeviceIdentity identity;
  if (!library.loaded() || !library.probes()) {
    identity.status = "Blkid warning: " + (library.error.empty()
                                               ? std::string("libblkid.so.1 has no low-level probe")
                                               : library.error);
    return identity;
  }
  for (int attempt = 0; attempt < kTries; ++attempt) {
    identity = DeviceIdentity();
    const uint64_t before = DiskSequence(rdev);
    // O_NONBLOCK keeps the open from waiting on the device, and O_NOCTTY keeps a terminal found at
    // this path from becoming the controlling one.
    const FileDescriptor fd(open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
      identity.err = errno;
      identity.syscall = "open";
      // Kept although the open failed: ReadDeviceFacts needs it to match udev's record when access
      // is denied.
      identity.diskseq = before;
      return identity;
    }
    struct stat st;
    int err = 0;
    if (!StatDescriptor(fd.get(), st, err)) {
      identity.err = err;
      identity.syscall = "fstat";
      return identity;
    }
    if (!S_ISBLK(st.st_mode) || st.st_rdev != rdev) {
      identity.err = ENXIO;  // the node is another device now
      identity.syscall = "open";
      return identity;
    }
    const uint64_t opened = DescriptorSequence(fd.get());
    err = 0;
    const bool probed = ProbeDevice(fd.get(), library, identity, err);
    const uint64_t after = DescriptorSequence(fd.get());
    const uint64_t now = opened != 0 ? opened : before;
    // Before 41 and opened 42 means the device changed before the open; opened 41 and after 42
    // means it changed during the probe. A 0 from sysfs or the descriptor cannot be compared with
    // the other. This test precedes the probe's error, so a failure caused by a change is retried
    // too.
    if ((before != 0 && opened != 0 && before != opened) || opened != after) continue;
    if (!probed) {
      identity.uuid.clear();
      identity.label.clear();
      identity.err = err;
      identity.syscall = "read";
    }
    identity.diskseq = now;
    return identity;
  }
  // Every attempt saw a change, so no names and no sequence number are given.
  identity = DeviceIdentity();
  identity.err = ESTALE;
  identity.syscall = "read";
  return identity;
}
