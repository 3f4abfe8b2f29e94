#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

// The rules of the process's filesystem slots, without threads or clocks.
//
// A call on a dead mount blocks its thread inside the kernel, and nothing
// takes that thread back. So at most `slots` calls run at once; calls on one
// mount hold at most slots - 1 of them, so one always stays for the others;
// a call given up (timed out or aborted) while running keeps its slot, and
// marks its mount, until it really returns; and what could only pile up
// behind calls that have not returned is refused at once: a call on a
// marked mount, and, when given-up calls hold every slot, a call with a
// timeout. A call given up while it only waited marks nothing.
class GateLedger {
 public:
  enum class Refusal { kNone, kMountStuck, kAllStuck };
  enum class Abandoned { kQueued, kRunning, kGone };

  struct Job {
    uint64_t id = 0;
    uint64_t mount = 0;      // the key: the mount the call is on
    std::string mountPoint;  // for the callers' messages
    bool hasTimeout = false;
  };

  explicit GateLedger(size_t slots);

  size_t slots() const { return slots_; }

  // Why `job` would only wait for nothing, or kNone; a job that is not
  // refused joins the queue.
  Refusal Submit(const Job& job);

  // Moves the jobs that may run now from the queue to the running set, in
  // queue order, and returns their ids.
  std::vector<uint64_t> TakeStartable();

  // Gives up on a job. A queued one leaves the queue; a running one keeps
  // its slot, marked. Queued jobs that a new call would now see refused are
  // refused too: their ids and refusals are appended to `refused`.
  Abandoned Abandon(uint64_t id, std::vector<std::pair<uint64_t, Refusal>>& refused);

  // A running job returned; true when its caller still waits for it.
  bool Finish(uint64_t id);

  // Mount points of the running jobs given up on, in the order they started.
  std::vector<std::string> StuckMountPoints() const;

 private:
  struct Running {
    Job job;
    uint64_t order = 0;
    bool abandoned = false;
  };

  Refusal RefusalFor(uint64_t mount, bool hasTimeout) const;

  size_t slots_;
  uint64_t started_ = 0;
  std::deque<Job> queue_;
  std::unordered_map<uint64_t, Running> running_;
  std::unordered_map<uint64_t, size_t> runningOn_;    // mount -> running jobs, given up or not
  std::unordered_map<uint64_t, size_t> abandonedOn_;  // mount -> given-up running jobs
  size_t abandoned_ = 0;
};
