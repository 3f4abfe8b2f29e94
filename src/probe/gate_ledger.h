#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

// The rules of the process's filesystem slots, without threads or clocks.
//
// A call on a dead mount blocks its thread inside the kernel, and nothing
// takes that thread back; what the rules keep from it is the slot.
// - At most `slots` calls run at once; with 2 slots or more, calls on one
//   mount at most slots - 1 of them, so one always stays for other mounts.
// - A call given up (timed out or aborted) while running gives its slot
//   back at once: its thread stays stuck in the kernel, but no longer counts
//   against healthy work, and another thread may take the slot. The call's
//   mount is marked until every given-up call on it has returned.
// - A call on a marked mount is refused at once, and so are the queued
//   ones: a mount known to hang gets no new thread.
// So the stuck threads of a hung mount are the calls that were running on it
// when it was marked: at most max(1, slots - 1) per hung mount, which has
// all of them return once the mount answers or is aborted. A healthy mount
// always gets a slot, whatever the number of slots. A call given up while it
// only waited marks nothing.
class GateLedger {
 public:
  enum class Refusal { kNone, kMountStuck };
  enum class Abandoned { kQueued, kRunning, kDelivering };

  struct Job {
    uint64_t id = 0;     // never 0
    uint64_t mount = 0;  // the key: the mount the call is on
  };

  explicit GateLedger(size_t slots);

  size_t slots() const { return slots_; }
  // Calls given up while running that have not returned (stuck threads).
  size_t stuck() const { return stuck_.size(); }

  // kMountStuck when `job`'s mount is marked; a job that is not refused
  // joins the queue.
  Refusal Submit(const Job& job);

  // Whether TakeNext would start a job now.
  bool HasStartable() const;

  // Starts the first queued job that may run now and returns its id, or 0.
  uint64_t TakeNext();

  // Gives up on a job. A queued one leaves the queue; a running one gives
  // its slot back and marks its mount, and the queued jobs on that mount
  // are refused: their ids are appended to `refused`.
  Abandoned Abandon(uint64_t id, std::vector<uint64_t>& refused);

  // A running job returned; true when its caller still waits for it.
  bool Finish(uint64_t id);

 private:
  bool MayStart(uint64_t mount) const;

  size_t slots_;
  size_t perMount_;
  std::deque<Job> queue_;
  std::unordered_map<uint64_t, uint64_t> running_;  // id -> mount, not given up
  std::unordered_map<uint64_t, uint64_t> stuck_;    // id -> mount, given up while running
  std::unordered_map<uint64_t, size_t> runningOn_;  // mount -> running jobs not given up
  std::unordered_map<uint64_t, size_t> stuckOn_;    // mount -> given-up running jobs
};
