/*
 * Decides by counting which calls may start, which must wait and which are refused. A job enters
 * through Submit, is started by TakeStartable and leaves through Finish; Abandon removes it while
 * it is queued, or marks it while it runs. The per-mount counts must change together with the
 * running set. Nothing here locks, so callers on several threads must take turns.
 */
#include "volumes/gate_ledger.h"

#include <algorithm>
#include <map>

namespace {

// Erasing at zero matters: RefusalFor takes the mere presence of a key to mean that the mount is
// stuck.
void Decrement(std::unordered_map<uint64_t, size_t>& counts, uint64_t key) {
  const auto found = counts.find(key);
  if (found != counts.end() && --found->second == 0) counts.erase(found);
}

}  // namespace

GateLedger::GateLedger(size_t slots) : slots_(slots < 1 ? 1 : slots) {}

GateLedger::Refusal GateLedger::RefusalFor(uint64_t mount, bool hasTimeout) const {
  if (abandonedOn_.count(mount) != 0) return Refusal::kMountStuck;
  if (hasTimeout && abandoned_ >= slots_) return Refusal::kAllStuck;
  return Refusal::kNone;
}

GateLedger::Refusal GateLedger::Submit(const Job& job) {
  const Refusal refusal = RefusalFor(job.mount, job.hasTimeout);
  if (refusal == Refusal::kNone) queue_.push_back(job);
  return refusal;
}

std::vector<uint64_t> GateLedger::TakeStartable() {
  std::vector<uint64_t> started;
  // With 8 slots a mount may hold 7; a single slot must still give 1, or nothing would ever start.
  const size_t perMount = slots_ > 1 ? slots_ - 1 : 1;
  for (auto it = queue_.begin(); it != queue_.end() && running_.size() < slots_;) {
    const auto on = runningOn_.find(it->mount);
    if (on != runningOn_.end() && on->second >= perMount) {
      ++it;  // waits for a slot of its mount's share; later calls may pass
      continue;
    }
    ++runningOn_[it->mount];
    running_[it->id] = Running{*it, started_++, false};
    started.push_back(it->id);
    it = queue_.erase(it);
  }
  return started;
}

GateLedger::Abandoned GateLedger::Abandon(uint64_t id,
                                          std::vector<std::pair<uint64_t, Refusal>>& refused) {
  const auto waiting =
      std::find_if(queue_.begin(), queue_.end(), [id](const Job& job) { return job.id == id; });
  if (waiting != queue_.end()) {
    queue_.erase(waiting);
    return Abandoned::kQueued;
  }
  const auto running = running_.find(id);
  if (running == running_.end()) return Abandoned::kGone;
  // A repeated call must not raise the counts again, because Finish lowers them only once.
  if (running->second.abandoned) return Abandoned::kRunning;
  running->second.abandoned = true;
  ++abandonedOn_[running->second.job.mount];
  ++abandoned_;
  // Marking can refuse queued jobs on this mount and, if it took the last unmarked slot, jobs with
  // a timeout on other mounts too.
  for (auto it = queue_.begin(); it != queue_.end();) {
    const Refusal refusal = RefusalFor(it->mount, it->hasTimeout);
    if (refusal == Refusal::kNone) {
      ++it;
    } else {
      refused.emplace_back(it->id, refusal);
      it = queue_.erase(it);
    }
  }
  return Abandoned::kRunning;
}

bool GateLedger::Finish(uint64_t id) {
  const auto running = running_.find(id);
  if (running == running_.end()) return false;
  const bool abandoned = running->second.abandoned;
  // Copied before the erase, which destroys the job it is read from.
  const uint64_t mount = running->second.job.mount;
  running_.erase(running);
  Decrement(runningOn_, mount);
  if (abandoned) {
    Decrement(abandonedOn_, mount);
    --abandoned_;
  }
  return !abandoned;
}

std::vector<std::string> GateLedger::StuckMountPoints() const {
  // The running set has no order of its own, so the start number is used as the sorting key.
  std::map<uint64_t, const std::string*> byOrder;
  for (const auto& [id, running] : running_) {
    if (running.abandoned) byOrder[running.order] = &running.job.mountPoint;
  }
  std::vector<std::string> stuck;
  for (const auto& [order, mountPoint] : byOrder) stuck.push_back(*mountPoint);
  return stuck;
}
