/*
 * Counts the CPUs in the calling thread's affinity mask once, answering 1 when that fails.
 */
#include "core/processors.h"

#include <sched.h>

size_t UsableProcessors() {
  static const size_t count = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return size_t{1};
    const int n = CPU_COUNT(&cpus);
    return n > 0 ? static_cast<size_t>(n) : size_t{1};
  }();
  return count;
}
