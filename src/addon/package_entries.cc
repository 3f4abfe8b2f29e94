#include "addon/package_entries.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "addon/addon_data.h"
#include "addon/foreign_mount_arg.h"
#include "core/adaptive_mutex.h"
#include "core/kernel.h"
#include "mounts/mount_table_cache.h"
#include "mounts/mount_watch.h"
#include "mounts/unique_mount_ids.h"
#include "probe/probe_scheduler.h"

namespace {

// What a thread of the package sends to an environment's JavaScript thread.
struct Message {
  enum Kind { kProbe, kTable, kRead };
  Kind kind = kProbe;
  ProbeCompletion completion;
  uint64_t batch = 0;                                       // kTable: the watch's number
  std::shared_ptr<const std::vector<MountChange>> changes;  // kTable: the watch's news
  int err = 0;  // kTable, kRead: why the table could not be read or watched
};

// The way to an environment's JavaScript thread, shared by the threads that
// send to it. `closed` is set, under `mutex`, once the thread-safe function
// is being released or is gone; nothing is sent after that.
//
// Messages gather in `pending`; the JavaScript thread takes all of them at
// once. The first message while no delivery is armed calls the thread-safe
// function; while one is armed, later ones only gather. A delivery by the
// thread-safe function stays armed, and asks for the next one on the event
// loop's next turn (setImmediate): the promises it settled go on to submit
// probes before the function's dispatch ends, and a new call of it then
// would be dispatched at once, again and again, while timers and I/O wait.
// That next delivery disarms when nothing gathered, else it asks for the
// next turn again. So timers, I/O and immediates run between any two
// batches, however many calls are in flight.
//
// A probe submitted while no delivery is armed arms one for the next turn,
// and a delivery with nothing gathered waits a moment for a probe submitted
// just before (kAwaitFresh): a probe on a healthy mount takes microseconds,
// and letting the event loop sleep and be woken for its result costs
// several times more. So one call awaited after another is handed its
// result without the event loop ever sleeping.
struct Channel {
  AdaptiveMutex mutex;
  napi_threadsafe_function tsfn = nullptr;
  bool closed = false;
  bool armed = false;
  PackageEnv* owner = nullptr;  // JavaScript thread only
  std::vector<std::unique_ptr<Message>> pending;
  std::atomic<uint64_t> posted{0};  // messages posted so far

  void Post(Message* sent) {
    std::unique_ptr<Message> message(sent);
    const std::lock_guard<AdaptiveMutex> lock(mutex);
    if (closed) return;  // the environment is gone: nobody waits for it
    pending.push_back(std::move(message));
    posted.fetch_add(1, std::memory_order_release);
    if (armed) return;
    armed = true;
    if (napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking) != napi_ok) {
      pending.clear();
      armed = false;
    }
  }

  // The first `most` messages gathered (all of them when there are fewer).
  std::vector<std::unique_ptr<Message>> Take(size_t most) {
    const std::lock_guard<AdaptiveMutex> lock(mutex);
    if (pending.size() <= most) return std::move(pending);
    std::vector<std::unique_ptr<Message>> taken(std::make_move_iterator(pending.begin()),
                                                std::make_move_iterator(pending.begin() + most));
    pending.erase(pending.begin(), pending.begin() + most);
    return taken;
  }

  // A probe was submitted: true when that armed a delivery, which the
  // caller then asks for.
  bool Arm() {
    const std::lock_guard<AdaptiveMutex> lock(mutex);
    if (armed || closed) return false;
    armed = true;
    return true;
  }

  // After a delivery: true when it stays armed, and asks for the next
  // turn; else the next message calls the thread-safe function again.
  bool Rearm(bool dispatched) {
    const std::lock_guard<AdaptiveMutex> lock(mutex);
    armed = (dispatched || !pending.empty()) && !closed;
    return armed;
  }

  // Spins until a message is posted after `seen`, or until `until`.
  void AwaitPost(uint64_t seen, std::chrono::steady_clock::time_point until) const {
    while (posted.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < until) {
      SpinPause();
    }
  }

  // The next turn could not be asked for.
  void Disarm() {
    const std::lock_guard<AdaptiveMutex> lock(mutex);
    armed = false;
  }
};

}  // namespace

struct Watch {
  uint64_t since = 0;  // the watch's batches up to this one are in its first mounts
  Napi::FunctionReference callback;
  bool referenced = true;
};

