/*
 * Checks the argument of each debug switch and hands its value to the debug log; a bad argument
 * throws before any setting changes.
 */
#include "addon/debug_switches.h"

#include "core/debug_log.h"

Napi::Value SetDebugLogging(const Napi::CallbackInfo& info) {
  // No coercion: 0 or "true" throws here.
  if (info.Length() < 1 || info[0].Type() != napi_boolean) {
    throw Napi::TypeError::New(info.Env(), "Boolean argument expected");
  }
  SetDebugLoggingEnabled(info[0].As<Napi::Boolean>().Value());
  return info.Env().Undefined();
}

Napi::Value SetDebugPrefix(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || info[0].Type() != napi_string) {
    throw Napi::TypeError::New(info.Env(), "String argument expected");
  }
  // Converted before the prefix lock is taken.
  const std::string prefix = info[0].As<Napi::String>().Utf8Value();
  SetDebugPrefixText(prefix);
  return info.Env().Undefined();
}
