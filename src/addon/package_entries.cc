#include "addon/package_entries.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "addon/foreign_mount_arg.h"
#include "addon/mount_objects.h"
#include "addon/package_env.h"
#include "core/adaptive_mutex.h"
#include "core/kernel.h"
#include "mounts/mount_table_cache.h"
#include "mounts/mount_watch.h"
#include "mounts/table_reader.h"
#include "mounts/unique_mount_ids.h"
#include "probe/probe_scheduler.h"

namespace {

// The table could not be read. The error carries the fact only, `errno`
// (positive, as the C library has it); lib/binding.js shapes it.
Napi::Error TableUnreadable(Napi::Env env, int err) {
  Napi::Error error = PackageError(env, "zavolt: cannot read /proc/self/mountinfo");
  error.Set("errno", Napi::Number::New(env, err != 0 ? err : EIO));
  return error;
}

std::shared_ptr<const MountSnapshot> Snapshot(Napi::Env env) {
  int err = 0;
  auto snapshot = MountTableCache::Get().Current(err);
  if (!snapshot) throw TableUnreadable(env, err);
  return snapshot;
}

// init(onProbe, slots, defer, makers): onProbe([id, result, ...]) receives
// every probe's result; `slots` is the process's number of filesystem
// slots, which the first environment to ask decides; defer() asks for
// drain() on the event loop's next turn; `makers` makes the results:
// { measured(mount, size, used, available, inodes, inodesFree,
// subvolumeUuid, fsid, device, label, uuid, identityErrno, identitySyscall,
// status, udevUuid, udevLabel), failed(errno, syscall), onward(bytes, links), gone(),
// foreign(mountId), refused() }. Returns [the number of slots in force,
// whether this call decided it].
Napi::Value Init(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  package.onProbe = Napi::Persistent(info[0].As<Napi::Function>());
  const auto slots = static_cast<size_t>(info[1].As<Napi::Number>().Uint32Value());
  package.defer = Napi::Persistent(info[2].As<Napi::Function>());
  const Napi::Object makers = info[3].As<Napi::Object>();
  const auto maker = [&](const char* name) {
    return Napi::Persistent(makers.Get(name).As<Napi::Function>());
  };
  package.makeMeasured = maker("measured");
  package.makeFailed = maker("failed");
  package.makeOnward = maker("onward");
  package.makeGone = maker("gone");
  package.makeForeign = maker("foreign");
  package.makeRefused = maker("refused");
  static std::mutex mutex;
  static bool asked = false;
  size_t inForce = 0;
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    first = !asked;
    asked = true;
    inForce = ProbeScheduler::Get(slots).slots();
  }
  Napi::Array result = Napi::Array::New(env, 2);
  result.Set(0u, static_cast<double>(inForce));
  result.Set(1u, first);
  return result;
}

// findMount(path): the mount the lexical path (absolute, normalised bytes)
// names in the current table, or null.
Napi::Value FindMount(const Napi::CallbackInfo& info) {
  auto snapshot = Snapshot(info.Env());
  const MountEntry* entry = snapshot->table.Find(BytesOf(info[0]));
  PackageEnv& package = Package(info.Env());
  package.lookupMount = entry == nullptr ? 0 : entry->id;
  package.lookup = snapshot;
  if (entry == nullptr) return info.Env().Null();
  return CachedEntryObject(info.Env(), package, snapshot->generation, *entry);
}

// generation(): the number of the current reading of the table.
Napi::Value Generation(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(Snapshot(info.Env())->generation));
}

// The numbers mounts() gives of each entry, in this order.
enum MountNumber {
  kKept,  // the entry's index in the adopted objects (same line), or -1
  kId,
  kParentId,
  kMajor,
  kMinor,
  kReadOnly,
  kOptionalCount,
  kMountNumbers
};

