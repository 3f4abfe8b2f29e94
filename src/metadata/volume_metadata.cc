#include "metadata/volume_metadata.h"

#include <napi.h>

namespace {

Napi::Value StringOrNull(Napi::Env env, const std::string& value) {
  if (value.empty()) return env.Null();
  return Napi::String::New(env, value);
}

void SetIfNotEmpty(Napi::Object& object, const char* key, const std::string& value) {
  if (!value.empty()) object.Set(key, Napi::String::New(object.Env(), value));
}

}  // namespace

Napi::Object VolumeMetadata::ToObject(Napi::Env env) const {
  Napi::Object object = Napi::Object::New(env);
  object.Set("label", StringOrNull(env, label));
  object.Set("fstype", StringOrNull(env, fstype));
  object.Set("size", Napi::Number::New(env, size));
  object.Set("used", Napi::Number::New(env, used));
  object.Set("available", Napi::Number::New(env, available));
  object.Set("uuid", StringOrNull(env, uuid));
  SetIfNotEmpty(object, "subvolumeUuid", subvolumeUuid);
  SetIfNotEmpty(object, "fsid", fsid);
  object.Set("mountFrom", StringOrNull(env, mountFrom));
  object.Set("mountName", StringOrNull(env, mountName));
  object.Set("uri", StringOrNull(env, uri));
  object.Set("status", Napi::String::New(env, status));
  if (remote) object.Set("remote", Napi::Boolean::New(env, true));
  object.Set("remoteHost", StringOrNull(env, remoteHost));
  object.Set("remoteShare", StringOrNull(env, remoteShare));
  object.Set("isSystemVolume", Napi::Boolean::New(env, isSystemVolume));
  object.Set("isReadOnly", Napi::Boolean::New(env, isReadOnly));
  SetIfNotEmpty(object, "volumeRole", volumeRole);
  return object;
}
