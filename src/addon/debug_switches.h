#pragma once

#include <napi.h>

// Bodies of setDebugLogging(boolean) and setDebugPrefix(string).
Napi::Value SetDebugLogging(const Napi::CallbackInfo& info);
Napi::Value SetDebugPrefix(const Napi::CallbackInfo& info);