// mounts(start, count): { generation, numbers, text, visible, total } of the
// entries from `start` (at most `count` of them) of the current reading,
// in table order, for the package to make its objects of (and hand back
// with adopt): `numbers` (a Float64Array) has kMountNumbers numbers per
// entry (MountNumber); `text`, for each entry not kept, its root, mount
// point, options, filesystem type, source, superblock options and
// optional fields, each followed by a NUL (no field holds one); `visible`
// (a Uint8Array) is 1 where a lookup of the entry's own mount point
// reaches it; `total` is the number of entries. An entry kept is one whose
// line the adopted reading has too: its object stays the one made then.
// A `start` past 0 continues with the reading the call from 0 gave.
Napi::Value Mounts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  const size_t from = info[0].As<Napi::Number>().Uint32Value();
  const size_t most = info[1].As<Napi::Number>().Uint32Value();
  if (from == 0 || !package.offered) package.offered = Snapshot(env);
  const std::shared_ptr<const MountSnapshot> snapshot = package.offered;
  const auto& all = snapshot->table.entries();
  const size_t first = std::min(all.size(), from);
  const size_t last = first + std::min(all.size() - first, most);
  const std::vector<uint8_t>& shown = snapshot->table.Visibility();
  Napi::Float64Array numbers = Napi::Float64Array::New(env, (last - first) * kMountNumbers);
  Napi::Uint8Array visible = Napi::Uint8Array::New(env, last - first);
  std::string text;
  for (size_t i = first; i < last; ++i) {
    const MountEntry& entry = all[i];
    double* row = numbers.Data() + (i - first) * kMountNumbers;
    const auto kept = package.adoptedLines.find(entry.line);
    row[kKept] = kept == package.adoptedLines.end() ? -1.0 : static_cast<double>(kept->second);
    row[kId] = static_cast<double>(entry.id);
    row[kParentId] = static_cast<double>(entry.parentId);
    row[kMajor] = entry.major;
    row[kMinor] = entry.minor;
    row[kReadOnly] = entry.readOnly ? 1 : 0;
    row[kOptionalCount] = static_cast<double>(entry.optionalFields.size());
    visible[i - first] = shown[i];
    if (kept != package.adoptedLines.end()) continue;
    for (const std::string* field : {&entry.root, &entry.mountPoint, &entry.options, &entry.fstype,
                                     &entry.source, &entry.superOptions}) {
      text.append(*field).push_back('\0');
    }
    for (const std::string& field : entry.optionalFields) text.append(field).push_back('\0');
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("generation", Napi::Number::New(env, static_cast<double>(snapshot->generation)));
  result.Set("numbers", numbers);
  result.Set("text", Napi::String::New(env, text));
  result.Set("visible", visible);
  result.Set("total", Napi::Number::New(env, static_cast<double>(all.size())));
  return result;
}

// adopt(generation, objects): the package's objects of the entries of the
// reading mounts() gave last (of that generation), in table order; a probe
// result on one of those lines, and the next mounts(), name them.
Napi::Value Adopt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  const auto generation = static_cast<uint64_t>(info[0].As<Napi::Number>().DoubleValue());
  if (!package.offered || package.offered->generation != generation) return env.Undefined();
  package.adopted = std::move(package.offered);
  package.adoptedObjects = Napi::Persistent(info[1].As<Napi::Object>());
  const auto& entries = package.adopted->table.entries();
  package.adoptedLines.clear();
  package.adoptedLines.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    package.adoptedLines.emplace(entries[i].line, static_cast<uint32_t>(i));
  }
  return env.Undefined();
}

// readTable(callback): true when the newest reading of the table still
// shows it; else false, and the table is read on a thread (once for every
// caller meanwhile, ReadTableApart), then callback(errno) runs, 0 when it
// was read.
Napi::Value ReadTable(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  const auto newest = MountTableCache::Get().Newest();
  if (newest && MountTableCache::Get().StillCurrent(*newest)) return Napi::Boolean::New(env, true);
  package.tableWaiters.push_back(Napi::Persistent(info[0].As<Napi::Function>()));
  if (package.tableWaiters.size() > 1) return Napi::Boolean::New(env, false);
  package.Hold(true);
  std::weak_ptr<Channel> channel = package.channel;
  ReadTableApart([channel](int err) {
    const auto open = channel.lock();
    if (!open) return;
    auto* message = new Message();
    message->kind = Message::kRead;
    message->err = err;
    open->Post(message);
  });
  return Napi::Boolean::New(env, false);
}