// Per-environment state of the package entries; JavaScript thread only.
struct PackageEnv {
  napi_env env = nullptr;
  std::shared_ptr<Channel> channel;
  Napi::FunctionReference onProbe;
  // defer(): asks for drain() on the event loop's next turn.
  Napi::FunctionReference defer;
  // The package's makers of probe results (see Init).
  Napi::FunctionReference makeMeasured, makeFailed, makeOnward, makeGone, makeForeign, makeRefused;
  // The environment's watchers, in the order they started, and its one
  // listener to the process's watch while there are any.
  std::map<uint64_t, Watch> watches;
  uint64_t nextWatch = 1;
  uint64_t watchListener = 0;
  // Probes in flight and referenced watches: while there are any, the
  // thread-safe function keeps the event loop alive.
  size_t holds = 0;
  // Probes in flight, and when the newest of them was submitted.
  size_t probes = 0;
  std::chrono::steady_clock::time_point lastSubmit;
  // The last findMount: the reading it answered from and the mount it found
  // (0 for none). The package submits a path's probe in the same step as
  // its lookup, so the next probe of that mount is measured against this
  // reading (ProbeRequest::lookedUp), once.
  std::shared_ptr<const MountSnapshot> lookup;
  uint64_t lookupMount = 0;
  // The JavaScript objects of the entries of one reading of the table, made
  // once each while that reading is the newest one asked about.
  uint64_t entriesGeneration = 0;
  std::unordered_map<uint64_t, Napi::ObjectReference> entryObjects;
  // Property names made once (see Key), in an array: Node-API 9 keeps
  // references to objects only.
  Napi::ObjectReference keys;
  // The reading mounts() gave last, and the one whose entries the package
  // made objects of and handed back (adopt): those objects in table order,
  // and the index of each by its line.
  std::shared_ptr<const MountSnapshot> offered;
  std::shared_ptr<const MountSnapshot> adopted;
  Napi::ObjectReference adoptedObjects;
  std::unordered_map<std::string_view, uint32_t> adoptedLines;
  // Callbacks of readTable() waiting for the reading under way.
  std::vector<Napi::FunctionReference> tableWaiters;

  void Hold(bool more) {
    const size_t before = holds;
    holds = more ? holds + 1 : holds - 1;
    if (channel->closed) return;
    if (before == 0 && holds == 1) napi_ref_threadsafe_function(env, channel->tsfn);
    if (before == 1 && holds == 0) napi_unref_threadsafe_function(env, channel->tsfn);
  }
};

namespace {

// An Error made by a direct call of napi_create_error: node-addon-api's
// Error::New takes that function's address, which the dynamic linker must
// then resolve when the add-on is loaded, even outside Node.
Napi::Error PackageError(Napi::Env env, const std::string& message) {
  napi_value error = nullptr;
  napi_create_error(env, nullptr, Napi::String::New(env, message), &error);
  return Napi::Error(env, error);
}

// The property names of the mount entries' objects, as JavaScript
// strings made once per environment: naming a property by a C string makes
// V8 look the name up each time, which costs more than the rest of a record.
// clang-format off
#define ZAVOLT_KEYS(X) \
  X(id) X(parentId) X(major) X(minor) X(root) X(mountPoint) X(options) X(optionalFields) \
  X(fstype) X(source) X(superOptions) X(isReadOnly)
// clang-format on
enum Key {
#define ZAVOLT_KEY_ENUM(name) k_##name,
  ZAVOLT_KEYS(ZAVOLT_KEY_ENUM)
#undef ZAVOLT_KEY_ENUM
      kKeyCount
};
const char* const kKeyNames[kKeyCount] = {
#define ZAVOLT_KEY_NAME(name) #name,
    ZAVOLT_KEYS(ZAVOLT_KEY_NAME)
#undef ZAVOLT_KEY_NAME
};

// An object made with all its properties at once, in the order added, each
// an ordinary writable, enumerable and configurable data property.
class ObjectBuilder {
 public:
  ObjectBuilder(Napi::Env env, const napi_value* keys) : env_(env), keys_(keys) {}
  ObjectBuilder& Add(Key key, const Napi::Value& value) {
    napi_property_descriptor descriptor = {};
    descriptor.name = keys_[key];
    descriptor.value = value;
    descriptor.attributes = napi_default_jsproperty;
    descriptors_.push_back(descriptor);
    return *this;
  }
  ObjectBuilder& Add(Key key, double value) { return Add(key, Napi::Number::New(env_, value)); }
  ObjectBuilder& Add(Key key, bool value) { return Add(key, Napi::Boolean::New(env_, value)); }
  ObjectBuilder& Add(Key key, const std::string& value) {
    return Add(key, Napi::String::New(env_, value));
  }
  Napi::Object Build() {
    Napi::Object object = Napi::Object::New(env_);
    if (napi_define_properties(env_, object, descriptors_.size(), descriptors_.data()) != napi_ok) {
      throw PackageError(env_, "zavolt: cannot make a result object");
    }
    return object;
  }

