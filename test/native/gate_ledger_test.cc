#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "scenario_name.h"
#include "volumes/gate_ledger.h"

namespace {

using Refusal = GateLedger::Refusal;
using Abandoned = GateLedger::Abandoned;
using Refused = std::vector<std::pair<uint64_t, Refusal>>;

// One step of a scenario and what it must give. A job on mount m has the
// mount point "/m<m>".
struct Step {
  enum Kind { kSubmit, kTake, kAbandon, kFinish, kStuck } kind = kSubmit;
  uint64_t id = 0;
  uint64_t mount = 0;
  bool hasTimeout = false;
  Refusal refusal = Refusal::kNone;
  std::vector<uint64_t> started;
  Abandoned abandoned = Abandoned::kGone;
  Refused refused;
  bool stillWaited = false;
  std::vector<std::string> stuck;
};

Step Submit(uint64_t id, uint64_t mount, Refusal refusal = Refusal::kNone) {
  Step s;
  s.kind = Step::kSubmit;
  s.id = id;
  s.mount = mount;
  s.refusal = refusal;
  return s;
}
Step SubmitTimed(uint64_t id, uint64_t mount, Refusal refusal = Refusal::kNone) {
  Step s = Submit(id, mount, refusal);
  s.hasTimeout = true;
  return s;
}
Step Take(std::vector<uint64_t> started) {
  Step s;
  s.kind = Step::kTake;
  s.started = std::move(started);
  return s;
}
Step Abandon(uint64_t id, Abandoned abandoned, Refused refused = {}) {
  Step s;
  s.kind = Step::kAbandon;
  s.id = id;
  s.abandoned = abandoned;
  s.refused = std::move(refused);
  return s;
}
Step Finish(uint64_t id, bool stillWaited) {
  Step s;
  s.kind = Step::kFinish;
  s.id = id;
  s.stillWaited = stillWaited;
  return s;
}
Step Stuck(std::vector<std::string> stuck) {
  Step s;
  s.kind = Step::kStuck;
  s.stuck = std::move(stuck);
  return s;
}

constexpr Refusal kNone = Refusal::kNone;
constexpr Refusal kMountStuck = Refusal::kMountStuck;
constexpr Refusal kAllStuck = Refusal::kAllStuck;
constexpr Abandoned kQueued = Abandoned::kQueued;
constexpr Abandoned kRunning = Abandoned::kRunning;
constexpr Abandoned kGone = Abandoned::kGone;

struct Scenario {
  const char* name;
  size_t slots;
  std::vector<Step> steps;
};

// Names the scenario in a failure message, not its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"starts in queue order up to the slots",
       2,
       {Submit(1, 1), Submit(2, 2), Submit(3, 3), Take({1, 2}), Take({}), Finish(1, true),
        Take({3}), Finish(3, true), Finish(2, true), Take({})}},
      {"one mount holds at most slots - 1 while later mounts pass",
       3,
       {Submit(1, 1), Submit(2, 1), Submit(3, 1), Submit(4, 2), Submit(5, 1), Submit(6, 3),
        Take({1, 2, 4}), Finish(4, true), Take({6}), Finish(6, true), Take({}), Finish(1, true),
        Take({3}), Finish(2, true), Take({5})}},
      {"one slot still runs a job",
       1,
       {Submit(1, 1), Submit(2, 1), Submit(3, 2), Take({1}), Take({}), Finish(1, true), Take({2}),
        Finish(2, true), Take({3})}},
      {"giving up a queued job marks nothing",
       1,
       {Submit(1, 1), SubmitTimed(2, 2), Submit(3, 2), Take({1}), Abandon(2, kQueued),
        SubmitTimed(4, 2), Stuck({}), Finish(1, true), Take({3}), Finish(3, true), Take({4}),
        Abandon(4, kRunning), Stuck({"/m2"})}},
      {"giving up a running job keeps its slot and marks its mount",
       3,
       {Submit(1, 1),
        Submit(2, 1),
        Submit(3, 1),
        Submit(4, 2),
        SubmitTimed(5, 1),
        Submit(6, 2),
        Take({1, 2, 4}),
        Abandon(1, kRunning, {{3, kMountStuck}, {5, kMountStuck}}),
        Submit(7, 1, kMountStuck),
        SubmitTimed(8, 1, kMountStuck),
        SubmitTimed(9, 3),
        Take({}),
        Stuck({"/m1"}),
        Abandon(1, kRunning),
        Finish(2, true),
        Take({6}),
        Submit(10, 1, kMountStuck),
        Finish(1, false),
        Submit(11, 1),
        Stuck({}),
        Abandon(1, kGone),
        Take({9}),
        Finish(4, true),
        Take({11})}},
      {"the mark lasts until the last given-up job on the mount returns",
       4,
       {Submit(1, 1), Submit(2, 1), Submit(3, 1), Take({1, 2, 3}), Abandon(1, kRunning),
        Abandon(2, kRunning), Stuck({"/m1", "/m1"}), Finish(3, true), Submit(4, 1, kMountStuck),
        Finish(2, false), Submit(5, 1, kMountStuck), Stuck({"/m1"}), Finish(1, false), Submit(6, 1),
        Stuck({}), Take({6})}},
      {"given-up jobs on every slot refuse jobs with a timeout",
       2,
       {Submit(1, 1),
        Submit(2, 2),
        Take({1, 2}),
        SubmitTimed(3, 3),
        Submit(4, 3),
        SubmitTimed(5, 4),
        Submit(6, 4),
        Abandon(1, kRunning),
        SubmitTimed(7, 5),
        Abandon(2, kRunning, {{3, kAllStuck}, {5, kAllStuck}, {7, kAllStuck}}),
        SubmitTimed(8, 5, kAllStuck),
        Submit(9, 5),
        Submit(10, 1, kMountStuck),
        SubmitTimed(11, 2, kMountStuck),
        Take({}),
        Stuck({"/m1", "/m2"}),
        Finish(2, false),
        SubmitTimed(12, 5),
        Take({4}),
        Finish(4, true),
        Take({6})}},
      {"a job not running or queued is gone",
       1,
       {Abandon(99, kGone), Finish(99, false), Submit(1, 1), Take({1}), Finish(1, true),
        Abandon(1, kGone), Finish(1, false), Stuck({})}},
      {"stuck mount points in start order, with repeats",
       4,
       {Submit(4, 1), Submit(3, 2), Submit(2, 1), Submit(1, 3), Take({4, 3, 2, 1}),
        Abandon(2, kRunning), Abandon(3, kRunning), Stuck({"/m2", "/m1"}), Abandon(4, kRunning),
        Stuck({"/m1", "/m2", "/m1"}), Finish(3, false), Stuck({"/m1", "/m1"})}},
  };
  return scenarios;
}

