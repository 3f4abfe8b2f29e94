#include "core/debug_log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/trace_line.h"

namespace {

std::atomic<bool> debugLoggingEnabled{false};
std::mutex debugMutex;
std::string debugPrefix;  // guarded by debugMutex

// Serialises whole lines on standard error. Taken only after the prefix has
// been copied, never together with debugMutex.
std::mutex stderrMutex;

}  // namespace

void SetDebugLoggingEnabled(bool enabled) { debugLoggingEnabled.store(enabled); }

void SetDebugPrefixText(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(debugMutex);
  debugPrefix = prefix;
}

void DebugLog(const char* format, ...) {
  if (!debugLoggingEnabled.load()) return;

  const long long t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const time_t seconds = static_cast<time_t>(t / 1000000000LL);
  const int millis = static_cast<int>((t / 1000000LL) % 1000);
  struct tm local {};
  localtime_r(&seconds, &local);

  char stamp[32];
  snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d]", local.tm_hour, local.tm_min, local.tm_sec,
           millis);

  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(debugMutex);
    prefix = debugPrefix;
  }

  // Not fprintf: glibc writes an unbuffered stream in 8 KiB chunks and lets
  // other threads in between, so a line with a long prefix would be torn.
  // A lost line is not reported.
  const TraceLine line = AssembleTraceLine(stamp, prefix.c_str(), message);
  std::lock_guard<std::mutex> lock(stderrMutex);
  WriteTraceLine(STDERR_FILENO, line);
}
