#include "mounts/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/debug_log.h"
#include "core/file_descriptor.h"
#include "core/kernel.h"
#include "mounts/mount_by_id.h"
#include "mounts/mount_events.h"
#include "mounts/unique_mount_ids.h"

namespace {

const char kMountInfo[] = "/proc/self/mountinfo";

// How long a change signal waits for the mount event that explains it: the
// kernel raises the signal during a mount or unmount, and queues the event
// as the call ends.
constexpr auto kExplainWithin = std::chrono::milliseconds(20);
constexpr auto kCheckEvery = std::chrono::milliseconds(50);
constexpr auto kListAllEvery = std::chrono::milliseconds(20);

}  // namespace

const char* WatchPathName(WatchPath path) {
  switch (path) {
    case WatchPath::kFanotify:
      return "fanotify";
    case WatchPath::kListmount:
      return "listmount";
    case WatchPath::kTable:
      break;
  }
  return "table";
}

struct MountWatch::Session {
  WatchPath path = WatchPath::kTable;
  FileDescriptor table;   // /proc/self/mountinfo, for its change signal
  FileDescriptor events;  // fanotify, on that path
  FileDescriptor stop;    // an eventfd that ends the thread
  // The view listeners start from, changed (under the mutex) as they are
  // told. Before it, under stepMutex: the watch thread's view, changed as
  // it finds changes (by the watch thread, or a starting watcher's
  // catch-up), and a change signal no mount event explained yet, looked
  // into at `due`.
  std::mutex stepMutex;
  MountView view;
  bool checkDue = false;
  std::chrono::steady_clock::time_point due;
  MountView::Known published;
  // The unique paths: each mount's line at the last reading of the table
  // (the checker thread's).
  std::unordered_map<uint64_t, std::string> lines;

  // Unique paths, on the checker thread: the table read once, and the keys
  // of the mounts whose line differs from what listeners were told of them
  // (a remount; a move where no mount event names it), which the watch
  // thread then has statmount describe again. Empty while the table kept
  // changing as it was read (the change that did it signals again).
  std::vector<uint64_t> Suspects(std::mutex& publishedMutex) {
    std::vector<uint64_t> suspects;
    std::string text;
    std::vector<uint64_t> before;
    std::vector<uint64_t> after;
    int err = 0;
    for (int attempt = 0;; ++attempt) {
      if (!ListMountIds(before, err) || !ReadProcFile(kMountInfo, text, err) ||
          !ListMountIds(after, err)) {
        DebugLog("[MountWatch] cannot read the table: %s", strerror(err));
        return suspects;
      }
      if (before == after) break;
      if (attempt == 3) return suspects;
    }
    std::sort(after.begin(), after.end());
    // A line names its mount by an id the kernel gives again once a mount
    // is gone; while the ids listed before and after the reading agree, a
    // listed mount's id is that mount's in the reading.
    std::unordered_map<uint64_t, std::pair<uint64_t, std::shared_ptr<const MountEntry>>> byOld;
    {
      const std::lock_guard<std::mutex> lock(publishedMutex);
      byOld.reserve(published.size());
      for (const auto& [key, entry] : published) {
        if (std::binary_search(after.begin(), after.end(), key)) {
          byOld.emplace(entry->id, std::make_pair(key, entry));
        }
      }
    }
    for (auto it = lines.begin(); it != lines.end();) {  // of mounts gone
      it = std::binary_search(after.begin(), after.end(), it->first) ? std::next(it)
                                                                     : lines.erase(it);
    }
    for (MountEntry& line : ParseMountInfo(text)) {
      const auto found = byOld.find(line.id);
      if (found == byOld.end()) continue;
      const auto& [key, was] = found->second;
      if (was->major != line.major || was->minor != line.minor || SameFacts(*was, line)) continue;
      std::string& seen = lines[key];
      if (seen == line.line) continue;  // apart in form only, and described already
      seen = line.line;
      suspects.push_back(key);
    }
    return suspects;
  }

  // Unique paths, on the checker thread: the whole list against the mounts
  // listeners were told of: those missing from it (gone) and those it has
  // that they do not (one attached long after it was made, by open_tree).
  std::vector<uint64_t> Missing(std::mutex& publishedMutex) {
    std::vector<uint64_t> suspects;
    std::vector<uint64_t> ids;
    int err = 0;
    if (!ListMountIds(ids, err)) {
      DebugLog("[MountWatch] cannot list the mounts: %s", strerror(err));
      return suspects;
    }
    std::sort(ids.begin(), ids.end());
    const std::lock_guard<std::mutex> lock(publishedMutex);
    for (const auto& [key, entry] : published) {
      if (!std::binary_search(ids.begin(), ids.end(), key)) suspects.push_back(key);
    }
    for (const uint64_t id : ids) {
      if (published.count(id) == 0) suspects.push_back(id);
    }
    return suspects;
  }

