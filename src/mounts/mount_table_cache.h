#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/kernel.h"
#include "mounts/mount_table.h"

// One reading of the table and its place in the sequence of readings.
struct MountSnapshot {
  MountSnapshot(MountTable table, uint64_t generation)
      : table(std::move(table)), generation(generation) {}
  MountTable table;
  uint64_t generation;  // 1 for the first reading; grows with every later one
  // The changes of the table the process had been told of when this
  // reading began (MountTableCache::ChangesSeen), and the process root it
  // was made from: while both are still so, the reading shows the table.
  uint64_t changesSeen = 0;
  RootIdentity root;
};

// The process's mount table, read once and kept until the kernel signals a
// change. The kernel raises POLLPRI on an open /proc/self/mountinfo after
// any mount, unmount or change of mount flags in the namespace, once for
// each open file, and a poll() clears it: a zero-timeout poll before a
// reading is trusted (about a microsecond) tells whether anything changed
// since it was made, so a call made after a change returned sees it, and a
// process that only calls spends nothing on changes in between
// (watchVolumes has a watch of its own: volumes/mount_watch.h). Shared by
// every environment of the process; never destroyed, as threads may use it
// while the process exits.
class MountTableCache {
 public:
  static MountTableCache& Get();

  // A reading that shows the table as it is now: the newest one while no
  // change was signalled since it began and the process root is the same,
  // else a new one. Null only when the table could not be read (`err`).
  std::shared_ptr<const MountSnapshot> Current(int& err);

  // Whether `snapshot` still shows the table (no change signalled since it
  // began, the same root). A false answer makes the next Current() read.
  bool StillCurrent(const MountSnapshot& snapshot);

  // The newest reading as it is, without asking whether the table changed
  // since; null before the first one.
  std::shared_ptr<const MountSnapshot> Newest();

  // Reads the table now, for a caller that has seen the kernel name a mount
  // the newest reading lacks; returns the newest reading after that.
  std::shared_ptr<const MountSnapshot> Refresh(int& err);

 private:
  MountTableCache() = default;

  // Reads and publishes; false with `err` when the table could not be read.
  bool ReadAndPublish(int& err);
  // The number of changes signalled so far, after polling for a new one.
  uint64_t ChangesSeen();

  std::mutex mutex_;
  std::shared_ptr<const MountSnapshot> current_;
  uint64_t readings_ = 0;   // readings begun, each numbered
  uint64_t published_ = 0;  // number of the reading that is current_
  uint64_t generation_ = 0;

  std::mutex signalMutex_;
  int signalFd_ = -2;  // the open mountinfo that is polled; -1 if it could not be opened
  uint64_t changesSeen_ = 0;
};
