#include "metadata/volume_metadata.h"

#include <napi.h>

#include "binding/addon_data.h"

// Called once with a Float64Array of three elements; returns the factories,
// in Shape order. Each makes the same object as ToObject(env) does for its
// shape: the same keys in the same order, made by plain assignment in sloppy
// mode, as napi_set_named_property makes them. The byte counts come from the
// array, which the caller fills just before the call, and are read before
// any assignment can run a setter; the strings are arguments and the values
// the shape fixes are literals.
const char* const VolumeMetadata::kFactoriesSource = R"js((function (sizes) {
  return [
    function (label, uuid, status) {
      var size = sizes[0], used = sizes[1], available = sizes[2];
      var o = {};
      o.label = label; o.fstype = null; o.size = size; o.used = used; o.available = available;
      o.uuid = uuid; o.mountFrom = null; o.mountName = null; o.uri = null; o.status = status;
      o.remoteHost = null; o.remoteShare = null; o.isSystemVolume = false; o.isReadOnly = false;
      return o;
    },
    function (label, uuid, subvolumeUuid, status) {
      var size = sizes[0], used = sizes[1], available = sizes[2];
      var o = {};
      o.label = label; o.fstype = null; o.size = size; o.used = used; o.available = available;
      o.uuid = uuid; o.subvolumeUuid = subvolumeUuid; o.mountFrom = null; o.mountName = null;
      o.uri = null; o.status = status;
      o.remoteHost = null; o.remoteShare = null; o.isSystemVolume = false; o.isReadOnly = false;
      return o;
    },
    function (label, uuid, fsid, status) {
      var size = sizes[0], used = sizes[1], available = sizes[2];
      var o = {};
      o.label = label; o.fstype = null; o.size = size; o.used = used; o.available = available;
      o.uuid = uuid; o.fsid = fsid; o.mountFrom = null; o.mountName = null; o.uri = null;
      o.status = status;
      o.remoteHost = null; o.remoteShare = null; o.isSystemVolume = false; o.isReadOnly = false;
      return o;
    },
  ];
}))js";

namespace {

Napi::Value StringOrNull(Napi::Env env, const std::string& value) {
  if (value.empty()) return env.Null();
  return Napi::String::New(env, value);
}

void SetIfNotEmpty(Napi::Object& object, const char* key, const std::string& value) {
  if (!value.empty()) object.Set(key, Napi::String::New(object.Env(), value));
}

}  // namespace

VolumeMetadata::Shape VolumeMetadata::GetShape() const {
  if (!fstype.empty() || !mountFrom.empty() || !mountName.empty() || !uri.empty() || remote ||
      !remoteHost.empty() || !remoteShare.empty() || isSystemVolume || isReadOnly ||
      !volumeRole.empty()) {
    return kOther;
  }
  if (subvolumeUuid.empty()) return fsid.empty() ? kPlain : kWithFsid;
  return fsid.empty() ? kWithSubvolumeUuid : kOther;
}

Napi::Object VolumeMetadata::ToObject(Napi::Env env, const PreparedValues* prepared) const {
  const Shape shape = GetShape();
  if (prepared == nullptr || prepared->released || shape == kOther) return ToObject(env);
  napi_value factory = nullptr;
  if (napi_get_reference_value(env, prepared->resultFactories[shape], &factory) != napi_ok ||
      factory == nullptr) {
    return ToObject(env);
  }

  prepared->sizes[0] = size;
  prepared->sizes[1] = used;
  prepared->sizes[2] = available;
  napi_value argv[4];
  size_t argc = 0;
  argv[argc++] = StringOrNull(env, label);
  argv[argc++] = StringOrNull(env, uuid);
  if (shape == kWithSubvolumeUuid) argv[argc++] = Napi::String::New(env, subvolumeUuid);
  if (shape == kWithFsid) argv[argc++] = Napi::String::New(env, fsid);
  argv[argc++] = Napi::String::New(env, status);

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