  // The checker thread, which lists every mount, or reads the table, when
  // asked: each costs the namespace's mounters time (the kernel holds its
  // mount lock while it lists or writes the table), so during a storm of
  // changes the list is read at most every kListAllEvery and the table at
  // most every kCheckEvery; what they find goes to the watch thread.
  std::mutex checkMutex;
  std::condition_variable checkWanted;
  bool listAsked = false;
  bool checkAsked = false;
  bool ending = false;
  std::atomic<bool> newListed{false};  // new mounts listed since the last whole list
  std::vector<uint64_t> suspected;     // found, not yet taken by the watch thread
  FileDescriptor suspectedSignal;      // an eventfd raised when there are some

  void Ask(bool table) {
    const std::lock_guard<std::mutex> lock(checkMutex);
    (table ? checkAsked : listAsked) = true;
    checkWanted.notify_one();
  }

  void Check(std::mutex& publishedMutex) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point listed;
    Clock::time_point read;
    while (true) {
      bool list = false;
      bool table = false;
      {
        std::unique_lock<std::mutex> lock(checkMutex);
        checkWanted.wait(lock, [this] { return listAsked || checkAsked || ending; });
        if (ending) return;
        std::swap(list, listAsked);
        std::swap(table, checkAsked);
      }
      std::vector<uint64_t> found;
      if (list) {
        std::this_thread::sleep_until(listed + kListAllEvery);
        listed = Clock::now();
        const bool fresh = newListed.exchange(false);
        found = Missing(publishedMutex);
        // A change signal for which nothing is new or gone is a change that
        // adds or removes no mount (a remount, a move).
        if (found.empty() && !fresh) table = true;
      }
      if (table) {
        std::this_thread::sleep_until(read + kCheckEvery);
        read = Clock::now();
        DebugLog("[MountWatch] a change no mount event explains: reading the table");
        std::vector<uint64_t> lines = Suspects(publishedMutex);
        found.insert(found.end(), lines.begin(), lines.end());
      }
      if (found.empty()) continue;
      const std::lock_guard<std::mutex> lock(checkMutex);
      suspected.insert(suspected.end(), found.begin(), found.end());
      const uint64_t one = 1;
      if (write(suspectedSignal.get(), &one, sizeof one) < 0) DebugLog("[MountWatch] eventfd");
    }
  }

  std::vector<uint64_t> TakeSuspects() {
    uint64_t count = 0;
    if (read(suspectedSignal.get(), &count, sizeof count) < 0 && errno != EAGAIN) {
      DebugLog("[MountWatch] eventfd: %s", strerror(errno));
    }
    const std::lock_guard<std::mutex> lock(checkMutex);
    return std::move(suspected);
  }
};

namespace {

std::atomic<MountWatch*> created{nullptr};

// Registered when the library loads, so it runs at exit before the
// handlers registered earlier (a leak checker's among them).
struct StopAtExit {
  ~StopAtExit() {
    if (MountWatch* watch = created.load()) watch->Shutdown(std::chrono::seconds(1));
  }
} stopAtExit;

}  // namespace

MountWatch& MountWatch::Get() {
  static MountWatch* const watch = [] {
    auto* made = new MountWatch();  // never destroyed
    created = made;
    return made;
  }();
  return *watch;
}

void MountWatch::Spawn(std::function<void()> body) {
  JoinEnded(std::chrono::milliseconds(0));
  const std::lock_guard<std::mutex> lock(threadsMutex_);
  workers_.emplace_back();
  Worker& worker = workers_.back();
  worker.thread = std::thread([this, &worker, body = std::move(body)] {
    body();
    const std::lock_guard<std::mutex> ended(threadsMutex_);
    worker.ended = true;
    threadEnded_.notify_all();
  });
}

