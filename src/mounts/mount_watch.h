#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mounts/mount_view.h"

// How the watch learns what changed, from the cheapest the kernel allows:
//   kFanotify   fanotify mount events (Linux 6.15, CAP_SYS_ADMIN over the
//               namespace) name each mount attached or detached, which one
//               statmount then describes; nothing else is read.
//   kListmount  the table's change signal (POLLPRI on /proc/self/mountinfo)
//               wakes the watch, which lists the unique mount ids above
//               those it knows (listmount) and describes the new mounts
//               (statmount with every field: Linux 6.13); a second thread
//               reads the whole list for the mounts gone.
//   kTable      the change signal, then the whole table read again and
//               compared line by line (any kernel).
// A change that adds or removes no mount (a remount, a move on the listmount
// path) shows only in the table: on the first two paths a change signal
// that no mount event or new or gone id explains has the second thread read
// the table, and the mounts whose line differs are described again.
enum class WatchPath { kFanotify, kListmount, kTable };
const char* WatchPathName(WatchPath path);

// The one watch of the process, shared by every environment and watcher;
// its threads run while there is a listener. Never destroyed; at the
// process's exit its threads are stopped and joined (up to a second), so
// that none is still ending while the process goes.
class MountWatch {
 public:
  static MountWatch& Get();

  // `listener(changes, err, batch)` runs on the watch thread with each
  // batch of changes in the order they happened (err 0), or with err set
  // when the table could not be read or watched (the watch goes on where it
  // can). `batch` numbers the batches, rising across watches.
  using Listener =
      std::function<void(const std::vector<MountChange>& changes, int err, uint64_t batch)>;

  // Adds a listener, starting the watch for the first one. `mounts` gets
  // the mounts there are now, every change made before the call among
  // them, and the listener every change after them (the batches numbered
  // above `batch`); `path` says how the watch learns them. 0 with `err`
  // when the watch
  // cannot start. ZAVOLT_WATCH_PATH=fanotify|listmount|table (a test
  // switch, with ZAVOLT_TEST_HOOKS=1) makes a new watch take that path, or
  // fail with ENOSYS.
  uint64_t AddListener(Listener listener, std::vector<WatchedMount>& mounts, WatchPath& path,
                       uint64_t& batch, int& err);
  // While a listener is there: the mounts there are now, which the batches
  // numbered above `batch` change; false when the watch is not running.
  bool Snapshot(std::vector<WatchedMount>& mounts, WatchPath& path, uint64_t& batch);
  void RemoveListener(uint64_t id);

  // The watched mount `key` names now, or null.
  std::shared_ptr<const MountEntry> Find(uint64_t key);

  struct Session;

 private:
  MountWatch() = default;
  void Run(std::shared_ptr<Session> session);
  void Step(Session& session, bool signalled, bool eventsReady, bool suspectsReady, bool catchUp);
  // Publishes the changes already made that the running watch has not
  // found yet (nothing when no watch runs).
  void CatchUp();
  void Publish(Session& session, std::vector<MountChange>& changes, int err);
  void SnapshotLocked(std::vector<WatchedMount>& mounts, WatchPath& path, uint64_t& batch);
  // Starts `body` on a thread of the watch's; joins those that ended.
  void Spawn(std::function<void()> body);
  void JoinEnded(std::chrono::steady_clock::duration wait);

 public:
  // At exit: stops the watch and joins its threads, waiting up to `wait`;
  // a thread still running then is left to the exit.
  void Shutdown(std::chrono::steady_clock::duration wait);

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // under threadsMutex_
  };
  std::mutex threadsMutex_;
  std::condition_variable threadEnded_;
  std::list<Worker> workers_;

  std::mutex mutex_;
  std::shared_ptr<Session> session_;
  uint64_t nextListener_ = 1;
  // Batches published, under mutex_; never reset, so that a batch of a
  // watch stopped since is never taken for one of a newer watch.
  uint64_t batches_ = 0;
  std::map<uint64_t, Listener> listeners_;
};
