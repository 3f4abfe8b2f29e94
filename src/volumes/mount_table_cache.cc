#include "volumes/mount_table_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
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
  return true;
}

std::shared_ptr<const MountSnapshot> MountTableCache::WantUniqueIds(int& err) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool had = wantUniques_;
    wantUniques_ = true;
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

void MountTableCache::StartWatchLocked() {
  if (watching_) return;
  const int fd = open(kMountInfo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    DebugLog("[MountTableCache] cannot watch %s: %s", kMountInfo, strerror(errno));
    return;  // every reading is then made on demand only
  }
  watching_ = true;
  std::thread([this, fd] { Watch(fd); }).detach();
}

void MountTableCache::Watch(int fd) {
  while (true) {
    struct pollfd watched = {fd, POLLPRI, 0};
    const int ready = poll(&watched, 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      DebugLog("[MountTableCache] poll failed: %s", strerror(err));
      Notify(0, err);
      break;
    }
    if ((watched.revents & (POLLPRI | POLLERR)) == 0) continue;
    int err = 0;
    if (!ReadAndPublish(err)) {
      Notify(0, err);
      continue;
    }
    uint64_t generation = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      generation = generation_;
    }
    Notify(generation, 0);
  }
  close(fd);
  const std::lock_guard<std::mutex> lock(mutex_);
  watching_ = false;
}

uint64_t MountTableCache::AddListener(Listener listener) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    StartWatchLocked();
  }
  const std::lock_guard<std::mutex> lock(listenersMutex_);
  const uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void MountTableCache::RemoveListener(uint64_t id) {
  const std::lock_guard<std::mutex> lock(listenersMutex_);
  listeners_.erase(id);
}

void MountTableCache::Notify(uint64_t generation, int err) {
  const std::lock_guard<std::mutex> lock(listenersMutex_);
  for (auto& [id, listener] : listeners_) listener(generation, err);
}