// One test per scenario, GateLedger/GateLedgerTest.Scenario/<its name>.
class GateLedgerTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(GateLedgerTest, Scenario) {
  const Scenario& scenario = GetParam();
  GateLedger ledger(scenario.slots);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ", job " + std::to_string(step.id));
    switch (step.kind) {
      case Step::kSubmit: {
        GateLedger::Job job;
        job.id = step.id;
        job.mount = step.mount;
        job.mountPoint = "/m" + std::to_string(step.mount);
        job.hasTimeout = step.hasTimeout;
        EXPECT_EQ(ledger.Submit(job), step.refusal);
        break;
      }
      case Step::kTake:
        EXPECT_EQ(ledger.TakeStartable(), step.started);
        break;
      case Step::kAbandon: {
        // Refusals are appended to what the vector already holds.
        Refused refused = {{0, kNone}};
        EXPECT_EQ(ledger.Abandon(step.id, refused), step.abandoned);
        Refused expected = {{0, kNone}};
        expected.insert(expected.end(), step.refused.begin(), step.refused.end());
        EXPECT_EQ(refused, expected);
        break;
      }
      case Step::kFinish:
        EXPECT_EQ(ledger.Finish(step.id), step.stillWaited);
        break;
      case Step::kStuck:
        EXPECT_EQ(ledger.StuckMountPoints(), step.stuck);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GateLedger, GateLedgerTest, ::testing::ValuesIn(Scenarios()),
                         ScenarioTestName());

}  // namespace