// probe(path, mountId, mountPoint, listed, links[, unique[, foreign]]): the
// id of the probe, whose result reaches onProbe; or a refusal object at
// once. `foreign` describes a mount of another table (ForeignMountArg),
// gated by its own mount id as any other.
Napi::Value SubmitProbe(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  ProbeRequest request;
  request.path = BytesOf(info[0]);
  request.mountId = static_cast<uint64_t>(info[1].As<Napi::Number>().DoubleValue());
  request.mountPoint = BytesOf(info[2]);
  request.listed = info[3].ToBoolean();
  if (info[4].IsNumber()) request.links = info[4].As<Napi::Number>().Int32Value();
  // A watched mount's unique id (see ProbeWatched), when given.
  if (info.Length() > 5 && info[5].IsNumber()) {
    request.unique = static_cast<uint64_t>(info[5].As<Napi::Number>().DoubleValue());
  }
  if (info.Length() > 6 && info[6].IsObject()) {
    request.foreign = ForeignMountArg(info[6].As<Napi::Object>());
  }
  if (!request.listed && request.unique == 0 && !request.foreign && package.lookup &&
      package.lookupMount == request.mountId) {
    request.lookedUp = std::move(package.lookup);
  }
  package.lookup.reset();
  std::weak_ptr<Channel> channel = package.channel;
  const ProbeScheduler::Submitted submitted =
      ProbeScheduler::Get().Submit(std::move(request), [channel](ProbeCompletion&& completion) {
        const auto open = channel.lock();
        if (!open) return;
        auto* message = new Message();
        message->kind = Message::kProbe;
        message->completion = std::move(completion);
        open->Post(message);
      });
  if (submitted.refusal != GateLedger::Refusal::kNone) return Refused(package);
  package.Hold(true);
  ++package.probes;
  package.lastSubmit = std::chrono::steady_clock::now();
  if (package.channel->Arm()) AskNextTurn(env, package);
  return Napi::Number::New(env, static_cast<double>(submitted.id));
}

// How long after the newest probe was submitted a delivery waits for it.
constexpr std::chrono::microseconds kAwaitFresh{50};

// drain(): the delivery defer() asked for. With nothing gathered, it waits
// for a probe submitted less than kAwaitFresh ago (see Channel), where
// spinning pays (SpinningPays).
Napi::Value Drain(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  Channel& channel = *package.channel;
  if (package.probes > 0 && SpinningPays()) {
    const uint64_t seen = channel.posted.load(std::memory_order_acquire);
    bool gathered = false;
    {
      const std::lock_guard<AdaptiveMutex> lock(channel.mutex);
      gathered = !channel.pending.empty();
    }
    if (!gathered) channel.AwaitPost(seen, package.lastSubmit + kAwaitFresh);
  }
  Deliver(env, channel, false);
  return env.Undefined();
}

// abandon(id): 'queued' while it only waited, 'running' while it was running
// (no result follows either way), 'delivering' when its result is already on
// its way.
Napi::Value AbandonProbe(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  const auto id = static_cast<uint64_t>(info[0].As<Napi::Number>().DoubleValue());
  const GateLedger::Abandoned state = ProbeScheduler::Get().Abandon(id);
  if (state != GateLedger::Abandoned::kDelivering) {
    package.Hold(false);
    --package.probes;
  }
  return Napi::String::New(env, state == GateLedger::Abandoned::kQueued    ? "queued"
                                : state == GateLedger::Abandoned::kRunning ? "running"
                                                                           : "delivering");
}

