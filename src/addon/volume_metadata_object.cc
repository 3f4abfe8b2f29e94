/*
 * Turns a VolumeMetadata record into a JavaScript object. One overload sets the properties one at
 * a time; the other calls a prepared JavaScript function, passing the byte counts through a shared
 * array and the strings as arguments. When that function can't be had, the second falls back to
 * the first, but an error from the call itself is thrown.
 */
#include "addon/volume_metadata_object.h"

#include "addon/addon_data.h"

namespace {

Napi::Value StringOrNull(Napi::Env env, const std::string& value) {
  if (value.empty()) return env.Null();
  return Napi::String::New(env, value);
}

void SetIfNotEmpty(Napi::Object& object, const char* key, const std::string& value) {
  if (!value.empty()) object.Set(key, Napi::String::New(object.Env(), value));
}

}  // namespace

Napi::Object VolumeMetadataObject(Napi::Env env, const VolumeMetadata& metadata,
                                  const PreparedValues* prepared) {
  // Tested before the reference or sizes is touched, since neither may be used once released is
  // set.
  if (prepared == nullptr || prepared->released || !metadata.FitsFactory()) {
    return VolumeMetadataObject(env, metadata);
  }
  napi_value factory = nullptr;
  if (napi_get_reference_value(env, prepared->recordFactory, &factory) != napi_ok ||
      factory == nullptr) {
    return VolumeMetadataObject(env, metadata);
  }

  // The array is shared between calls, so it is filled just before the synchronous call that reads
  // it.
  prepared->sizes[0] = metadata.size;
  prepared->sizes[1] = metadata.used;
  prepared->sizes[2] = metadata.available;
  // subvolumeUuid and fsid only when one of them is there.
  napi_value argv[5] = {StringOrNull(env, metadata.label), StringOrNull(env, metadata.uuid),
                        Napi::String::New(env, metadata.status)};
  size_t argc = 3;
  // With only fsid set, argv[3] is null and argv[4] holds it, five arguments in all, so positions
  // stay fixed; with neither, argc stays 3.
  if (!metadata.subvolumeUuid.empty() || !metadata.fsid.empty()) {
    argv[argc++] = StringOrNull(env, metadata.subvolumeUuid);
    argv[argc++] = StringOrNull(env, metadata.fsid);
  }
  napi_value result = nullptr;
  if (napi_call_function(env, env.Undefined(), factory, argc, argv, &result) != napi_ok) {
    // Picks up the exception the failed call left pending.
    throw Napi::Error::New(env);
  }
  return Napi::Object(env, result);
}

Napi::Object VolumeMetadataObject(Napi::Env env, const VolumeMetadata& metadata) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("label", StringOrNull(env, metadata.label));
  object.Set("fstype", StringOrNull(env, metadata.fstype));
  object.Set("size", Napi::Number::New(env, metadata.size));
  object.Set("used", Napi::Number::New(env, metadata.used));
  object.Set("available", Napi::Number::New(env, metadata.available));
  object.Set("uuid", StringOrNull(env, metadata.uuid));
  // Absent when empty, whereas an empty label or uuid is present as null.
  SetIfNotEmpty(object, "subvolumeUuid", metadata.subvolumeUuid);
  SetIfNotEmpty(object, "fsid", metadata.fsid);
  object.Set("mountFrom", StringOrNull(env, metadata.mountFrom));
  object.Set("mountName", StringOrNull(env, metadata.mountName));
  object.Set("uri", StringOrNull(env, metadata.uri));
  object.Set("status", Napi::String::New(env, metadata.status));
  if (metadata.remote) object.Set("remote", Napi::Boolean::New(env, true));
  object.Set("remoteHost", StringOrNull(env, metadata.remoteHost));
  object.Set("remoteShare", StringOrNull(env, metadata.remoteShare));
  object.Set("isSystemVolume", Napi::Boolean::New(env, metadata.isSystemVolume));
  object.Set("isReadOnly", Napi::Boolean::New(env, metadata.isReadOnly));
  SetIfNotEmpty(object, "volumeRole", metadata.volumeRole);
  return object;
}
