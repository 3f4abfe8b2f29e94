/*
 * Keeps the latest reading of the process's mount table as a shared read-only snapshot. Current
 * hands it out while the change counter and the root identity still match what it recorded, and
 * otherwise reads anew, as Refresh does unasked. The reading itself runs outside mutex_, which
 * guards the published state; signalMutex_ guards the polled descriptor and its counter. Callers
 * keep a replaced snapshot alive through their shared_ptr.
 */
#include "volumes/mount_table_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "diagnostics/debug_log.h"
#include "volumes/kernel.h"

namespace {

const char kMountInfo[] = "/proc/self/mountinfo";

}  // namespace

MountTableCache& MountTableCache::Get() {
  static MountTableCache* const cache = new MountTableCache();  // never destroyed
  return *cache;
}

bool MountTableCache::ReadAndPublish(int& err) {
  uint64_t reading = 0;
  bool uniques = false;
  std::shared_ptr<const MountSnapshot> previous;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    reading = ++readings_;
    uniques = wantUniques_;
    previous = current_;
  }
  // Taken before the table is read: a change during the reading then raises the counter past this
  // value, and StillCurrent rejects the snapshot. Taken afterwards, it could hide that change.
  const uint64_t changesSeen = ChangesSeen();
  RootIdentity root;
  if (!CurrentRoot(root, err)) return false;
  std::string text;
  uint64_t rootId = 0;
  std::vector<uint64_t> before;
  std::vector<uint64_t> after;
  bool listed = uniques && ListMountIds(before, err);
  if (uniques && !listed && err != ENOSYS) return false;
  err = 0;
  bool steady = true;
  // A table changed while it was read is read again, a few times at most;
  // the change that made it so raises the watch once more anyway.
  for (int attempt = 0;; ++attempt) {
    if (!ReadProcFile(kMountInfo, text, err)) return false;
    if (!listed) break;
    if (!ListMountIds(after, err)) return false;
    // Equal id lists on both sides of the text mean no mount came or went meanwhile. Otherwise
    // this list becomes the next round's `before`; after nine rounds the table is published with
    // `steady` false.
    steady = before == after;
    if (steady || attempt == 8) break;
    before.swap(after);
  }
  if (!RootMountId(rootId, err)) return false;
  auto table = std::make_shared<MountSnapshot>(MountTable(ParseMountInfo(text), rootId), 0);
  table->uniquesAsked = uniques;
  table->changesSeen = changesSeen;
  table->root = root;
  if (listed) {
    static const std::vector<UniqueMount> none;
    if (!DescribeMounts(after, previous && previous->uniquesKnown ? previous->uniques : none,
                        table->uniques, err)) {
      return false;
    }
    table->uniquesKnown = true;
    table->steady = steady;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Of two readings that overlap, the one begun later is the newer.
  if (reading > published_) {
    published_ = reading;
    table->generation = ++generation_;
    current_ = std::move(table);
  }
  // Also reached when the reading was dropped: if reading 4 publishes before 3, then 3 leaves
  // current_ alone and its caller picks up 4's table.
  return true;
}

std::shared_ptr<const MountSnapshot> MountTableCache::WantUniqueIds(int& err) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool had = wantUniques_;
    wantUniques_ = true;
    // A snapshot read before unique ids were wanted lacks them and is read again; one that asked
    // for them is returned without a check for changes.
    if (had && current_ && current_->uniquesAsked) return current_;
  }
  return Refresh(err);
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
  // The kernel reports a change once per open descriptor, so this poll uses it up; the counter
  // keeps it for all snapshots.
  if (poll(&polled, 1, 0) != 0 && (polled.revents & (POLLPRI | POLLERR)) != 0) ++changesSeen_;
  return changesSeen_;
}

bool MountTableCache::StillCurrent(const MountSnapshot& snapshot) {
  if (ChangesSeen() != snapshot.changesSeen) return false;
  RootIdentity root;
  int err = 0;
  // A root that cannot be identified counts as changed, which makes Current read again.
  return CurrentRoot(root, err) && root == snapshot.root;
}

std::shared_ptr<const MountSnapshot> MountTableCache::Current(int& err) {
  std::shared_ptr<const MountSnapshot> newest;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    newest = current_;
  }
  if (newest && StillCurrent(*newest)) return newest;
  int readErr = 0;
  if (!ReadAndPublish(readErr)) {
    err = readErr;
    return nullptr;
  }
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
