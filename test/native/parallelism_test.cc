/*
 * Checks ActiveThreads, which turns the queue length, the processor count and the slot count into
 * a number of threads to run.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "probe/parallelism.h"
#include "scenario_name.h"

namespace {

struct Case {
  const char* name;
  size_t queued;
  size_t processors;
  size_t slots;
  size_t active;
};

// The queue asks for threads, and the slots, kMostActive and one less than the processors cap
// them, but the result is at least 1. With 10000 queued, 3 processors give 2, and 1 processor
// still gives 1.
const Case kCases[] = {
    {"nothing queued", 0, 16, 8, 1},
    {"calls a few at a time", 64, 16, 8, 1},
    {"just under one more", kQueuedPerThread - 1, 16, 8, 1},
    {"one more at the step", kQueuedPerThread, 16, 8, 2},
    {"a listing spreads to the most", 10000, 16, 8, kMostActive},
    {"two processors keep one thread", 10000, 2, 8, 1},
    {"three processors leave one to JavaScript", 10000, 3, 8, 2},
    {"one processor", 10000, 1, 8, 1},
    {"no more than the slots", 10000, 16, 2, 2},
    {"one slot", 10000, 16, 1, 1},
};

class ParallelismTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelismTest, Active) {
  const Case& c = GetParam();
  EXPECT_EQ(ActiveThreads(c.queued, c.processors, c.slots), c.active);
}

INSTANTIATE_TEST_SUITE_P(Parallelism, ParallelismTest, ::testing::ValuesIn(kCases),
                         ScenarioTestName());

}  // namespace
