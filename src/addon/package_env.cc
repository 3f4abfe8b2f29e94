#include "addon/package_env.h"

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "addon/addon_data.h"
#include "addon/mount_objects.h"
#include "addon/package_entries.h"

Napi::Object CachedEntryObject(Napi::Env env, PackageEnv& package, uint64_t generation,
                               const MountEntry& entry) {
  if (generation < package.entriesGeneration) {
    return EntryObject(env, KeysOf(env, package.keys), entry);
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
  Napi::Object object = EntryObject(env, KeysOf(env, package.keys), entry);
  package.entryObjects.emplace(entry.id, Napi::Persistent(object));
  return object;
}

Napi::Value Refused(PackageEnv& package) { return package.makeRefused.Call({}); }

namespace {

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
                      : Napi::Value(EntryObject(env, KeysOf(env, package.keys), *outcome.mount));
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

}  // namespace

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
      const Napi::Value changes = WatchChanges(env, KeysOf(env, package.keys), *message.changes);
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

namespace {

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

}  // namespace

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
