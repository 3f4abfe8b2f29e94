#include "metadata/volume_metadata.h"

#include <napi.h>

#include "binding/addon_data.h"

namespace {

Napi::Value StringOrNull(Napi::Env env, const std::string& value) {
  if (value.empty()) return env.Null();
  return Napi::String::New(env, value);
}

void SetIfNotEmpty(Napi::Object& object, const char* key, const std::string& value) {
  if (!value.empty()) object.Set(key, Napi::String::New(object.Env(), value));
}

}  // namespace

bool VolumeMetadata::FitsFactory() const {
  return fstype.empty() && mountFrom.empty() && mountName.empty() && uri.empty() && !remote &&
         remoteHost.empty() && remoteShare.empty() && !isSystemVolume && !isReadOnly &&
         volumeRole.empty();
}

Napi::Object VolumeMetadata::ToObject(Napi::Env env, const PreparedValues* prepared) const {
  if (prepared == nullptr || prepared->released || !FitsFactory()) return ToObject(env);
  napi_value factory = nullptr;
  if (napi_get_reference_value(env, prepared->recordFactory, &factory) != napi_ok ||
      factory == nullptr) {
    return ToObject(env);
  }

  prepared->sizes[0] = size;
  prepared->sizes[1] = used;
  prepared->sizes[2] = available;
  // subvolumeUuid and fsid only when one of them is there.
  napi_value argv[5] = {StringOrNull(env, label), StringOrNull(env, uuid),
                        Napi::String::New(env, status)};
  size_t argc = 3;
  if (!subvolumeUuid.empty() || !fsid.empty()) {
    argv[argc++] = StringOrNull(env, subvolumeUuid);
    argv[argc++] = StringOrNull(env, fsid);
  }
  napi_value result = nullptr;
  if (napi_call_function(env, env.Undefined(), factory, argc, argv, &result) != napi_ok) {
    throw Napi::Error::New(env);
  }
  return Napi::Object(env, result);
}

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
