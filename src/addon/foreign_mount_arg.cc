/*
 * Copies a JavaScript mount description into a ForeignMount, property by property, so that the
 * result holds C++ values only and can be used without touching JavaScript. Property types are not
 * checked here: the caller must pass the shape that getMounts gives.
 */
#include "addon/foreign_mount_arg.h"

#include <string>

std::string BytesOf(const Napi::Value& value) {
  // Linux paths need not be valid UTF-8, and a Buffer carries such bytes unchanged. Passing the
  // length keeps any zero byte from ending the copy early.
  if (value.IsBuffer()) {
    const auto buffer = value.As<Napi::Buffer<char>>();
    return std::string(buffer.Data(), buffer.Length());
  }
  return value.As<Napi::String>().Utf8Value();
}

namespace {

uint64_t IdOf(const Napi::Value& value) {
  // A JavaScript number is exact for integers up to 2^53.
  return static_cast<uint64_t>(value.As<Napi::Number>().DoubleValue());
}

}  // namespace

std::shared_ptr<const ForeignMount> ForeignMountArg(const Napi::Object& description) {
  auto foreign = std::make_shared<ForeignMount>();
  foreign->root = BytesOf(description.Get("root"));
  foreign->byMountId = description.Get("byMountId").ToBoolean();
  const Napi::Object mount = description.Get("mount").As<Napi::Object>();
  MountEntry& entry = foreign->entry;
  entry.id = IdOf(mount.Get("id"));
  entry.parentId = IdOf(mount.Get("parentId"));
  entry.major = mount.Get("major").As<Napi::Number>().Uint32Value();
  entry.minor = mount.Get("minor").As<Napi::Number>().Uint32Value();
  entry.root = BytesOf(mount.Get("root"));
  entry.mountPoint = BytesOf(mount.Get("mountPoint"));
  entry.options = BytesOf(mount.Get("options"));
  const Napi::Array optional = mount.Get("optionalFields").As<Napi::Array>();
  for (uint32_t i = 0; i < optional.Length(); ++i)
    entry.optionalFields.push_back(BytesOf(optional.Get(i)));
  entry.fstype = BytesOf(mount.Get("fstype"));
  entry.source = BytesOf(mount.Get("source"));
  entry.superOptions = BytesOf(mount.Get("superOptions"));
  entry.readOnly = mount.Get("isReadOnly").ToBoolean();
  return foreign;
}
