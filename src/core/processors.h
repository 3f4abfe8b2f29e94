#pragma once

#include <cstddef>

// The processors this process may run on (sched_getaffinity), at least 1;
// counted once, at the first call.
size_t UsableProcessors();
