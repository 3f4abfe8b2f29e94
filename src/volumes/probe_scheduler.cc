#include "volumes/probe_scheduler.h"

#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

ProbeScheduler& ProbeScheduler::Get(size_t slots) {
  static ProbeScheduler* const scheduler =
      new ProbeScheduler(slots == 0 ? 8 : slots);  // never destroyed
  return *scheduler;
}

ProbeScheduler::Submitted ProbeScheduler::Submit(ProbeRequest request,
                                                 const std::string& mountPointText, bool hasTimeout,
                                                 Deliver deliver) {
  std::unique_lock<std::mutex> lock(mutex_);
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
  StartReadyLocked();
  return submitted;
}

void ProbeScheduler::StartReadyLocked() {
  const std::vector<uint64_t> started = ledger_.TakeStartable();
  ready_.insert(ready_.end(), started.begin(), started.end());
  while (idle_ < ready_.size() && threads_ < ledger_.slots()) {
    ++threads_;
    ++idle_;
    std::thread([this] { Run(); }).detach();
  }
  // One waiting thread for each job that became ready; a thread that has
  // just finished takes the next one without waiting.
  for (size_t i = 0; i < started.size(); ++i) wake_.notify_one();
}

GateLedger::Abandoned ProbeScheduler::Abandon(uint64_t id) {
  std::vector<std::pair<uint64_t, GateLedger::Refusal>> refused;
  std::vector<std::pair<ProbeCompletion, Deliver>> deliveries;
  GateLedger::Abandoned state;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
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

void ProbeScheduler::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !ready_.empty(); });
    const uint64_t id = ready_.front();
    ready_.pop_front();
    --idle_;
    const ProbeRequest request = std::move(jobs_.at(id).request);
    lock.unlock();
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
    const bool waited = ledger_.Finish(id);
    auto job = jobs_.extract(id);
    ++idle_;
    StartReadyLocked();
    // Delivered, and the job's parts released, off the lock.
    lock.unlock();
    if (waited) job.mapped().deliver(std::move(completion));
    job = {};
    completion = ProbeCompletion();
    lock.lock();
  }
}
