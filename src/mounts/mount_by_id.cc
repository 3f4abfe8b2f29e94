/*
 * Asks the kernel for one mount by its unique id and turns the binary answer into the MountEntry a
 * mountinfo line would give. MountById makes the system call, enlarging its buffer as needed, and
 * DecodeStatMount checks the answer and rebuilds the option texts from flag bits. Once the call
 * proves unusable, the shared `unsupported` flag makes later calls fail with ENOSYS at once, so
 * callers can turn to the mount table.
 */
#include "mounts/mount_by_id.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

#ifndef SYS_statmount
#define SYS_statmount 457
#endif

// MOUNT_ATTR_* of the mount, SB_* of its superblock, MS_* of its
// propagation: the bits a mountinfo line spells out.
constexpr uint64_t kAttrReadOnly = 0x1;
constexpr uint64_t kAttrNoSuid = 0x2;
constexpr uint64_t kAttrNoDev = 0x4;
constexpr uint64_t kAttrNoExec = 0x8;
// Access time is a field of several bits, to be compared as a whole: relatime is its value 0 and
// could not be tested as a bit.
constexpr uint64_t kAttrAtimeMask = 0x70;
constexpr uint64_t kAttrRelatime = 0x00;
constexpr uint64_t kAttrNoatime = 0x10;
constexpr uint64_t kAttrNoDirAtime = 0x80;
constexpr uint64_t kAttrIdmap = 0x100000;
constexpr uint64_t kAttrNoSymFollow = 0x200000;
constexpr uint32_t kSbReadOnly = 0x1;
constexpr uint32_t kSbSync = 0x10;
constexpr uint32_t kSbDirSync = 0x80;
constexpr uint32_t kSbLazyTime = 0x2000000;
constexpr uint64_t kPropUnbindable = 1 << 17;
constexpr uint64_t kPropSlave = 1 << 19;
constexpr uint64_t kPropShared = 1 << 20;

// Set once and not cleared again. Relaxed order is enough, because no other data is published
// through it.
std::atomic<bool> unsupported{false};

// The string at `offset` of the answer's string area, or false when it
// does not end inside the answer.
bool StringAt(const char* strings, size_t length, uint32_t offset, std::string& out) {
  // Tested first, since length - offset would wrap for a larger offset.
  if (offset >= length) return false;
  const void* end = memchr(strings + offset, '\0', length - offset);
  if (end == nullptr) return false;
  out.assign(strings + offset, static_cast<const char*>(end));
  return true;
}

// For example, 0x13 gives "ro,nosuid,noatime" and 0x3 gives "ro,nosuid,relatime". An access time
// value other than those two adds no word.
std::string MountOptions(uint64_t attr) {
  std::string options = (attr & kAttrReadOnly) != 0 ? "ro" : "rw";
  if ((attr & kAttrNoSuid) != 0) options += ",nosuid";
  if ((attr & kAttrNoDev) != 0) options += ",nodev";
  if ((attr & kAttrNoExec) != 0) options += ",noexec";
  if ((attr & kAttrAtimeMask) == kAttrNoatime) options += ",noatime";
  if ((attr & kAttrNoDirAtime) != 0) options += ",nodiratime";
  if ((attr & kAttrAtimeMask) == kAttrRelatime) options += ",relatime";
  if ((attr & kAttrNoSymFollow) != 0) options += ",nosymfollow";
  if ((attr & kAttrIdmap) != 0) options += ",idmapped";
  return options;
}

std::vector<std::string> OptionalFields(const statmount_abi::Header& answer) {
  std::vector<std::string> fields;
  if ((answer.mntPropagation & kPropShared) != 0) {
    fields.push_back("shared:" + std::to_string(answer.mntPeerGroup));
  }
  if ((answer.mntPropagation & kPropSlave) != 0) {
    fields.push_back("master:" + std::to_string(answer.mntMaster));
    // Named just when it tells more than the master does: master 2 with source 2 yields "master:2"
    // alone, with source 7 also "propagate_from:7".
    if (answer.propagateFrom != 0 && answer.propagateFrom != answer.mntMaster) {
      fields.push_back("propagate_from:" + std::to_string(answer.propagateFrom));
    }
  }
  if ((answer.mntPropagation & kPropUnbindable) != 0) fields.push_back("unbindable");
  return fields;
}

}  // namespace