// watch(callback): { id, path, keys, mounts }: the mounts there are now
// (each entry's key in `keys`, a Float64Array) and the path the watch takes
// ('fanotify', 'listmount' or 'table'); then callback(changes, errno) with
// each batch of changes (see WatchChanges; errno 0), or with errno set when
// the table could not be read or watched. Throws with `errno` when the
// watch cannot start.
Napi::Value StartWatch(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  const uint64_t id = package.nextWatch++;
  std::vector<WatchedMount> mounts;
  WatchPath path = WatchPath::kTable;
  uint64_t since = 0;
  int err = 0;
  if (package.watchListener == 0) {
    std::weak_ptr<Channel> channel = package.channel;
    package.watchListener = MountWatch::Get().AddListener(
        [channel](const std::vector<MountChange>& changes, int err, uint64_t batch) {
          const auto open = channel.lock();
          if (!open) return;
          auto* message = new Message();
          message->kind = Message::kTable;
          message->batch = batch;
          message->changes = std::make_shared<const std::vector<MountChange>>(changes);
          message->err = err;
          open->Post(message);
        },
        mounts, path, since, err);
  } else if (!MountWatch::Get().Snapshot(mounts, path, since)) {
    err = ENOENT;
  }
  if (package.watchListener == 0 || err != 0) {
    Napi::Error error = PackageError(env, "zavolt: cannot watch the mounts");
    error.Set("errno", Napi::Number::New(env, err));
    throw error;
  }
  Watch& watch = package.watches[id];
  watch.callback = Napi::Persistent(info[0].As<Napi::Function>());
  watch.since = since;
  package.Hold(true);
  const Keys keys = KeysOf(env, package.keys);
  Napi::Float64Array keyArray = Napi::Float64Array::New(env, mounts.size());
  Napi::Array entries = Napi::Array::New(env, mounts.size());
  for (size_t i = 0; i < mounts.size(); ++i) {
    keyArray[i] = static_cast<double>(mounts[i].key);
    entries.Set(static_cast<uint32_t>(i), EntryObject(env, keys, *mounts[i].entry));
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("id", Napi::Number::New(env, static_cast<double>(id)));
  result.Set("path", Napi::String::New(env, WatchPathName(path)));
  result.Set("keys", keyArray);
  result.Set("mounts", entries);
  return result;
}

Napi::Value StopWatch(const Napi::CallbackInfo& info) {
  PackageEnv& package = Package(info.Env());
  const auto id = static_cast<uint64_t>(info[0].As<Napi::Number>().DoubleValue());
  const auto watch = package.watches.find(id);
  if (watch != package.watches.end()) {
    if (watch->second.referenced) package.Hold(false);
    package.watches.erase(watch);
    if (package.watches.empty()) {
      MountWatch::Get().RemoveListener(package.watchListener);
      package.watchListener = 0;
    }
  }
  return info.Env().Undefined();
}

// refWatch(id, referenced): whether the watch keeps the event loop alive.
Napi::Value RefWatch(const Napi::CallbackInfo& info) {
  PackageEnv& package = Package(info.Env());
  const auto id = static_cast<uint64_t>(info[0].As<Napi::Number>().DoubleValue());
  const bool referenced = info[1].ToBoolean();
  const auto watch = package.watches.find(id);
  if (watch != package.watches.end() && watch->second.referenced != referenced) {
    watch->second.referenced = referenced;
    package.Hold(referenced);
  }
  return info.Env().Undefined();
}

// disableKernelFeatures({ openat2, statxMountId }): a false value makes the
// package take the fallback it takes on a kernel without that feature.
Napi::Value DisableFeatures(const Napi::CallbackInfo& info) {
  const Napi::Object keep = info[0].As<Napi::Object>();
  KernelFeatures features;
  features.openat2 = keep.Get("openat2").ToBoolean();
  features.statxMountId = keep.Get("statxMountId").ToBoolean();
  features.uniqueMountIds = keep.Get("uniqueMountIds").ToBoolean();
  DisableKernelFeatures(features);
  const KernelFeatures now = CurrentKernelFeatures();
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("openat2", now.openat2);
  result.Set("statxMountId", now.statxMountId);
  result.Set("uniqueMountIds", now.uniqueMountIds);
  return result;
}

// foreignMounts(path): the mount table in the file `path` (another
// process's mountinfo, or the host's seen from a container) as { mounts,
// visible }, mounts in file order, shaped as mounts() gives them; throws an
// Error with `errno` when it cannot be read.
Napi::Value ForeignMounts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  const std::string path = BytesOf(info[0]);
  std::string text;
  int err = 0;
  if (!ReadProcFile(path.c_str(), text, err)) {
    Napi::Error error = PackageError(env, "zavolt: cannot read " + path);
    error.Set("errno", Napi::Number::New(env, err));
    throw error;
  }
  std::vector<MountEntry> parsed = ParseMountInfo(text);
  const uint64_t rootId = ForeignRootId(parsed);
  const MountTable table(std::move(parsed), rootId);
  const Keys keys = KeysOf(env, package.keys);
  const auto& entries = table.entries();
  Napi::Array objects = Napi::Array::New(env, entries.size());
  Napi::Array visible = Napi::Array::New(env, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    objects.Set(static_cast<uint32_t>(i), EntryObject(env, keys, entries[i]));
    visible.Set(static_cast<uint32_t>(i), table.IsVisible(entries[i]));
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("mounts", objects);
  result.Set("visible", visible);
  return result;
}

}  // namespace

Napi::Object PackageEntries(Napi::Env env, bool testHooks) {
  Napi::Object entries = Napi::Object::New(env);
  entries.Set("init", Napi::Function::New(env, Init));
  entries.Set("findMount", Napi::Function::New(env, FindMount));
  entries.Set("generation", Napi::Function::New(env, Generation));
  entries.Set("mounts", Napi::Function::New(env, Mounts));
  entries.Set("adopt", Napi::Function::New(env, Adopt));
  entries.Set("readTable", Napi::Function::New(env, ReadTable));
  entries.Set("probe", Napi::Function::New(env, SubmitProbe));
  entries.Set("abandon", Napi::Function::New(env, AbandonProbe));
  entries.Set("drain", Napi::Function::New(env, Drain));
  entries.Set("watch", Napi::Function::New(env, StartWatch));
  entries.Set("unwatch", Napi::Function::New(env, StopWatch));
  entries.Set("refWatch", Napi::Function::New(env, RefWatch));
  entries.Set("foreignMounts", Napi::Function::New(env, ForeignMounts));
  if (testHooks) entries.Set("disableKernelFeatures", Napi::Function::New(env, DisableFeatures));
  return entries;
}
