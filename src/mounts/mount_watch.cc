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
#include "mounts/id_diff.h"
#include "mounts/mount_by_id.h"
#include "mounts/unique_mount_ids.h"

namespace {

// fanotify's mount events (Linux 6.15), which the headers of older C
// libraries lack.
constexpr unsigned kReportMnt = 0x00004000;  // FAN_REPORT_MNT
constexpr unsigned kMarkMntns = 0x00000110;  // FAN_MARK_MNTNS
constexpr uint64_t kMntAttach = 0x01000000;  // FAN_MNT_ATTACH
constexpr uint64_t kMntDetach = 0x02000000;  // FAN_MNT_DETACH
constexpr uint64_t kOverflow = 0x00004000;   // FAN_Q_OVERFLOW
constexpr uint8_t kInfoMount = 7;            // FAN_EVENT_INFO_TYPE_MNT
constexpr size_t kInfoMountSize = 16;        // struct fanotify_event_info_mnt

const char kMountInfo[] = "/proc/self/mountinfo";

// How long a change signal waits for the mount event that explains it: the
// kernel raises the signal during a mount or unmount, and queues the event
// as the call ends.
constexpr auto kExplainWithin = std::chrono::milliseconds(20);
constexpr auto kCheckEvery = std::chrono::milliseconds(50);
constexpr auto kListAllEvery = std::chrono::milliseconds(20);

using Known = std::map<uint64_t, std::shared_ptr<const MountEntry>>;

bool SameFacts(const MountEntry& a, const MountEntry& b) {
  return a.id == b.id && a.parentId == b.parentId && a.major == b.major && a.minor == b.minor &&
         a.root == b.root && a.mountPoint == b.mountPoint && a.options == b.options &&
         a.optionalFields == b.optionalFields && a.fstype == b.fstype && a.source == b.source &&
         a.superOptions == b.superOptions && a.readOnly == b.readOnly;
}

// What tells a mount apart in the table where there are no unique ids.
std::string TableKey(const MountEntry& entry) {
  std::string peer;
  for (const std::string& field : entry.optionalFields) {
    if (field.rfind("shared:", 0) == 0) peer = field;
  }
  std::string key = std::to_string(entry.id) + ' ' + std::to_string(entry.major) + ':' +
                    std::to_string(entry.minor);
  const std::string* parts[] = {&entry.root, &entry.fstype, &entry.source, &peer};
  for (const std::string* part : parts) {
    key += '\0';
    key += *part;
  }
  return key;
}

bool Describe(uint64_t id, std::shared_ptr<const MountEntry>& described, int& err) {
  auto entry = std::make_shared<MountEntry>();
  if (!MountById(id, *entry, err)) return false;
  if (entry->mountPoint.empty()) {
    err = ENOENT;  // outside the process root: not in its table either
    return false;
  }
  described = std::move(entry);
  return true;
}

MountChange Change(MountChange::Kind kind, uint64_t key, std::shared_ptr<const MountEntry> entry) {
  MountChange change;
  change.kind = kind;
  change.mount.key = key;
  change.mount.entry = std::move(entry);
  return change;
}

bool OpenEvents(FileDescriptor& events, int& err) {
  FileDescriptor fd(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | kReportMnt, 0));
  if (!fd.valid()) {
    err = errno;
    return false;
  }
  const FileDescriptor ns(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!ns.valid() || fanotify_mark(fd.get(), FAN_MARK_ADD | kMarkMntns, kMntAttach | kMntDetach,
                                   ns.get(), nullptr) != 0) {
    err = errno;
    return false;
  }
  events = std::move(fd);
  return true;
}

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
  // The watch thread's view, changed as it finds changes, and the one
  // listeners start from, changed (under the mutex) as they are told.
  Known known;
  Known published;
  // The table path: each mount's key by what tells it apart.
  std::unordered_map<std::string, uint64_t> keys;
  uint64_t nextKey = 1;
  // The unique paths: each mount's line at the last reading of the table
  // (the checker thread's).
  std::unordered_map<uint64_t, std::string> lines;

  // The keys of the mounts known at each mount point.
  std::unordered_map<std::string, std::vector<uint64_t>> atPoint;

  void Found(std::vector<MountChange>& changes, MountChange change) {
    const uint64_t key = change.mount.key;
    const auto was = known.find(key);
    if (was != known.end()) {
      std::vector<uint64_t>& there = atPoint[was->second->mountPoint];
      there.erase(std::remove(there.begin(), there.end(), key), there.end());
      if (there.empty()) atPoint.erase(was->second->mountPoint);
    }
    if (change.kind == MountChange::kUnmount) {
      known.erase(key);
    } else {
      known[key] = change.mount.entry;
      atPoint[change.mount.entry->mountPoint].push_back(key);
    }
    changes.push_back(std::move(change));
  }

  // Before a new mount on `point`: the unmount of each mount known there
  // that is gone, so that the events of one mount point keep their order
  // while the whole list is not read yet.
  bool GoneAt(const std::string& point, std::vector<MountChange>& changes, int& err) {
    const auto there = atPoint.find(point);
    if (there == atPoint.end()) return true;
    const std::vector<uint64_t> stacked = there->second;
    for (const uint64_t key : stacked) {
      MountEntry now;
      if (MountById(key, now, err)) continue;
      if (err != ENOENT) return false;
      Found(changes, Change(MountChange::kUnmount, key, known[key]));
    }
    err = 0;
    return true;
  }

  // Unique paths: the mounts of `ids` (the namespace's now) against those
  // known: unmounts first, then new mounts, each in the kernel's order.
  bool Diff(std::vector<uint64_t> ids, std::vector<MountChange>& changes, bool& differ, int& err) {
    std::vector<uint64_t> keys;
    keys.reserve(known.size());
    for (const auto& [key, entry] : known) keys.push_back(key);
    const auto [gone, fresh] = DiffIds(keys, std::move(ids));
    differ = !gone.empty() || !fresh.empty();
    for (const uint64_t key : gone) Found(changes, Change(MountChange::kUnmount, key, known[key]));
    for (const uint64_t key : fresh) {
      std::shared_ptr<const MountEntry> entry;
      if (Describe(key, entry, err)) {
        Found(changes, Change(MountChange::kMount, key, std::move(entry)));
      } else if (err != ENOENT) {
        return false;  // ENOENT: unmounted again already
      }
    }
    err = 0;
    return true;
  }

  // New mounts, by the ids above every one known, at the cost of the new
  // ones only: a mount that lives a few milliseconds is described before it
  // is gone. `listed` says there were some (gone again or not).
  bool ListNew(std::vector<MountChange>& changes, bool& listed, int& err) {
    std::vector<uint64_t> ids;
    const uint64_t above = known.empty() ? 0 : known.rbegin()->first;
    if (!ListMountIds(ids, err, above)) return false;
    listed = !ids.empty();
    for (const uint64_t key : ids) {
      std::shared_ptr<const MountEntry> entry;
      if (Describe(key, entry, err)) {
        if (!GoneAt(entry->mountPoint, changes, err)) return false;
        Found(changes, Change(MountChange::kMount, key, std::move(entry)));
      } else if (err != ENOENT) {
        return false;
      }
    }
    err = 0;
    return true;
  }

  // The whole list, which names the mounts that are gone (and one attached
  // long after it was made, by open_tree, below the ids known).
  bool ListAndDiff(std::vector<MountChange>& changes, bool& differ, int& err) {
    bool listed = false;
    if (!ListNew(changes, listed, err)) return false;
    std::vector<uint64_t> ids;
    if (!ListMountIds(ids, err)) return false;
    if (!Diff(std::move(ids), changes, differ, err)) return false;
    differ = differ || listed;
    return true;
  }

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

  // The watch thread: the suspects described again, each now a mount gone,
  // changed or new.
  bool Recheck(const std::vector<uint64_t>& suspects, std::vector<MountChange>& changes, int& err) {
    for (const uint64_t key : suspects) {
      const auto was = known.find(key);
      std::shared_ptr<const MountEntry> now;
      if (!Describe(key, now, err)) {
        if (err != ENOENT) return false;
        if (was != known.end()) Found(changes, Change(MountChange::kUnmount, key, was->second));
        continue;
      }
      if (was == known.end()) {
        if (!GoneAt(now->mountPoint, changes, err)) return false;
        Found(changes, Change(MountChange::kMount, key, std::move(now)));
      } else if (!SameFacts(*was->second, *now)) {
        Found(changes, Change(MountChange::kChange, key, std::move(now)));
      }
    }
    err = 0;
    return true;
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

  // The table path: the whole table against the mounts known, unmounts
  // first, then changes, then new mounts, each in table order.
  bool DiffTable(std::vector<MountChange>& changes, int& err) {
    std::string text;
    if (!ReadProcFile(kMountInfo, text, err)) return false;
    std::vector<MountChange> changed;
    std::vector<MountChange> mounted;
    std::unordered_set<uint64_t> seen;
    std::unordered_map<std::string, uint64_t> keysNow;
    for (MountEntry& line : ParseMountInfo(text)) {
      std::string identity = TableKey(line);
      auto entry = std::make_shared<const MountEntry>(std::move(line));
      const auto found = keys.find(identity);
      if (found == keys.end() || seen.count(found->second) != 0) {
        const uint64_t key = nextKey++;
        keysNow.emplace(std::move(identity), key);
        seen.insert(key);
        mounted.push_back(Change(MountChange::kMount, key, std::move(entry)));
        continue;
      }
      const uint64_t key = found->second;
      seen.insert(key);
      keysNow.emplace(std::move(identity), key);
      if (!SameFacts(*known[key], *entry)) {
        changed.push_back(Change(MountChange::kChange, key, std::move(entry)));
      }
    }
    std::vector<uint64_t> gone;
    for (const auto& [key, entry] : known) {
      if (seen.count(key) == 0) gone.push_back(key);
    }
    for (const uint64_t key : gone) Found(changes, Change(MountChange::kUnmount, key, known[key]));
    for (auto& change : changed) Found(changes, std::move(change));
    for (auto& change : mounted) Found(changes, std::move(change));
    keys = std::move(keysNow);
    return true;
  }

  // The fanotify path: every queued mount event. `count` says how many.
  bool ReadEvents(std::vector<MountChange>& changes, size_t& count, int& err) {
    alignas(fanotify_event_metadata) char buffer[16384];
    bool overflow = false;
    while (true) {
      const ssize_t n = read(events.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      if (n == 0) break;
      for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= static_cast<size_t>(n);) {
        fanotify_event_metadata meta;
        memcpy(&meta, buffer + at, sizeof meta);
        if (meta.event_len < sizeof meta || at + meta.event_len > static_cast<size_t>(n)) break;
        ++count;
        if (meta.mask & kOverflow) overflow = true;
        uint64_t id = 0;
        for (size_t info = at + meta.metadata_len; info + 4 <= at + meta.event_len;) {
          fanotify_event_info_header header;
          memcpy(&header, buffer + info, sizeof header);
          if (header.len == 0) break;
          if (header.info_type == kInfoMount && header.len >= kInfoMountSize) {
            memcpy(&id, buffer + info + header.len - sizeof id, sizeof id);
          }
          info += header.len;
        }
        at += meta.event_len;
        if (id == 0) continue;
        const bool knownNow = known.count(id) != 0;
        if (!(meta.mask & kMntAttach)) {
          if (knownNow) Found(changes, Change(MountChange::kUnmount, id, known[id]));
          continue;
        }
        std::shared_ptr<const MountEntry> entry;
        if (!Describe(id, entry, err)) {
          if (err != ENOENT) return false;
          // Gone again already: its detach event follows.
          if (knownNow) Found(changes, Change(MountChange::kUnmount, id, known[id]));
          continue;
        }
        if (!knownNow) {
          Found(changes, Change(MountChange::kMount, id, std::move(entry)));
        } else if (!SameFacts(*known[id], *entry)) {
          Found(changes, Change(MountChange::kChange, id, std::move(entry)));
        }
      }
    }
    err = 0;
    if (!overflow) return true;
    DebugLog("[MountWatch] fanotify queue overflowed: listing every mount");
    Ask(false);
    return true;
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
    if (wait.count() > 0) threadEnded_.wait_for(lock, wait, allEnded);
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
    chosen = OpenEvents(session->events, why);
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
    if (!session->DiffTable(ignored, err)) return nullptr;
  } else {
    bool differ = false;
    if (!session->ListAndDiff(ignored, differ, err)) return nullptr;
  }
  session->published = session->known;
  session->stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  session->suspectedSignal.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!session->stop.valid() || !session->suspectedSignal.valid()) {
    err = errno;
    return nullptr;
  }
  DebugLog("[MountWatch] watching %zu mounts by %s", session->known.size(),
           WatchPathName(session->path));
  return session;
}

}  // namespace