 private:
  Napi::Env env_;
  const napi_value* keys_;
  std::vector<napi_property_descriptor> descriptors_;
};

// The property names of the environment, as values of the current scope.
struct Keys {
  napi_value values[kKeyCount];
};
Keys KeysOf(Napi::Env env, PackageEnv& package) {
  if (package.keys.IsEmpty()) {
    Napi::Array names = Napi::Array::New(env, kKeyCount);
    for (uint32_t i = 0; i < kKeyCount; ++i) names.Set(i, Napi::String::New(env, kKeyNames[i]));
    package.keys = Napi::Persistent(names.As<Napi::Object>());
  }
  const Napi::Object names = package.keys.Value();
  Keys keys;
  for (uint32_t i = 0; i < kKeyCount; ++i) keys.values[i] = names.Get(i);
  return keys;
}

Napi::Value TextOrNull(Napi::Env env, const std::string& text) {
  if (text.empty()) return env.Null();
  return Napi::String::New(env, text);
}

Napi::Object EntryObject(Napi::Env env, const Keys& keys, const MountEntry& entry) {
  Napi::Array optional = Napi::Array::New(env, entry.optionalFields.size());
  for (size_t i = 0; i < entry.optionalFields.size(); ++i) {
    optional.Set(static_cast<uint32_t>(i), entry.optionalFields[i]);
  }
  return ObjectBuilder(env, keys.values)
      .Add(k_id, static_cast<double>(entry.id))
      .Add(k_parentId, static_cast<double>(entry.parentId))
      .Add(k_major, static_cast<double>(entry.major))
      .Add(k_minor, static_cast<double>(entry.minor))
      .Add(k_root, entry.root)
      .Add(k_mountPoint, entry.mountPoint)
      .Add(k_options, entry.options)
      .Add(k_optionalFields, optional)
      .Add(k_fstype, entry.fstype)
      .Add(k_source, entry.source)
      .Add(k_superOptions, entry.superOptions)
      .Add(k_isReadOnly, entry.readOnly)
      .Build();
}

// The entry's object, shared by every caller that asks about the same
// reading; the package reads such objects and never changes them. The
// property names are fetched only to make one.
Napi::Object CachedEntryObject(Napi::Env env, PackageEnv& package, uint64_t generation,
                               const MountEntry& entry) {
  if (generation < package.entriesGeneration) {
    return EntryObject(env, KeysOf(env, package), entry);
  }
  if (generation > package.entriesGeneration) {
    package.entryObjects.clear();
    package.entriesGeneration = generation;
  }
  // The package's own object of the entry, or of the same line of another
  // reading, where it made one: a line shows every fact of its mount, so
  // the two describe the same.
  if (package.adopted && package.adopted->generation == generation) {
    const MountEntry* first = package.adopted->table.entries().data();
    const MountEntry* end = first + package.adopted->table.entries().size();
    const std::less<const MountEntry*> before;
    if (!before(&entry, first) && before(&entry, end)) {
      return package.adoptedObjects.Value()
          .Get(static_cast<uint32_t>(&entry - first))
          .As<Napi::Object>();
    }
  }
  const auto listed = package.adoptedLines.find(entry.line);
  if (listed != package.adoptedLines.end()) {
    return package.adoptedObjects.Value().Get(listed->second).As<Napi::Object>();
  }
  auto found = package.entryObjects.find(entry.id);
  if (found != package.entryObjects.end()) return found->second.Value();
  Napi::Object object = EntryObject(env, KeysOf(env, package), entry);
  package.entryObjects.emplace(entry.id, Napi::Persistent(object));
  return object;
}

// A call refused at once: its mount has a call given up on that has not
// returned.
Napi::Value Refused(PackageEnv& package) { return package.makeRefused.Call({}); }

Napi::Value TextOrUndefined(Napi::Env env, const std::string& text) {
  if (text.empty()) return env.Undefined();
  return Napi::String::New(env, text);
}

// A probe's result, made by the package's maker for its kind: every
// result of a kind gets one shape, and no property is defined one by one.
Napi::Value CompletionObject(Napi::Env env, PackageEnv& package,
                             const ProbeCompletion& completion) {
  if (completion.refusal != GateLedger::Refusal::kNone) return Refused(package);
  const ProbeOutcome& outcome = completion.outcome;
  switch (outcome.kind) {
    case ProbeOutcome::kFailed:
      return package.makeFailed.Call(
          {Napi::Number::New(env, outcome.err), Napi::String::New(env, outcome.syscall)});
    case ProbeOutcome::kOnward:
      return package.makeOnward.Call(
          {Napi::Buffer<char>::Copy(env, outcome.onward.data(), outcome.onward.size()),
           Napi::Number::New(env, outcome.links)});
    case ProbeOutcome::kGone:
      return package.makeGone.Call({});
    case ProbeOutcome::kForeign:
      return package.makeForeign.Call(
          {Napi::Number::New(env, static_cast<double>(outcome.mountId))});
    case ProbeOutcome::kMeasured:
      break;
  }
  const DeviceFacts& device = *outcome.device;
  // The mount as the kernel told it when it was measured: the table's
  // shared entry where that says the same.
  const Napi::Value mount =
      outcome.inTable ? Napi::Value(CachedEntryObject(env, package, outcome.snapshot->generation,
                                                      *outcome.mount))
                      : Napi::Value(EntryObject(env, KeysOf(env, package), *outcome.mount));
  const napi_value args[] = {
      mount,
      Napi::Number::New(env, outcome.capacity.size),
      Napi::Number::New(env, outcome.capacity.used),
      Napi::Number::New(env, outcome.capacity.available),
      Napi::Number::New(env, outcome.inodes),
      Napi::Number::New(env, outcome.inodesFree),
      TextOrUndefined(env, outcome.subvolumeUuid),
      TextOrUndefined(env, outcome.fsid),
      TextOrNull(env, device.device),
      TextOrNull(env, device.label),
      TextOrNull(env, device.uuid),
      Napi::Number::New(env, device.identityErr),
      Napi::String::New(env, device.identitySyscall),
      Napi::String::New(env, device.status),
      TextOrNull(env, device.udevUuid),
      TextOrNull(env, device.udevLabel),
  };
  napi_value result = nullptr;
  const napi_status status = napi_call_function(env, env.Undefined(), package.makeMeasured.Value(),
                                                sizeof(args) / sizeof(args[0]), args, &result);
  if (status != napi_ok) throw Napi::Error::New(env);
  return Napi::Value(env, result);
}

// A throw of a package callback, reported as uncaught, as Node reports a
// throw of any callback: the other messages of the batch are still handed.
void ReportUncaught(Napi::Env env, const Napi::Error& error) {
  napi_fatal_exception(env, error.Value());
}

// A watch's changes as watch() hands them on: [{ kind, key, mount }, ...],
// kind 'mount' for a new mount, 'unmount' for one gone (mount null: the
// watcher has it), 'change' for a mount whose fields changed.
Napi::Array WatchChanges(Napi::Env env, const Keys& keys, const std::vector<MountChange>& changes) {
  Napi::Array array = Napi::Array::New(env, changes.size());
  uint32_t n = 0;
  for (const MountChange& change : changes) {
    const bool gone = change.kind == MountChange::kUnmount;
    Napi::Object object = Napi::Object::New(env);
    object.Set("kind", gone ? "unmount" : change.kind == MountChange::kMount ? "mount" : "change");
    object.Set("key", Napi::Number::New(env, static_cast<double>(change.mount.key)));
    object.Set("mount",
               gone ? env.Null() : Napi::Value(EntryObject(env, keys, *change.mount.entry)));
    array.Set(n++, object);
  }
  return array;
}

// Asks for drain() on the event loop's next turn, for an armed delivery.
void AskNextTurn(Napi::Env env, PackageEnv& package) {
  napi_value ignored = nullptr;
  if (!package.defer.IsEmpty() && napi_call_function(env, env.Undefined(), package.defer.Value(), 0,
                                                     nullptr, &ignored) == napi_ok) {
    return;
  }
  // JavaScript cannot be called (the environment is ending): the next
  // message calls the thread-safe function again, if it still can.
  napi_value pending = nullptr;
  napi_get_and_clear_last_exception(env, &pending);
  package.channel->Disarm();
}

// The most messages one delivery hands over: a few milliseconds' work for
// JavaScript (a long listing's results come in several, the event loop
// turning in between).
constexpr size_t kBatch = 256;

// Hands the messages gathered so far (at most kBatch) to JavaScript: the results of probes
// in one call of onProbe([id, result, id, result, ...]) per run of them, each
// watch's news to its callback, in the order they were sent; then asks for
// the next turn (see Channel). `dispatched`: called by the thread-safe
// function.
void Deliver(Napi::Env env, Channel& channel, bool dispatched) {
  std::vector<std::unique_ptr<Message>> messages = channel.Take(kBatch);
  if (channel.owner == nullptr) return;
  PackageEnv& package = *channel.owner;
  Napi::HandleScope scope(env);
  for (const auto& message : messages) {
    if (message->kind != Message::kProbe) continue;
    package.Hold(false);
    --package.probes;
  }
  for (size_t i = 0; i < messages.size();) {
    const size_t at = i;
    try {
      if (messages[i]->kind == Message::kProbe) {
        Napi::Array results = Napi::Array::New(env);
        uint32_t n = 0;
        while (i < messages.size() && messages[i]->kind == Message::kProbe) {
          const ProbeCompletion& completion = messages[i++]->completion;
          results.Set(n++, Napi::Number::New(env, static_cast<double>(completion.id)));
          results.Set(n++, CompletionObject(env, package, completion));
        }
        if (!package.onProbe.IsEmpty()) package.onProbe.Call({results});
        continue;
      }
      const Message& message = *messages[i++];
      if (message.kind == Message::kRead) {
        package.Hold(false);
        std::vector<Napi::FunctionReference> waiters = std::move(package.tableWaiters);
        package.tableWaiters.clear();
        for (const auto& waiter : waiters) {
          try {
            waiter.Call({Napi::Number::New(env, message.err)});
          } catch (const Napi::Error& error) {
            ReportUncaught(env, error);
          }
        }
        continue;
      }
      // Each watcher that started before this batch; one that a callback
      // closes or starts meanwhile is left out.
      std::vector<uint64_t> ids;
      for (const auto& [id, watch] : package.watches) {
        if (watch.since < message.batch) ids.push_back(id);
      }
      if (ids.empty()) continue;
      const Napi::Value changes = WatchChanges(env, KeysOf(env, package), *message.changes);
      const Napi::Number err = Napi::Number::New(env, message.err);
      for (const uint64_t id : ids) {
        const auto watch = package.watches.find(id);
        if (watch != package.watches.end()) watch->second.callback.Call({changes, err});
      }
    } catch (const Napi::Error& error) {
      ReportUncaught(env, error);
      if (i == at) ++i;  // what failed is not tried again
    }
  }
  if (channel.Rearm(dispatched)) AskNextTurn(env, package);
}

void CallJs(napi_env rawEnv, napi_value /*callback*/, void* context, void* /*data*/) {
  auto* channel = static_cast<Channel*>(context);
  if (rawEnv == nullptr) {
    channel->Take(SIZE_MAX);
    return;
  }
  Deliver(Napi::Env(rawEnv), *channel, true);
}

void FinalizeChannel(napi_env /*env*/, void* data, void* /*hint*/) {
  auto* held = static_cast<std::shared_ptr<Channel>*>(data);
  {
    const std::lock_guard<AdaptiveMutex> lock((*held)->mutex);
    (*held)->closed = true;
    (*held)->tsfn = nullptr;
  }
  delete held;
}

// Once the package's threads may run, the add-on is never unloaded under
// them: it stays mapped until the process ends.
void KeepLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&PackageEntries), &info) != 0 && info.dli_fname) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}

