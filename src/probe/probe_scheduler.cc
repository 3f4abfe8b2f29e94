#include "probe/probe_scheduler.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

ProbeScheduler& ProbeScheduler::Get(size_t slots) {
  static ProbeScheduler* const scheduler =
      new ProbeScheduler(slots == 0 ? 8 : slots);  // never destroyed
  return *scheduler;
}

ProbeScheduler::Submitted ProbeScheduler::Submit(ProbeRequest request, Deliver deliver) {
  std::unique_lock<AdaptiveMutex> lock(mutex_);
  Submitted submitted;
  submitted.id = nextId_++;
  submitted.refusal = ledger_.Submit({submitted.id, request.mountId});
  if (submitted.refusal != GateLedger::Refusal::kNone) return submitted;
  jobs_.emplace(submitted.id, Pending{std::move(request), std::move(deliver)});
  const Handoff handoff = HandLocked();
  lock.unlock();
  Hand(handoff);
  return submitted;
}

ProbeScheduler::Handoff ProbeScheduler::HandLocked() {
  changes_.fetch_add(1, std::memory_order_release);
  Handoff handoff;
  if (looking_ > 0 || (keeper_ && !busy_.empty()) || !ledger_.HasStartable()) return handoff;
  ++looking_;
  if (waiting_ > 0) {
    --waiting_;
    ++tickets_;
    handoff.notify = true;
  } else {
    // Within the slots, not counting the threads stuck on given-up calls.
    // A startable job means a slot is free, so this bound is never hit.
    ++threads_;
    handoff.spawn = true;
  }
  return handoff;
}

// Off the lock: a thread woken while it is held would only wait for it.
void ProbeScheduler::Hand(const Handoff& handoff) {
  if (handoff.notify) wake_.notify_one();
  if (handoff.spawn) std::thread([this] { Run(); }).detach();
}

GateLedger::Abandoned ProbeScheduler::Abandon(uint64_t id) {
  std::vector<uint64_t> refused;
  std::vector<std::pair<ProbeCompletion, Deliver>> deliveries;
  GateLedger::Abandoned state;
  Handoff handoff;
  {
    const std::lock_guard<AdaptiveMutex> lock(mutex_);
    state = ledger_.Abandon(id, refused);
    if (state == GateLedger::Abandoned::kQueued) jobs_.erase(id);
    // A running job given up no longer holds back the others: its slot may
    // go to another thread.
    if (state == GateLedger::Abandoned::kRunning) busy_.erase(id);
    for (const uint64_t refusedId : refused) {
      auto job = jobs_.find(refusedId);
      ProbeCompletion completion;
      completion.id = refusedId;
      completion.refusal = GateLedger::Refusal::kMountStuck;
      deliveries.emplace_back(std::move(completion), std::move(job->second.deliver));
      jobs_.erase(job);
    }
    handoff = HandLocked();
  }
  Hand(handoff);
  for (auto& [completion, deliver] : deliveries) deliver(std::move(completion));
  return state;
}

// When a looking thread may start a job: now (time_point::min()) while
// fewer than kActive threads run a job they started less than kFresh ago;
// else when the earliest of those turns kFresh old.
ProbeScheduler::Clock::time_point ProbeScheduler::ThrottledUntilLocked(
    Clock::time_point now) const {
  size_t fresh = 0;
  auto earliest = Clock::time_point::max();
  for (const auto& [id, since] : busy_) {
    if (now - since < kFresh) {
      ++fresh;
      earliest = std::min(earliest, since);
    }
  }
  return fresh < kActive ? Clock::time_point::min() : earliest + kFresh;
}

void ProbeScheduler::Linger(uint64_t seen) const {
  const auto until = Clock::now() + kLinger;
  while (changes_.load(std::memory_order_acquire) == seen && Clock::now() < until) SpinPause();
}

void ProbeScheduler::Run() {
  std::unique_lock<AdaptiveMutex> lock(mutex_);
  bool ran = false;  // this thread has just finished a job
  while (true) {
    // Looking.
    if (ledger_.HasStartable()) {
      const auto now = Clock::now();
      const auto until = ThrottledUntilLocked(now);
      if (until == Clock::time_point::min()) {
        const uint64_t id = ledger_.TakeNext();
        --looking_;
        busy_.emplace(id, now);
        // Someone keeps the time for the jobs still startable.
        const Handoff handoff = HandLocked();
        Pending& pending = jobs_.at(id);
        const ProbeRequest request = std::move(pending.request);
        lock.unlock();
        Hand(handoff);
        ProbeCompletion completion;
        completion.id = id;
        completion.listed = request.listed;
        try {
          completion.outcome = Probe(request);
        } catch (const std::exception&) {  // out of memory
          completion.outcome.kind = ProbeOutcome::kFailed;
          completion.outcome.err = ENOMEM;
          completion.outcome.syscall = "probe";
        }
        lock.lock();
        busy_.erase(id);
        const bool waited = ledger_.Finish(id);
        auto job = jobs_.extract(id);
        if (!waited) {
          // Given up while it ran: another thread has had its slot.
          --threads_;
          lock.unlock();
          return;  // the job's parts are released off the lock
        }
        ++looking_;
        // Delivered, and the job's parts released, off the lock.
        lock.unlock();
        job.mapped().deliver(std::move(completion));
        job = {};
        completion = ProbeCompletion();
        lock.lock();
        ran = true;
        continue;
      }
      if (!keeper_) {
        // It sleeps rather than waits with a time limit: a timed wait on
        // the monotonic clock would need glibc 2.30.
        keeper_ = true;
        --looking_;
        lock.unlock();
        std::this_thread::sleep_for(until - now);
        lock.lock();
        keeper_ = false;
        ++looking_;
        continue;
      }
    }
    if (ran && !lingering_ && !ledger_.HasStartable() && SpinningPays()) {
      // Still looking: a submit meanwhile wakes nobody, and this thread
      // sees it.
      ran = false;
      lingering_ = true;
      const uint64_t seen = changes_.load(std::memory_order_relaxed);
      lock.unlock();
      Linger(seen);
      lock.lock();
      lingering_ = false;
      continue;
    }
    ran = false;
    --looking_;
    ++waiting_;
    do {
      wake_.wait(lock);
    } while (tickets_ == 0);  // a wake-up nobody sent
    --tickets_;               // whoever sent it counted this thread as looking
  }
}
