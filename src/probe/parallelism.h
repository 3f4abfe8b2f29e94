#pragma once

#include <cstddef>

// How many probe threads may run a job they started a moment ago at once,
// with `queued` jobs waiting, on `processors` processors and `slots` slots.
// One thread keeps up with calls that come a few at a time, where more would
// only fight over the scheduler's lock and wake idle processors; a long
// queue (the thousands of probes of a listing) is spread over more: one more
// for each kQueuedPerThread waiting, up to kMostActive, and never more than
// the slots nor the processors but one (the JavaScript thread takes every
// result). No threads or clocks here.
constexpr size_t kQueuedPerThread = 128;
constexpr size_t kMostActive = 4;
size_t ActiveThreads(size_t queued, size_t processors, size_t slots);