PackageEnv& Package(Napi::Env env) {
  AddonData* data = GetAddonData(env);
  if (data == nullptr) throw PackageError(env, "zavolt: the add-on has no environment data");
  if (!data->package) {
    KeepLoaded();
    auto package = std::make_unique<PackageEnv>();
    package->env = env;
    package->channel = std::make_shared<Channel>();
    auto* held = new std::shared_ptr<Channel>(package->channel);
    napi_value name = Napi::String::New(env, "zavolt");
    if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, held, FinalizeChannel,
                                        package->channel.get(), CallJs,
                                        &package->channel->tsfn) != napi_ok) {
      delete held;
      throw PackageError(env, "zavolt: cannot create the completion channel");
    }
    napi_unref_threadsafe_function(env, package->channel->tsfn);
    package->channel->owner = package.get();
    data->package = std::move(package);
  }
  return *data->package;
}

std::string Bytes(const Napi::Value& value) {
  if (value.IsBuffer()) {
    const auto buffer = value.As<Napi::Buffer<char>>();
    return std::string(buffer.Data(), buffer.Length());
  }
  return value.As<Napi::String>().Utf8Value();
}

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
  const MountEntry* entry = snapshot->table.Find(Bytes(info[0]));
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

// mounts(start, count): [generation, numbers, text, visible, total] of the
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
  Napi::Array result = Napi::Array::New(env, 5);
  result.Set(0u, Napi::Number::New(env, static_cast<double>(snapshot->generation)));
  result.Set(1u, numbers);
  result.Set(2u, Napi::String::New(env, text));
  result.Set(3u, visible);
  result.Set(4u, Napi::Number::New(env, static_cast<double>(all.size())));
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
// shows it; else false, and a thread of its own reads the table (once for
// every caller meanwhile), then callback(errno) runs, 0 when it was read.
Napi::Value ReadTable(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  const auto newest = MountTableCache::Get().Newest();
  if (newest && MountTableCache::Get().StillCurrent(*newest)) return Napi::Boolean::New(env, true);
  package.tableWaiters.push_back(Napi::Persistent(info[0].As<Napi::Function>()));
  if (package.tableWaiters.size() > 1) return Napi::Boolean::New(env, false);
  package.Hold(true);
  std::weak_ptr<Channel> channel = package.channel;
  std::thread([channel] {
    int err = 0;
    const auto snapshot = MountTableCache::Get().Current(err);
    if (snapshot) snapshot->table.Visibility();  // worked out here, not on the caller's thread
    const auto open = channel.lock();
    if (!open) return;
    auto* message = new Message();
    message->kind = Message::kRead;
    message->err = snapshot ? 0 : err;
    open->Post(message);
  }).detach();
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
  request.path = Bytes(info[0]);
  request.mountId = static_cast<uint64_t>(info[1].As<Napi::Number>().DoubleValue());
  request.mountPoint = Bytes(info[2]);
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
// for a probe submitted less than kAwaitFresh ago (see Channel).
Napi::Value Drain(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  Channel& channel = *package.channel;
  if (package.probes > 0) {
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
        mounts, path, err);
    if (package.watchListener != 0) MountWatch::Get().Snapshot(mounts, path, since);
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
  const Keys keys = KeysOf(env, package);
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
// process's mountinfo, or the host's seen from a container) as [entries,
// visible], entries in file order, shaped as mounts() gives them; throws an
// Error with `errno` when it cannot be read.
Napi::Value ForeignMounts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PackageEnv& package = Package(env);
  const std::string path = Bytes(info[0]);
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
  const Keys keys = KeysOf(env, package);
  const auto& entries = table.entries();
  Napi::Array objects = Napi::Array::New(env, entries.size());
  Napi::Array visible = Napi::Array::New(env, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    objects.Set(static_cast<uint32_t>(i), EntryObject(env, keys, entries[i]));
    visible.Set(static_cast<uint32_t>(i), table.IsVisible(entries[i]));
  }
  Napi::Array result = Napi::Array::New(env, 2);
  result.Set(0u, objects);
  result.Set(1u, visible);
  return result;
}

}  // namespace

// Here, where PackageEnv is complete.
AddonData::AddonData() = default;
AddonData::~AddonData() = default;

void ReleasePackageEnv(std::unique_ptr<PackageEnv>& package) {
  if (!package) return;
  {
    const std::lock_guard<AdaptiveMutex> lock(package->channel->mutex);
    package->channel->owner = nullptr;
    package->entryObjects.clear();
    package->adoptedLines.clear();
    package->adoptedObjects.Reset();
    package->tableWaiters.clear();
    if (!package->channel->closed) {
      package->channel->closed = true;
      napi_release_threadsafe_function(package->channel->tsfn, napi_tsfn_abort);
    }
  }
  if (package->watchListener != 0) MountWatch::Get().RemoveListener(package->watchListener);
  package.reset();
}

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
