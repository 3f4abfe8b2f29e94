#pragma once

#include <pthread.h>
#include <chrono>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "volumes/gate_ledger.h"
#include "volumes/probe.h"

// A mutex that spins a little before it sleeps (glibc's adaptive kind):
// the scheduler's lock is held for microseconds, and putting its waiters to
// sleep and waking them costs far more.
class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock();
  void unlock();

 private:
  // A static initializer: the attribute functions would need glibc 2.34.
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// How one submitted probe ended for its caller.
struct ProbeCompletion {
  uint64_t id = 0;
  // Refused while it waited, after another call on its mount was given up.
  GateLedger::Refusal refusal = GateLedger::Refusal::kNone;
  std::vector<std::string> stuck;  // with a refusal: mount points of the stuck calls
  bool listed = false;             // the request's
  ProbeOutcome outcome;
};

// The package's filesystem calls, on threads of its own, under the rules of
// one GateLedger for the whole process: every JavaScript environment (the
// main thread and each Worker) shares the slots. A thread blocked on a dead
// mount is not one of libuv's, so the process's own fs, dns and crypto work
// never waits for it, and the process can exit past it. Never destroyed.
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
    std::vector<std::string> stuck;
  };
  Submitted Submit(ProbeRequest request, const std::string& mountPointText, bool hasTimeout,
                   Deliver deliver);

  // The caller stops waiting: no delivery follows unless kGone (it is
  // already on its way).
  GateLedger::Abandoned Abandon(uint64_t id);

 private:
  explicit ProbeScheduler(size_t slots) : ledger_(slots) {}
  // Moves what may run to the ready jobs; returns how many waiting threads
  // to wake (after the lock is let go). `finishing`: called by a thread that
  // looks for its next job next.
  size_t StartReadyLocked(bool finishing);
  void Wake(size_t threads);
  void Run();
  std::chrono::steady_clock::time_point ThrottledUntilLocked(
      std::chrono::steady_clock::time_point now) const;

  static constexpr size_t kActive = 1;
  static constexpr std::chrono::microseconds kFresh{2000};

  struct Pending {
    ProbeRequest request;
    Deliver deliver;
  };

  AdaptiveMutex mutex_;
  std::condition_variable_any wake_;
  GateLedger ledger_;
  std::unordered_map<uint64_t, Pending> jobs_;
  std::deque<uint64_t> ready_;
  // Threads running a job, by job id: when each started it.
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> busySince_;
  bool timedWaiter_ = false;
  size_t threads_ = 0;
  size_t idle_ = 0;
  uint64_t nextId_ = 1;
};
