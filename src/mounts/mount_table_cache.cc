/*
 * Holds the newest mount snapshot for all threads and replaces it when it may be out of date. A
 * caller asking for the current table gets the held one if no change was signalled and the root is
 * the same; otherwise the table is read, parsed and published. mutex_ guards the published
 * snapshot and its numbering, signalMutex_ the polled descriptor and the change count. The two are
 * never held together, and the table is read under neither.
 */
#include "mounts/mount_table_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/debug_log.h"
#include "core/kernel.h"

namespace {

const char kMountInfo[] = "/proc/self/mountinfo";

}  // namespace

MountTableCache& MountTableCache::Get() {
  static MountTableCache* const cache = new MountTableCache();  // never destroyed
  return *cache;
}

bool MountTableCache::ReadAndPublish(int& err) {
  uint64_t reading = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    reading = ++readings_;
  }
  // Taken before the table is read: a change made during the reading then raises the count past
  // this one, which costs at most a needless reading later.
  const uint64_t changesSeen = ChangesSeen();
  RootIdentity root;
  if (!CurrentRoot(root, err)) return false;
  std::string text;
  uint64_t rootId = 0;
  if (!ReadProcFile(kMountInfo, text, err)) return false;
  if (!RootMountId(rootId, err)) return false;
  auto table = std::make_shared<MountSnapshot>(MountTable(ParseMountInfo(text), rootId), 0);
  table->changesSeen = changesSeen;
  table->root = root;
  const std::lock_guard<std::mutex> lock(mutex_);
  // Of two readings that overlap, the one begun later is the newer.
  if (reading > published_) {
    published_ = reading;
    table->generation = ++generation_;
    current_ = std::move(table);
  }
  // Also true for a reading that lost: if 5 was published before 4 finished, 4 is dropped and
  // current_ stays at 5.
  return true;
}

uint64_t MountTableCache::ChangesSeen() {
  const std::lock_guard<std::mutex> lock(signalMutex_);
  if (signalFd_ == -2) {
    // Opened before the first reading: a change after it is then seen.
    signalFd_ = open(kMountInfo, O_RDONLY | O_CLOEXEC);
    if (signalFd_ < 0) {
      signalFd_ = -1;
      DebugLog("[MountTableCache] cannot poll %s: %s", kMountInfo, strerror(errno));
    }
  }
  if (signalFd_ < 0) return ++changesSeen_;  // nothing tells: every reading is stale
  struct pollfd polled = {signalFd_, POLLPRI, 0};
  // The poll uses up the signal, so it is kept as a count that every snapshot can be compared
  // with, whichever thread polled.
  if (poll(&polled, 1, 0) != 0 && (polled.revents & (POLLPRI | POLLERR)) != 0) ++changesSeen_;
  return changesSeen_;
}

bool MountTableCache::StillCurrent(const MountSnapshot& snapshot) {
  if (ChangesSeen() != snapshot.changesSeen) return false;
  RootIdentity root;
  int err = 0;
  return CurrentRoot(root, err) && root == snapshot.root;
}

std::shared_ptr<const MountSnapshot> MountTableCache::Current(int& err) {
  std::shared_ptr<const MountSnapshot> newest;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    newest = current_;
  }
  if (newest && StillCurrent(*newest)) return newest;
  return Refresh(err);
}

std::shared_ptr<const MountSnapshot> MountTableCache::Newest() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

std::shared_ptr<const MountSnapshot> MountTableCache::Refresh(int& err) {
  int readErr = 0;
  if (!ReadAndPublish(readErr)) {
    err = readErr;
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}