void MountWatch::JoinEnded(std::chrono::steady_clock::duration wait) {
  std::list<Worker> ended;
  {
    std::unique_lock<std::mutex> lock(threadsMutex_);
    const auto allEnded = [this] {
      return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.ended; });
    };
    // By the system clock: a wait by the steady one would need glibc 2.30.
    const auto deadline = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
    if (wait.count() > 0) threadEnded_.wait_until(lock, deadline, allEnded);
    for (auto worker = workers_.begin(); worker != workers_.end();) {
      const auto next = std::next(worker);
      if (worker->ended) ended.splice(ended.end(), workers_, worker);
      worker = next;
    }
  }
  // Each has set its flag and only returns now: quick joins.
  for (Worker& worker : ended) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void MountWatch::Shutdown(std::chrono::steady_clock::duration wait) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    listeners_.clear();
    if (session_) {
      const uint64_t one = 1;
      if (write(session_->stop.get(), &one, sizeof one) < 0) DebugLog("[MountWatch] eventfd");
      session_.reset();
    }
  }
  JoinEnded(wait);
  // One still running keeps its entry, which it marks as it ends.
  const std::lock_guard<std::mutex> lock(threadsMutex_);
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.detach();
  }
}

namespace {

// Starts a session on the path asked for (ZAVOLT_WATCH_PATH) or the
// cheapest one the kernel allows, with the mounts there are now.
std::shared_ptr<MountWatch::Session> StartSession(int& err) {
  auto session = std::make_shared<MountWatch::Session>();
  // The test switch, only with the package's test hooks.
  const char* hooks = getenv("ZAVOLT_TEST_HOOKS");
  const char* forced = hooks && strcmp(hooks, "1") == 0 ? getenv("ZAVOLT_WATCH_PATH") : nullptr;
  const std::string want = forced ? forced : "";
  // The change signal is watched before anything is read, and the mount
  // events before the mounts are listed: a change in between is not missed.
  session->table.reset(open(kMountInfo, O_RDONLY | O_CLOEXEC));
  if (!session->table.valid()) {
    err = errno;
    return nullptr;
  }
  bool chosen = false;
  if (want.empty() || want == "fanotify") {
    int why = 0;
    chosen = OpenMountEvents(session->events, why);
    if (chosen)
      session->path = WatchPath::kFanotify;
    else
      DebugLog("[MountWatch] no fanotify mount events: %s", strerror(why));
  }
  std::vector<uint64_t> ids;
  if (!chosen && (want.empty() || want == "listmount")) {
    MountEntry probe;
    int why = 0;
    chosen = ListMountIds(ids, why) && !ids.empty() && MountById(ids.front(), probe, why);
    if (chosen)
      session->path = WatchPath::kListmount;
    else
      DebugLog("[MountWatch] no listmount/statmount: %s", strerror(why));
  }
  if (!chosen && !want.empty() && want != "table") {
    err = ENOSYS;
    return nullptr;
  }
  std::vector<MountChange> ignored;
  if (session->path == WatchPath::kTable) {
    if (!session->view.DiffTable(ignored, err)) return nullptr;
  } else {
    bool differ = false;
    if (!session->view.ListAndDiff(ignored, differ, err)) return nullptr;
  }
  session->published = session->view.known();
  session->stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  session->suspectedSignal.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!session->stop.valid() || !session->suspectedSignal.valid()) {
    err = errno;
    return nullptr;
  }
  DebugLog("[MountWatch] watching %zu mounts by %s", session->view.known().size(),
           WatchPathName(session->path));
  return session;
}

}  // namespace

void MountWatch::CatchUp() {
  std::shared_ptr<Session> running;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    running = session_;
  }
  // A change the caller made before it asked is published before it gets
  // its snapshot, so that it is never told that change as news.
  if (running) Step(*running, false, false, false, true);
}

uint64_t MountWatch::AddListener(Listener listener, std::vector<WatchedMount>& mounts,
                                 WatchPath& path, uint64_t& batch, int& err) {
  CatchUp();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) {
    auto session = StartSession(err);
    if (!session) return 0;
    session_ = session;
    Spawn([this, session] { Run(session); });
    if (session->path != WatchPath::kTable) Spawn([this, session] { session->Check(mutex_); });
  }
  SnapshotLocked(mounts, path, batch);
  const uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

bool MountWatch::Snapshot(std::vector<WatchedMount>& mounts, WatchPath& path, uint64_t& batch) {
  CatchUp();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return false;
  SnapshotLocked(mounts, path, batch);
  return true;
}

void MountWatch::SnapshotLocked(std::vector<WatchedMount>& mounts, WatchPath& path,
                                uint64_t& batch) {
  mounts.clear();
  mounts.reserve(session_->published.size());
  for (const auto& [key, entry] : session_->published) mounts.push_back({key, entry});
  path = session_->path;
  batch = batches_;
}

