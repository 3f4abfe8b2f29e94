#pragma once

#include <atomic>
#include <memory>

// Raised once, by the environment's cleanup hook, and never lowered. Set with a
// release store; read with acquire loads on pool threads and at completion.
using ShutdownFlag = std::atomic<bool>;

// Per-environment instance data.
struct AddonData {
  std::shared_ptr<ShutdownFlag> shutdownFlag;
};
