#include "addon/parse_volume_metadata_options.h"

#include <string>

#include "addon/addon_data.h"

namespace {

const char* const kMountPointExpected = "String expected for mountPoint";
const char* const kMountPointEmpty = "mountPoint cannot be empty";
const char* const kTimeoutRange = "timeoutMs must be between 0 and 86400000 (one day)";

// Where the package's options reader (readOptions in lib/metadata-record.js)
// stopped: the number it returns at the first value the native sequence
// would reject.
enum ReaderStop {
  kNoMountPoint = 0,
  kNotAString = 1,
  kEmptyMountPoint = 2,
  kNotANumber = 3,
  kTimeoutOutOfRange = 4,
  kNotABoolean = 5,
};

void ThrowIfFailed(Napi::Env env, napi_status status) {
  if (status != napi_ok) throw Napi::Error::New(env);
}

// What Napi::String::Utf8Value gives, with one conversion call instead of two
// for the short strings options usually hold. A non-string throws the
// host's string-expected TypeError.
std::string Utf8Value(Napi::Env env, napi_value value) {
  char buffer[256];
  size_t length = 0;
  ThrowIfFailed(env, napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length));
  // The engine writes whole characters only, so a result this far below the
  // buffer's size cannot have been cut short.
  if (length + 4 < sizeof buffer) return std::string(buffer, length);
  return Napi::String(env, value).Utf8Value();
}

double DoubleValue(Napi::Env env, napi_value value) {
  double result = 0;
  ThrowIfFailed(env, napi_get_value_double(env, value, &result));
  return result;
}

bool BoolValue(Napi::Env env, napi_value value) {
  bool result = false;
  ThrowIfFailed(env, napi_get_value_bool(env, value, &result));
  return result;
}

int32_t TimeoutMs(Napi::Env env, double timeout) {
  if (!(timeout >= 0) || !(timeout <= 86400000.0)) throw Napi::TypeError::New(env, kTimeoutRange);
  return static_cast<int32_t>(timeout);
}

// The property-by-property sequence, one engine entry per test and read.
VolumeMetadataOptions ReadProperties(const Napi::Object& options) {
  Napi::Env env = options.Env();
  VolumeMetadataOptions parsed;

  if (!options.Has("mountPoint") || options.Get("mountPoint").Type() != napi_string) {
    throw Napi::TypeError::New(env, kMountPointExpected);
  }
  parsed.mountPoint = Utf8Value(env, options.Get("mountPoint"));
  if (parsed.mountPoint.empty()) throw Napi::TypeError::New(env, kMountPointEmpty);

  if (options.Has("timeoutMs")) {
    parsed.timeoutMs = TimeoutMs(env, DoubleValue(env, options.Get("timeoutMs")));
  }

  if (options.Has("device")) {
    parsed.device = Utf8Value(env, options.Get("device"));
  }

  if (options.Has("fstype") && options.Get("fstype").Type() == napi_string) {
    parsed.fstype = Utf8Value(env, options.Get("fstype"));
  }

  if (options.Has("skipNetworkVolumes")) {
    parsed.skipNetworkVolumes = BoolValue(env, options.Get("skipNetworkVolumes"));
  }

  return parsed;
}

// Throws what the native sequence throws at the value where the reader
// stopped.
[[noreturn]] void ThrowReaderStop(Napi::Env env, int32_t stop) {
  if (stop == kNoMountPoint) throw Napi::TypeError::New(env, kMountPointExpected);
  if (stop == kEmptyMountPoint) throw Napi::TypeError::New(env, kMountPointEmpty);
  if (stop == kTimeoutOutOfRange) throw Napi::TypeError::New(env, kTimeoutRange);
  // The TypeError of a failed conversion depends on the type expected alone,
  // so converting undefined gives the very same error.
  const napi_value undefined = env.Undefined();
  double number = 0;
  bool boolean = false;
  size_t length = 0;
  if (stop == kNotANumber) {
    napi_get_value_double(env, undefined, &number);
  } else if (stop == kNotABoolean) {
    napi_get_value_bool(env, undefined, &boolean);
  } else {
    napi_get_value_string_utf8(env, undefined, nullptr, 0, &length);
  }
  throw Napi::Error::New(env);
}

napi_value Element(Napi::Env env, napi_value array, uint32_t index, napi_valuetype& type) {
  napi_value value = nullptr;
  ThrowIfFailed(env, napi_get_element(env, array, index, &value));
  ThrowIfFailed(env, napi_typeof(env, value, &type));
  return value;
}

VolumeMetadataOptions ReadWith(const Napi::Object& options, napi_value reader) {
  Napi::Env env = options.Env();
  napi_value argv[] = {options};
  napi_value result = nullptr;
  ThrowIfFailed(env, napi_call_function(env, env.Undefined(), reader, 1, argv, &result));
  napi_valuetype type = napi_undefined;
  ThrowIfFailed(env, napi_typeof(env, result, &type));

  VolumeMetadataOptions parsed;
  if (type == napi_string) {
    parsed.mountPoint = Utf8Value(env, result);
    return parsed;
  }
  if (type == napi_number) {
    int32_t stop = 0;
    ThrowIfFailed(env, napi_get_value_int32(env, result, &stop));
    ThrowReaderStop(env, stop);
  }

  napi_value value = Element(env, result, 0, type);
  parsed.mountPoint = Utf8Value(env, value);
  value = Element(env, result, 1, type);
  if (type != napi_undefined) parsed.timeoutMs = TimeoutMs(env, DoubleValue(env, value));
  value = Element(env, result, 2, type);
  if (type != napi_undefined) parsed.device = Utf8Value(env, value);
  value = Element(env, result, 3, type);
  if (type != napi_undefined) parsed.fstype = Utf8Value(env, value);
  value = Element(env, result, 4, type);
  if (type != napi_undefined) parsed.skipNetworkVolumes = BoolValue(env, value);
  return parsed;
}

}  // namespace

VolumeMetadataOptions ParseVolumeMetadataOptions(const Napi::Object& options) {
  const AddonData* data = GetAddonData(options.Env());
  napi_value reader = nullptr;
  if (data != nullptr && data->prepared && !data->prepared->released &&
      napi_get_reference_value(options.Env(), data->prepared->optionsReader, &reader) == napi_ok &&
      reader != nullptr) {
    return ReadWith(options, reader);
  }
  return ReadProperties(options);
}