void MountWatch::RemoveListener(uint64_t id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(id);
  if (!listeners_.empty() || !session_) return;
  // The last one: the thread ends, and with it the session.
  const uint64_t one = 1;
  if (write(session_->stop.get(), &one, sizeof one) < 0) {
    DebugLog("[MountWatch] cannot stop the watch: %s", strerror(errno));
  }
  session_.reset();
}

std::shared_ptr<const MountEntry> MountWatch::Find(uint64_t key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return nullptr;
  const auto found = session_->published.find(key);
  return found == session_->published.end() ? nullptr : found->second;
}

void MountWatch::Publish(Session& session, std::vector<MountChange>& changes, int err) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const MountChange& change : changes) {
    if (change.kind == MountChange::kUnmount)
      session.published.erase(change.mount.key);
    else
      session.published[change.mount.key] = change.mount.entry;
  }
  if (session_.get() != &session) return;  // stopped meanwhile
  ++batches_;
  for (auto& [id, listener] : listeners_) listener(changes, err, batches_);
}

// One round of the watch thread's work, under the session's step mutex:
// what the kernel says changed (`signalled` the table's change signal,
// `eventsReady` fanotify events to read, `suspectsReady` mounts the checker
// found), published as one batch. A catch-up (a watcher starting, on its
// caller's thread) takes every change already made that the cheap paths
// show: the events queued, the ids above those known, or the table.
void MountWatch::Step(Session& s, bool signalled, bool eventsReady, bool suspectsReady,
                      bool catchUp) {
  using Clock = std::chrono::steady_clock;
  const std::lock_guard<std::mutex> step(s.stepMutex);
  std::vector<MountChange> changes;
  int err = 0;
  bool ok = true;
  switch (s.path) {
    case WatchPath::kFanotify: {
      // The kernel raises the change signal during a mount or unmount and
      // queues its event as the call ends: a signal with events, or with
      // events within kExplainWithin, is theirs; one without is a change
      // that no mount event names (a remount), which the table shows.
      MountEvents events;
      if (eventsReady || catchUp) {
        ok = ReadMountEvents(s.events.get(), events, err) &&
             s.view.Apply(events.events, changes, err);
        if (events.count > 0) s.checkDue = false;
        if (events.overflow) {
          DebugLog("[MountWatch] fanotify queue overflowed: listing every mount");
          s.Ask(false);
        }
      }
      if (catchUp) break;
      if (signalled && events.count == 0 && !s.checkDue) {
        s.checkDue = true;
        s.due = Clock::now() + kExplainWithin;
      }
      if (s.checkDue && Clock::now() >= s.due) {
        s.checkDue = false;
        s.Ask(true);
      }
      break;
    }
    case WatchPath::kListmount:
      // New mounts at once, by the ids above those known; the mounts gone
      // from the whole list, which the checker reads.
      if (signalled || catchUp) {
        bool listed = false;
        ok = s.view.ListNew(changes, listed, err);
        if (listed) s.newListed = true;
        if (!catchUp) s.Ask(false);
      }
      break;
    case WatchPath::kTable:
      if (signalled || catchUp) ok = s.view.DiffTable(changes, err);
      break;
  }
  if (ok && suspectsReady) ok = s.view.Recheck(s.TakeSuspects(), changes, err);
  if (!ok) DebugLog("[MountWatch] reading the mounts failed: %s", strerror(err));
  if (!changes.empty() || !ok) Publish(s, changes, ok ? 0 : err);
}

void MountWatch::Run(std::shared_ptr<Session> session) {
  using Clock = std::chrono::steady_clock;
  Session& s = *session;
  while (true) {
    struct pollfd watched[4] = {{s.stop.get(), POLLIN, 0},
                                {s.table.get(), POLLPRI, 0},
                                {s.events.valid() ? s.events.get() : -1, POLLIN, 0},
                                {s.suspectedSignal.get(), POLLIN, 0}};
    int timeout = -1;
    {
      const std::lock_guard<std::mutex> step(s.stepMutex);
      if (s.checkDue) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(s.due - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
      }
    }
    const int ready = poll(watched, 4, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      DebugLog("[MountWatch] poll failed: %s", strerror(err));
      std::vector<MountChange> none;
      Publish(s, none, err);
      break;
    }
    if (watched[0].revents != 0) break;
    Step(s, (watched[1].revents & (POLLPRI | POLLERR)) != 0, (watched[2].revents & POLLIN) != 0,
         (watched[3].revents & POLLIN) != 0, false);
  }
  const std::lock_guard<std::mutex> lock(s.checkMutex);
  s.ending = true;
  s.checkWanted.notify_one();
}
