#pragma once

#include <string>

namespace Napi {
class Env;
class Object;
}  // namespace Napi

struct PreparedValues;

// The result of one request, filled on the pool thread. Fields are declared
// in the order their JavaScript properties are created.
struct VolumeMetadata {
  std::string label;
  std::string fstype;
  double size = 0.0;
  double used = 0.0;
  double available = 0.0;
  std::string uuid;
  std::string subvolumeUuid;
  std::string fsid;
  std::string mountFrom;
  std::string mountName;
  std::string uri;
  std::string status;
  bool remote = false;
  std::string remoteHost;
  std::string remoteShare;
  bool isSystemVolume = false;
  bool isReadOnly = false;
  std::string volumeRole;

  // The sets of properties a request can produce, each built by its own
  // prepared factory (PreparedValues::resultFactories, in this order), and
  // every other set, built property by property.
  enum Shape { kPlain, kWithSubvolumeUuid, kWithFsid, kOther };
  Shape GetShape() const;

  // Source of an array of the factories, in Shape order.
  static const char* const kFactoriesSource;

  // The resolved object; JavaScript thread only. Throws Napi::Error. The
  // first builds it property by property; the second calls the prepared
  // factory of its shape, when there is one, for the same object.
  Napi::Object ToObject(Napi::Env env) const;
  Napi::Object ToObject(Napi::Env env, const PreparedValues* prepared) const;
};
