#include "volumes/probe_scheduler.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

void AdaptiveMutex::lock() { pthread_mutex_lock(&mutex_); }
void AdaptiveMutex::unlock() { pthread_mutex_unlock(&mutex_); }

ProbeScheduler& ProbeScheduler::Get(size_t slots) {
  static ProbeScheduler* const scheduler =
      new ProbeScheduler(slots == 0 ? 8 : slots);  // never destroyed
  return *scheduler;
}

ProbeScheduler::Submitted ProbeScheduler::Submit(ProbeRequest request,
                                                 const std::string& mountPointText, bool hasTimeout,
                                                 Deliver deliver) {
  std::unique_lock<AdaptiveMutex> lock(mutex_);
  Submitted submitted;
  submitted.id = nextId_++;
  GateLedger::Job job;
  job.id = submitted.id;
  job.mount = request.mountId;
  job.mountPoint = mountPointText;
  job.hasTimeout = hasTimeout;
  submitted.refusal = ledger_.Submit(job);
  if (submitted.refusal != GateLedger::Refusal::kNone) {
    submitted.stuck = ledger_.StuckMountPoints();
    return submitted;
  }
  jobs_.emplace(submitted.id, Pending{std::move(request), std::move(deliver)});
  const size_t wake = StartReadyLocked(false);
  lock.unlock();
  Wake(wake);
  return submitted;
}

// Woken after the lock is let go: a thread woken while it is held would
// only wait for it, and be woken a second time.
void ProbeScheduler::Wake(size_t threads) {
  for (size_t i = 0; i < threads; ++i) wake_.notify_one();
}

size_t ProbeScheduler::StartReadyLocked(bool finishing) {
  const std::vector<uint64_t> started = ledger_.TakeStartable();
  ready_.insert(ready_.end(), started.begin(), started.end());
  while (idle_ < ready_.size() && threads_ < ledger_.slots()) {
    ++threads_;
    ++idle_;
    std::thread([this] { Run(); }).detach();
  }
  // One waiting thread for each job that became ready, but for the one a
  // thread that has just finished takes itself: waking threads that find
  // nothing to do costs more than the probes.
  const size_t taken = finishing && !ready_.empty() ? 1 : 0;
  return started.size() > taken ? started.size() - taken : 0;
}

GateLedger::Abandoned ProbeScheduler::Abandon(uint64_t id) {
  std::vector<std::pair<uint64_t, GateLedger::Refusal>> refused;
  std::vector<std::pair<ProbeCompletion, Deliver>> deliveries;
  GateLedger::Abandoned state;
  {
    std::unique_lock<AdaptiveMutex> lock(mutex_);
    // A job given its slot but not yet taken by a thread never touched its
    // mount: it leaves as one that only waited.
    const auto ready = std::find(ready_.begin(), ready_.end(), id);
    if (ready != ready_.end()) {
      ready_.erase(ready);
      ledger_.Finish(id);
      jobs_.erase(id);
      const size_t wake = StartReadyLocked(false);
      lock.unlock();
      Wake(wake);
      return GateLedger::Abandoned::kQueued;
    }
    state = ledger_.Abandon(id, refused);
    if (state == GateLedger::Abandoned::kQueued) jobs_.erase(id);
    if (!refused.empty()) {
      const std::vector<std::string> stuck = ledger_.StuckMountPoints();
      for (const auto& [refusedId, refusal] : refused) {
        auto job = jobs_.find(refusedId);
        ProbeCompletion completion;
        completion.id = refusedId;
        completion.refusal = refusal;
        completion.stuck = stuck;
        deliveries.emplace_back(std::move(completion), std::move(job->second.deliver));
        jobs_.erase(job);
      }
    }
  }
  for (auto& [completion, deliver] : deliveries) deliver(std::move(completion));
  return state;
}

// When another thread may start a ready job: now (time_point::min()) while
// fewer than kActive threads are busy with a job they started less than
// kFresh ago; else when the earliest of those turns kFresh old. Probes on
// healthy mounts take microseconds, and a few threads keep up with any
// number in flight, where more would only fight over the lock; a thread
// busy for longer may be stuck, and then the next thread starts.
std::chrono::steady_clock::time_point ProbeScheduler::ThrottledUntilLocked(
    std::chrono::steady_clock::time_point now) const {
  size_t fresh = 0;
  auto earliest = std::chrono::steady_clock::time_point::max();
  for (const auto& [id, since] : busySince_) {
    if (now - since < kFresh) {
      ++fresh;
      earliest = std::min(earliest, since);
    }
  }
  return fresh < kActive ? std::chrono::steady_clock::time_point::min() : earliest + kFresh;
}

void ProbeScheduler::Run() {
  std::unique_lock<AdaptiveMutex> lock(mutex_);
  while (true) {
    if (ready_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto until = ThrottledUntilLocked(now);
    if (until != std::chrono::steady_clock::time_point::min()) {
      // One idle thread keeps the time; the others wait to be woken.
      // It sleeps rather than waits with a time limit: the busy threads take
      // the ready jobs themselves meanwhile, and a timed wait on the
      // monotonic clock would need glibc 2.30.
      if (timedWaiter_) {
        wake_.wait(lock);
      } else {
        timedWaiter_ = true;
        lock.unlock();
        std::this_thread::sleep_for(until - now);
        lock.lock();
        timedWaiter_ = false;
      }
      continue;
    }
    const uint64_t id = ready_.front();
    ready_.pop_front();
    --idle_;
    busySince_[id] = now;
    // Someone keeps the time for the jobs still ready.
    const bool keeper = !ready_.empty() && !timedWaiter_;
    const ProbeRequest request = std::move(jobs_.at(id).request);
    lock.unlock();
    if (keeper) Wake(1);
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
    busySince_.erase(id);
    const bool waited = ledger_.Finish(id);
    auto job = jobs_.extract(id);
    ++idle_;
    const size_t wake = StartReadyLocked(true);
    // Delivered, and the job's parts released, off the lock.
    lock.unlock();
    Wake(wake);
    if (waited) job.mapped().deliver(std::move(completion));
    job = {};
    completion = ProbeCompletion();
    lock.lock();
  }
}
