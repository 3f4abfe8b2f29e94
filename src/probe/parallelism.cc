/*
 * Turns queue length into a thread count of at least one.
 */
#include "probe/parallelism.h"

#include <algorithm>

size_t ActiveThreads(size_t queued, size_t processors, size_t slots) {
  const size_t spare = processors > 1 ? processors - 1 : 1;
  const size_t most = std::max<size_t>(1, std::min({kMostActive, spare, slots}));
  // 300 queued allow 1 + 2 = 3.
  return std::min(most, 1 + queued / kQueuedPerThread);
}
