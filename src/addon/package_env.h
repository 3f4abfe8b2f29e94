#pragma once

#include <napi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addon/channel.h"
#include "mounts/mount_table_cache.h"
#include "probe/probe_scheduler.h"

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

// The environment's package state, made with its channel at the first use.
// Throws when the environment has no AddonData.
PackageEnv& Package(Napi::Env env);

// The entry's object, shared by every caller that asks about the same
// reading; the package reads such objects and never changes them. The
// property names are fetched only to make one.
Napi::Object CachedEntryObject(Napi::Env env, PackageEnv& package, uint64_t generation,
                               const MountEntry& entry);

// A call refused at once: its mount has a call given up on that has not
// returned.
Napi::Value Refused(PackageEnv& package);

// Asks for drain() on the event loop's next turn, for an armed delivery.
void AskNextTurn(Napi::Env env, PackageEnv& package);

// Hands the messages gathered so far (at most kBatch) to
// JavaScript: the results of probes in one call of onProbe([id, result, id,
// result, ...]) per run of them, each watch's news to its callback, in the
// order they were sent; then asks for the next turn (see Channel).
// `dispatched`: called by the thread-safe function.
void Deliver(Napi::Env env, Channel& channel, bool dispatched);
