/*
 * Moves each job from the queue to running_, then out through Finish, or into stuck_ when it is
 * abandoned while running. The per-mount counts change in step with those two maps and decide what
 * may start or is refused. Nothing here locks, so callers must serialize their calls.
 */
#include "probe/gate_ledger.h"

#include <algorithm>

namespace {

// Erases a key that reaches zero, since Submit takes mere presence in stuckOn_ as the mark.
void Decrement(std::unordered_map<uint64_t, size_t>& counts, uint64_t key) {
  const auto found = counts.find(key);
  if (found != counts.end() && --found->second == 0) counts.erase(found);
}

}  // namespace

// perMount_ is computed from the clamped slots_, which must stay declared before it: 0 or 1 slots
// give 1, 4 give 3.
GateLedger::GateLedger(size_t slots)
    : slots_(slots < 1 ? 1 : slots), perMount_(slots_ > 1 ? slots_ - 1 : 1) {}

GateLedger::Refusal GateLedger::Submit(const Job& job) {
  if (stuckOn_.count(job.mount) != 0) return Refusal::kMountStuck;
  queue_.push_back(job);
  return Refusal::kNone;
}

bool GateLedger::MayStart(uint64_t mount) const {
  const auto on = runningOn_.find(mount);
  return on == runningOn_.end() || on->second < perMount_;
}

bool GateLedger::HasStartable() const {
  if (running_.size() >= slots_) return false;
  return std::any_of(queue_.begin(), queue_.end(),
                     [this](const Job& job) { return MayStart(job.mount); });
}

uint64_t GateLedger::TakeNext() {
  if (running_.size() >= slots_) return 0;
  // A job waiting for its mount's share lets later ones pass.
  const auto next = std::find_if(queue_.begin(), queue_.end(),
                                 [this](const Job& job) { return MayStart(job.mount); });
  if (next == queue_.end()) return 0;
  // Copied first, because erase invalidates the iterator.
  const Job job = *next;
  queue_.erase(next);
  ++runningOn_[job.mount];
  running_.emplace(job.id, job.mount);
  return job.id;
}

GateLedger::Abandoned GateLedger::Abandon(uint64_t id, std::vector<uint64_t>& refused) {
  const auto waiting =
      std::find_if(queue_.begin(), queue_.end(), [id](const Job& job) { return job.id == id; });
  if (waiting != queue_.end()) {
    queue_.erase(waiting);
    return Abandoned::kQueued;
  }
  if (stuck_.count(id) != 0) return Abandoned::kRunning;
  const auto running = running_.find(id);
  // An id found nowhere is taken as already finished, so no mount is marked.
  if (running == running_.end()) return Abandoned::kDelivering;
  const uint64_t mount = running->second;
  running_.erase(running);
  Decrement(runningOn_, mount);
  stuck_.emplace(id, mount);
  ++stuckOn_[mount];
  // MayStart does not look at stuckOn_, so jobs left queued here could still start on the marked
  // mount.
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->mount == mount) {
      refused.push_back(it->id);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  return Abandoned::kRunning;
}

bool GateLedger::Finish(uint64_t id) {
  const auto running = running_.find(id);
  if (running != running_.end()) {
    Decrement(runningOn_, running->second);
    running_.erase(running);
    return true;
  }
  const auto stuck = stuck_.find(id);
  if (stuck != stuck_.end()) {
    // The last stuck call to return unmarks the mount.
    Decrement(stuckOn_, stuck->second);
    stuck_.erase(stuck);
  }
  return false;
}