// Strings are written into `entry` as they are checked, so after false it may be half filled and
// must not be used.
bool DecodeStatMount(const void* data, size_t size, MountEntry& entry) {
  using statmount_abi::Header;
  if (size < sizeof(Header)) return false;
  Header answer;
  // Copied out because `data` is plain bytes with no promise of alignment for Header.
  memcpy(&answer, data, sizeof answer);
  // The mask tells which fields the kernel filled in; the rest must not be read as values.
  if ((answer.mask & statmount_abi::kNeeded) != statmount_abi::kNeeded) return false;
  const size_t length = std::min<size_t>(size, answer.size) - sizeof(Header);
  const char* strings = static_cast<const char*>(data) + sizeof(Header);
  std::string subtype;
  std::string fsOptions;
  // The mount point is optional in the answer, so a reused entry must not keep its old one.
  entry.mountPoint.clear();
  if (!StringAt(strings, length, answer.mntRoot, entry.root) ||
      ((answer.mask & statmount_abi::kMntPoint) != 0 &&
       !StringAt(strings, length, answer.mntPoint, entry.mountPoint)) ||
      !StringAt(strings, length, answer.fsType, entry.fstype) ||
      !StringAt(strings, length, answer.sbSource, entry.source) ||
      ((answer.mask & statmount_abi::kFsSubtype) != 0 &&
       !StringAt(strings, length, answer.fsSubtype, subtype)) ||
      ((answer.mask & statmount_abi::kMntOpts) != 0 &&
       !StringAt(strings, length, answer.mntOpts, fsOptions))) {
    return false;
  }
  if (entry.fstype.empty()) return false;
  // Type "fuse" with subtype "sshfs" becomes "fuse.sshfs", as in mountinfo.
  if (!subtype.empty()) entry.fstype += "." + subtype;
  if (entry.source.empty()) entry.source = "none";
  // These are the reusable ids that mountinfo shows, not the unique id asked for.
  entry.id = answer.mntIdOld;
  entry.parentId = answer.mntParentIdOld;
  entry.major = answer.sbDevMajor;
  entry.minor = answer.sbDevMinor;
  entry.options = MountOptions(answer.mntAttr);
  entry.optionalFields = OptionalFields(answer);
  std::string super = (answer.sbFlags & kSbReadOnly) != 0 ? "ro" : "rw";
  if ((answer.sbFlags & kSbSync) != 0) super += ",sync";
  if ((answer.sbFlags & kSbDirSync) != 0) super += ",dirsync";
  if ((answer.sbFlags & kSbLazyTime) != 0) super += ",lazytime";
  if (!fsOptions.empty()) super += "," + fsOptions;
  entry.superOptions = UnescapeMountField(super);
  // Either level is enough: a mount marked rw on a read-only superblock cannot be written.
  entry.readOnly = (answer.mntAttr & kAttrReadOnly) != 0 || (answer.sbFlags & kSbReadOnly) != 0;
  // No mountinfo text exists for this entry, and one left from earlier use would be wrong.
  entry.line.clear();
  return true;
}

bool MountById(uint64_t uniqueId, MountEntry& entry, int& err, bool filesystemOptions) {
  if (unsupported.load(std::memory_order_relaxed)) {
    err = ENOSYS;
    return false;
  }
  // One buffer per thread needs no lock, and it keeps its grown size for later calls.
  thread_local std::vector<char> buffer(16 * 1024);
  while (true) {
    statmount_abi::Request request = {sizeof(statmount_abi::Request), 0, uniqueId,
                                      filesystemOptions
                                          ? statmount_abi::kAsked
                                          : statmount_abi::kAsked & ~statmount_abi::kMntOpts};
    if (syscall(SYS_statmount, &request, buffer.data(), buffer.size(), 0) == 0) break;
    err = errno;
    // Grows from 16 KiB by fours to 16 MiB in five steps; an overflow at that size is returned as
    // EOVERFLOW.
    if (err == EOVERFLOW && buffer.size() < (16u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // EPERM is this mount's (one whose root the caller's root does not
    // reach): the table answers for it.
    if (err == ENOSYS || err == EINVAL) {
      // EINVAL is reported as ENOSYS too, so callers have one code for a call that cannot be used.
      // Other errors concern this request and leave the flag alone.
      unsupported.store(true, std::memory_order_relaxed);
      err = ENOSYS;
    }
    return false;
  }
  if (!DecodeStatMount(buffer.data(), buffer.size(), entry)) {
    unsupported.store(true, std::memory_order_relaxed);  // a kernel before 6.13
    err = ENOSYS;
    return false;
  }
  return true;
}
