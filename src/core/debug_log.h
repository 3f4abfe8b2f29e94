#pragma once

#include <string>

// Process-wide trace on standard error. Off when the module is loaded.
//
// Each line is "[hh:mm:ss.mmm] <prefix> <message>\n"; the message is cut to
// 1023 bytes. Callable from any thread; each line reaches stderr whole, however
// long the prefix. Costs one atomic load while off.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The switches behind setDebugLogging / setDebugPrefix.
void SetDebugLoggingEnabled(bool enabled);
void SetDebugPrefixText(const std::string& prefix);
