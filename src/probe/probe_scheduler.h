#pragma once

#include <atomic>
#include <chrono>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/adaptive_mutex.h"
#include "probe/gate_ledger.h"
#include "probe/probe.h"

// How one submitted probe ended for its caller.
struct ProbeCompletion {
  uint64_t id = 0;
  // Refused while it waited, after another call on its mount was given up.
  GateLedger::Refusal refusal = GateLedger::Refusal::kNone;
  bool listed = false;  // the request's
  ProbeOutcome outcome;
};

// The package's filesystem calls, on threads of its own, under the rules of
// one GateLedger for the whole process: every JavaScript environment (the
// main thread and each Worker) shares the slots. A thread blocked on a dead
// mount is not one of libuv's, so the process's own fs, dns and crypto work
// never waits for it, and the process can exit past it. Never destroyed.
//
// Threads pull their work: a thread that finishes a job takes the next one
// itself, and a submit wakes a thread only when none is looking for work or
// running one. Probes on healthy mounts take microseconds and one thread
// keeps up with any number in flight, where more would only fight over the
// lock; so while a thread runs a job it started less than kFresh ago, the
// others leave the queue to it, and one of them keeps the time (it sleeps
// until that job turns kFresh old, and then takes the next job itself: the
// busy thread may be stuck). A thread whose job was given up while it ran
// no longer counts against the slots, and ends once its call returns.
// A thread that finds nothing to start after a job lingers for up to
// kLinger before it sleeps, still counted as looking: a caller that submits
// one call after another then never wakes a thread (waking one on an idle
// processor costs several times what a probe does). Only where spinning
// pays (SpinningPays: four processors or more); else it sleeps at once.
class ProbeScheduler {
 public:
  // The first call decides the number of slots for the life of the process
  // (`slots`, or 8 when 0); later calls return the same scheduler.
  static ProbeScheduler& Get(size_t slots = 0);
  size_t slots() const { return ledger_.slots(); }

  // Called once per submitted probe that is not given up on: on the thread
  // that ran it, or on the one that refused it while it waited.
  using Deliver = std::function<void(ProbeCompletion&&)>;

  struct Submitted {
    uint64_t id = 0;
    GateLedger::Refusal refusal = GateLedger::Refusal::kNone;  // refused at once; nothing runs
  };
  Submitted Submit(ProbeRequest request, Deliver deliver);

  // The caller stops waiting: no delivery follows unless kDelivering (it is
  // already on its way).
  GateLedger::Abandoned Abandon(uint64_t id);

 private:
  explicit ProbeScheduler(size_t slots) : ledger_(slots) {}

  using Clock = std::chrono::steady_clock;
  static constexpr size_t kActive = 1;
  static constexpr std::chrono::microseconds kFresh{2000};
  static constexpr std::chrono::microseconds kLinger{100};

  // What a caller of Hand does once the lock is let go.
  struct Handoff {
    bool notify = false;
    bool spawn = false;
  };
  // A startable job with no thread looking for it, nor one that will (a
  // busy thread and a time-keeper): makes one look.
  Handoff HandLocked();
  void Hand(const Handoff& handoff);
  Clock::time_point ThrottledUntilLocked(Clock::time_point now) const;
  // Off the lock: until a change that may have made a job startable, or
  // kLinger.
  void Linger(uint64_t seen) const;
  void Run();

  struct Pending {
    ProbeRequest request;
    Deliver deliver;
  };

  AdaptiveMutex mutex_;
  AdaptiveCondition wake_;
  GateLedger ledger_;
  std::unordered_map<uint64_t, Pending> jobs_;
  // The jobs running on a thread and not given up: when each started.
  std::unordered_map<uint64_t, Clock::time_point> busy_;
  size_t threads_ = 0;  // alive
  size_t looking_ = 0;  // neither running a job nor waiting: will look at the queue
  size_t waiting_ = 0;  // waiting to be woken
  size_t tickets_ = 0;  // wake-ups sent to waiting threads, not yet taken
  bool keeper_ = false;
  bool lingering_ = false;  // a thread lingers (at most one)
  // Counts the changes that may make a job startable (see HandLocked); a
  // lingering thread watches it without the lock.
  std::atomic<uint64_t> changes_{0};
  uint64_t nextId_ = 1;
};