uint64_t MountWatch::AddListener(Listener listener, std::vector<WatchedMount>& mounts,
                                 WatchPath& path, int& err) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) {
    auto session = StartSession(err);
    if (!session) return 0;
    session_ = session;
    Spawn([this, session] { Run(session); });
    if (session->path != WatchPath::kTable) Spawn([this, session] { session->Check(mutex_); });
  }
  mounts.clear();
  mounts.reserve(session_->published.size());
  for (const auto& [key, entry] : session_->published) mounts.push_back({key, entry});
  path = session_->path;
  const uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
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
  for (auto& [id, listener] : listeners_) listener(changes, err);
}

void MountWatch::Run(std::shared_ptr<Session> session) {
  using Clock = std::chrono::steady_clock;
  Session& s = *session;
  bool checkDue = false;  // a change signal no mount event explained yet
  Clock::time_point due;
  while (true) {
    struct pollfd watched[4] = {{s.stop.get(), POLLIN, 0},
                                {s.table.get(), POLLPRI, 0},
                                {s.events.valid() ? s.events.get() : -1, POLLIN, 0},
                                {s.suspectedSignal.get(), POLLIN, 0}};
    int timeout = -1;
    const auto until = [&timeout](Clock::time_point when) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
      const int ms = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (checkDue) until(due);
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
    const bool signalled = (watched[1].revents & (POLLPRI | POLLERR)) != 0;
    std::vector<MountChange> changes;
    int err = 0;
    bool ok = true;
    switch (s.path) {
      case WatchPath::kFanotify: {
        // The kernel raises the change signal during a mount or unmount and
        // queues its event as the call ends: a signal with events, or with
        // events within kExplainWithin, is theirs; one without is a change
        // that no mount event names (a remount), which the table shows.
        size_t count = 0;
        if (watched[2].revents & POLLIN) {
          ok = s.ReadEvents(changes, count, err);
          if (count > 0) checkDue = false;
        }
        if (signalled && count == 0 && !checkDue) {
          checkDue = true;
          due = Clock::now() + kExplainWithin;
        }
        if (checkDue && Clock::now() >= due) {
          checkDue = false;
          s.Ask(true);
        }
        break;
      }
      case WatchPath::kListmount:
        // New mounts at once, by the ids above those known; the mounts gone
        // from the whole list, which the checker reads.
        if (signalled) {
          bool listed = false;
          ok = s.ListNew(changes, listed, err);
          if (listed) s.newListed = true;
          s.Ask(false);
        }
        break;
      case WatchPath::kTable:
        if (signalled) ok = s.DiffTable(changes, err);
        break;
    }
    if (ok && (watched[3].revents & POLLIN)) ok = s.Recheck(s.TakeSuspects(), changes, err);
    if (!ok) DebugLog("[MountWatch] reading the mounts failed: %s", strerror(err));
    if (!changes.empty() || !ok) Publish(s, changes, ok ? 0 : err);
  }
  const std::lock_guard<std::mutex> lock(s.checkMutex);
  s.ending = true;
  s.checkWanted.notify_one();
}
