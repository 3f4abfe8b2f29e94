/*
 * Collects mount attach and detach events for the process's mount namespace from fanotify. The
 * descriptor is opened and marked first; a read then drains its queue, and each buffer it gets is
 * decoded by itself into the caller's MountEvents. Neither reading nor decoding clears that
 * object, so several calls add up in it.
 */
#include "mounts/mount_events.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The values the headers of older C libraries lack.
constexpr unsigned kReportMnt = 0x00004000;  // FAN_REPORT_MNT
constexpr unsigned kMarkMntns = 0x00000110;  // FAN_MARK_MNTNS
constexpr uint64_t kMntAttach = 0x01000000;  // FAN_MNT_ATTACH
constexpr uint64_t kMntDetach = 0x02000000;  // FAN_MNT_DETACH
constexpr uint64_t kOverflow = 0x00004000;   // FAN_Q_OVERFLOW
constexpr uint8_t kInfoMount = 7;            // FAN_EVENT_INFO_TYPE_MNT
constexpr size_t kInfoMountSize = 16;        // struct fanotify_event_info_mnt

}  // namespace

bool OpenMountEvents(FileDescriptor& events, int& err) {
  FileDescriptor fd(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | kReportMnt, 0));
  if (!fd.valid()) {
    err = errno;
    return false;
  }
  // The mark names the namespace by a descriptor of its file. `events` is assigned after both
  // steps succeed, so a failure leaves it as it was.
  const FileDescriptor ns(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!ns.valid() || fanotify_mark(fd.get(), FAN_MARK_ADD | kMarkMntns, kMntAttach | kMntDetach,
                                   ns.get(), nullptr) != 0) {
    err = errno;
    return false;
  }
  events = std::move(fd);
  return true;
}

bool ReadMountEvents(int fd, MountEvents& into, int& err) {
  alignas(fanotify_event_metadata) char buffer[16384];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // The normal way out: a non-blocking read reports an empty queue as EAGAIN.
      if (errno == EAGAIN) break;
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) break;
    DecodeMountEvents(buffer, static_cast<size_t>(n), into);
  }
  err = 0;
  return true;
}

void DecodeMountEvents(const char* buffer, size_t size, MountEvents& into) {
  for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= size;) {
    fanotify_event_metadata meta;
    memcpy(&meta, buffer + at, sizeof meta);
    // A length below the header's own would let `at` advance too little, or for 0 not at all.
    if (meta.event_len < sizeof meta || at + meta.event_len > size) break;
    ++into.count;
    if (meta.mask & kOverflow) into.overflow = true;
    uint64_t id = 0;
    for (size_t info = at + meta.metadata_len; info + 4 <= at + meta.event_len;) {
      fanotify_event_info_header header;
      memcpy(&header, buffer + info, sizeof header);
      if (header.len == 0) break;
      if (header.info_type == kInfoMount && header.len >= kInfoMountSize &&
          info + header.len <= at + meta.event_len) {
        // The id is the record's last eight bytes: with a length of 16, bytes 8 to 15.
        memcpy(&id, buffer + info + header.len - sizeof id, sizeof id);
      }
      info += header.len;
    }
    at += meta.event_len;
    // An event without a mount id, such as an overflow, is only counted.
    if (id != 0) into.events.push_back({id, (meta.mask & kMntAttach) != 0});
  }
}
