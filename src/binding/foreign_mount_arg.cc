/*
 * Copies a JavaScript description of a mount into a ForeignMount that owns its strings, so the
 * result doesn't depend on the JavaScript values afterwards.
 */
#include "binding/foreign_mount_arg.h"

#include <string>

namespace {

// A Buffer's bytes are kept as they are, which preserves names that aren't valid UTF-8; a string
// is encoded as UTF-8.
std::string BytesOf(const Napi::Value& value) {
  if (value.IsBuffer()) {
    const auto buffer = value.As<Napi::Buffer<char>>();
    return std::string(buffer.Data(), buffer.Length());
  }
  return value.As<Napi::String>().Utf8Value();
}

}  // namespace

std::shared_ptr<const ForeignMount> ForeignMountArg(const Napi::Object& description) {
  auto foreign = std::make_shared<ForeignMount>();
  foreign->root = BytesOf(description.Get("root"));
  foreign->byMountId = description.Get("byMountId").ToBoolean();
  MountEntry& entry = foreign->entry;
  // Read as a double, so ids are exact only up to 2^53.
  entry.id = static_cast<uint64_t>(description.Get("id").As<Napi::Number>().DoubleValue());
  entry.major = description.Get("major").As<Napi::Number>().Uint32Value();
  entry.minor = description.Get("minor").As<Napi::Number>().Uint32Value();
  entry.mountPoint = BytesOf(description.Get("mountPoint"));
  entry.fstype = BytesOf(description.Get("fstype"));
  entry.source = BytesOf(description.Get("source"));
  return foreign;
}
