#pragma once

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/adaptive_mutex.h"
#include "mounts/mount_watch.h"
#include "probe/probe_scheduler.h"

struct PackageEnv;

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
