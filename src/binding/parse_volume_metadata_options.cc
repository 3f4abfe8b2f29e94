/*
 * Reads the options one property at a time, and the first bad value throws, so later properties
 * are then never read. Has() also counts a property set to undefined as present.
 */
#include "binding/parse_volume_metadata_options.h"

VolumeMetadataOptions ParseVolumeMetadataOptions(const Napi::Object& options) {
  Napi::Env env = options.Env();
  VolumeMetadataOptions parsed;

  if (!options.Has("mountPoint") || options.Get("mountPoint").Type() != napi_string) {
    throw Napi::TypeError::New(env, "String expected for mountPoint");
  }
  parsed.mountPoint = options.Get("mountPoint").As<Napi::String>().Utf8Value();
  if (parsed.mountPoint.empty()) {
    throw Napi::TypeError::New(env, "mountPoint cannot be empty");
  }

  if (options.Has("timeoutMs")) {
    const double timeout = options.Get("timeoutMs").As<Napi::Number>().DoubleValue();
    // The negated comparisons also reject NaN, which fails both.
    if (!(timeout >= 0) || !(timeout <= 86400000.0)) {
      throw Napi::TypeError::New(env, "timeoutMs must be between 0 and 86400000 (one day)");
    }
    // Drops the fraction, so 1500.9 becomes 1500; the range check keeps the value within int32_t.
    parsed.timeoutMs = static_cast<int32_t>(timeout);
  }

  if (options.Has("device")) {
    parsed.device = options.Get("device").As<Napi::String>().Utf8Value();
  }

  // Unlike device, an fstype of another type is ignored.
  if (options.Has("fstype") && options.Get("fstype").Type() == napi_string) {
    parsed.fstype = options.Get("fstype").As<Napi::String>().Utf8Value();
  }

  if (options.Has("skipNetworkVolumes")) {
    parsed.skipNetworkVolumes = options.Get("skipNetworkVolumes").As<Napi::Boolean>().Value();
  }

  return parsed;
}
