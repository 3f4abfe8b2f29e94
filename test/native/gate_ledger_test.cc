/*
 * Runs GateLedger, which decides when a job on a mount may start, through scripted scenarios. A
 * scenario is a slot count and a list of steps, and a step holds both the call to make and the
 * answer expected. The helpers Submit, Take, Abandon, Finish and Stuck build the steps, and one
 * parameterized test plays them in order against a fresh ledger. No thread or real mount takes
 * part, so a result depends on the order of steps alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "probe/gate_ledger.h"
#include "scenario_name.h"

namespace {

using Refusal = GateLedger::Refusal;
using Abandoned = GateLedger::Abandoned;

// One step of a scenario and what it must give.
struct Step {
  // Selects the call to make, and with it which of the fields below count; the others keep their
  // defaults and are not looked at.
  enum Kind { kSubmit, kTake, kAbandon, kFinish, kStuck } kind = kSubmit;
  uint64_t id = 0;
  uint64_t mount = 0;
  Refusal refusal = Refusal::kNone;
  std::vector<uint64_t> ids;  // started (kTake) or refused (kAbandon)
  Abandoned abandoned = Abandoned::kDelivering;
  bool stillWaited = false;
  size_t stuck = 0;
};

// Without a refusal given, the job must be accepted.
Step Submit(uint64_t id, uint64_t mount, Refusal refusal = Refusal::kNone) {
  Step s;
  s.kind = Step::kSubmit;
  s.id = id;
  s.mount = mount;
  s.refusal = refusal;
  return s;
}
// Every job that may start now, in the order they start.
Step Take(std::vector<uint64_t> started) {
  // An empty list says that nothing may start at this point, for want of a free slot or of an
  // allowed job.
  Step s;
  s.kind = Step::kTake;
  s.ids = std::move(started);
  return s;
}
// The refused ids are the queued jobs on the same mount that fall with this one, in queue order.
// By default there are none.
Step Abandon(uint64_t id, Abandoned abandoned, std::vector<uint64_t> refused = {}) {
  Step s;
  s.kind = Step::kAbandon;
  s.id = id;
  s.abandoned = abandoned;
  s.ids = std::move(refused);
  return s;
}
// The flag is true when a running job returns and nobody gave it up, and false when it was given
// up before or is not known.
Step Finish(uint64_t id, bool stillWaited) {
  Step s;
  s.kind = Step::kFinish;
  s.id = id;
  s.stillWaited = stillWaited;
  return s;
}
Step Stuck(size_t stuck) {
  Step s;
  s.kind = Step::kStuck;
  s.stuck = stuck;
  return s;
}

// The answer to a new job while a given-up call on its mount has not returned.
constexpr Refusal kMountStuck = Refusal::kMountStuck;
// The job had not started: it leaves the queue, and its mount stays open to new jobs.
constexpr Abandoned kQueued = Abandoned::kQueued;
// The job had started and its call may still hang: its slot is free again, but the job counts as
// stuck until Finish. Giving it up a second time answers the same and does not count it twice.
constexpr Abandoned kRunning = Abandoned::kRunning;
// The id is neither queued nor running: it has finished or was never submitted.
constexpr Abandoned kDelivering = Abandoned::kDelivering;

// The steps depend on those before them, so one added in the middle can change what later ones
// must expect.
struct Scenario {
  const char* name;
  size_t slots;
  std::vector<Step> steps;
};

// Names the scenario in a failure message, not its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// In the second scenario, 3 slots let mount 1 hold two jobs, so 1, 2 and 4 start and 3 waits. When
// 4 ends, 6 on mount 3 passes 3 and 5, which wait until 1 and 2 end. A single slot still allows
// one job per mount. In the fifth, giving up job 1 refuses 3 and 5 and frees a slot for 6; mount 1
// takes jobs again once 1 has returned.
const Scenario kScenarios[] = {
    {"starts in queue order up to the slots",
     2,
     {Submit(1, 1), Submit(2, 2), Submit(3, 3), Take({1, 2}), Take({}), Finish(1, true), Take({3}),
      Finish(3, true), Finish(2, true), Take({})}},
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
     {Submit(1, 1), Submit(2, 2), Submit(3, 2), Take({1}), Abandon(2, kQueued), Submit(4, 2),
      Stuck(0), Finish(1, true), Take({3}), Finish(3, true), Take({4}), Abandon(4, kRunning),
      Stuck(1), Submit(5, 2, kMountStuck)}},
    {"giving up a running job gives its slot back and marks its mount",
     3,
     {Submit(1, 1),
      Submit(2, 1),
      Submit(3, 1),
      Submit(4, 2),
      Submit(5, 1),
      Submit(6, 2),
      Take({1, 2, 4}),
      Abandon(1, kRunning, {3, 5}),
      Take({6}),
      Submit(7, 1, kMountStuck),
      Submit(8, 3),
      Take({}),
      Stuck(1),
      Abandon(1, kRunning),
      Finish(2, true),
      Take({8}),
      Submit(9, 1, kMountStuck),
      Finish(1, false),
      Stuck(0),
      Submit(10, 1),
      Abandon(1, kDelivering),
      Finish(4, true),
      Take({10})}},
    {"the mark lasts until the last given-up job on the mount returns",
     4,
     {Submit(1, 1), Submit(2, 1), Submit(3, 1), Take({1, 2, 3}), Abandon(1, kRunning),
      Abandon(2, kRunning), Stuck(2), Finish(3, true), Submit(4, 1, kMountStuck), Finish(2, false),
      Submit(5, 1, kMountStuck), Stuck(1), Finish(1, false), Submit(6, 1), Stuck(0), Take({6})}},
    {"one slot: a stuck call never locks out another mount",
     1,
     {Submit(1, 1), Submit(2, 2), Take({1}), Take({}), Abandon(1, kRunning), Take({2}),
      Submit(3, 1, kMountStuck), Submit(4, 3), Take({}), Finish(2, true), Take({4}), Stuck(1),
      Finish(1, false), Stuck(0)}},
    {"eight hung mounts leave every slot to the healthy ones",
     8,
     {Submit(1, 1),
      Submit(2, 2),
      Submit(3, 3),
      Submit(4, 4),
      Submit(5, 5),
      Submit(6, 6),
      Submit(7, 7),
      Submit(8, 8),
      Submit(9, 9),
      Take({1, 2, 3, 4, 5, 6, 7, 8}),
      Abandon(1, kRunning),
      Abandon(2, kRunning),
      Abandon(3, kRunning),
      Abandon(4, kRunning),
      Abandon(5, kRunning),
      Abandon(6, kRunning),
      Abandon(7, kRunning),
      Abandon(8, kRunning),
      Stuck(8),
      Take({9}),
      Submit(10, 9),
      Submit(11, 10),
      Submit(12, 3, kMountStuck),
      Take({10, 11})}},
    {"a hung mount keeps at most slots - 1 threads stuck",
     3,
     {Submit(1, 1), Submit(2, 1), Submit(3, 1), Submit(4, 1), Take({1, 2}),
      Abandon(1, kRunning, {3, 4}), Abandon(2, kRunning), Stuck(2), Submit(5, 1, kMountStuck),
      Take({}), Submit(6, 2), Take({6})}},
    {"a job not running or queued is gone",
     1,
     {Abandon(99, kDelivering), Finish(99, false), Submit(1, 1), Take({1}), Finish(1, true),
      Abandon(1, kDelivering), Finish(1, false), Stuck(0)}},
};

// One test per scenario, GateLedger/GateLedgerTest.Scenario/<its name>.
class GateLedgerTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(GateLedgerTest, Scenario) {
  const Scenario& scenario = GetParam();
  GateLedger ledger(scenario.slots);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    // Steps are counted from 1 here. Take and Stuck steps have no job and show as job 0.
    SCOPED_TRACE("step " + std::to_string(i + 1) + ", job " + std::to_string(step.id));
    switch (step.kind) {
      case Step::kSubmit:
        EXPECT_EQ(ledger.Submit({step.id, step.mount}), step.refusal);
        break;
      case Step::kTake: {
        // Asked before the loop below, since taking jobs changes the answer.
        EXPECT_EQ(ledger.HasStartable(), !step.ids.empty());
        // TakeNext gives 0 when nothing may start, which ends the loop, so no job in the table has
        // id 0.
        std::vector<uint64_t> started;
        while (const uint64_t id = ledger.TakeNext()) started.push_back(id);
        EXPECT_EQ(started, step.ids);
        EXPECT_FALSE(ledger.HasStartable());
        break;
      }
      case Step::kAbandon: {
        // Refusals are appended to what the vector already holds.
        std::vector<uint64_t> refused = {0};
        EXPECT_EQ(ledger.Abandon(step.id, refused), step.abandoned);
        // The 0 put in beforehand must still come first, which shows that Abandon did not clear
        // the vector.
        std::vector<uint64_t> expected = {0};
        expected.insert(expected.end(), step.ids.begin(), step.ids.end());
        EXPECT_EQ(refused, expected);
        break;
      }
      case Step::kFinish:
        EXPECT_EQ(ledger.Finish(step.id), step.stillWaited);
        break;
      case Step::kStuck:
        // Counts given-up jobs that have not returned, not mounts: two on one mount make 2.
        EXPECT_EQ(ledger.stuck(), step.stuck);
        break;
    }
  }
}

// The scenario names are sentences, and gtest takes only letters, digits and underscores in a test
// name, so they cannot be used as they stand.
INSTANTIATE_TEST_SUITE_P(GateLedger, GateLedgerTest, ::testing::ValuesIn(kScenarios),
                         ScenarioTestName());

}  // namespace
