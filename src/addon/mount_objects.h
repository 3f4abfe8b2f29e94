#pragma once

#include <napi.h>

#include <string>
#include <vector>

#include "mounts/mount_info.h"
#include "mounts/mount_view.h"

// The JavaScript objects of the package's mount entries, made with their
// property names as strings made once per environment.

// The property names of the mount entries' objects: naming a property by
// a C string makes V8 look the name up each time, which costs more than the
// rest of a record.
// clang-format off
#define ZAVOLT_KEYS(X) \
  X(id) X(parentId) X(major) X(minor) X(root) X(mountPoint) X(options) X(optionalFields) \
  X(fstype) X(source) X(superOptions) X(isReadOnly)
// clang-format on
enum Key {
#define ZAVOLT_KEY_ENUM(name) k_##name,
  ZAVOLT_KEYS(ZAVOLT_KEY_ENUM)
#undef ZAVOLT_KEY_ENUM
      kKeyCount
};
// The property names of the environment, as values of the current scope.
struct Keys {
  napi_value values[kKeyCount];
};
// The names, made into `names` (an array) the first time.
Keys KeysOf(Napi::Env env, Napi::ObjectReference& names);

// null for an empty text, undefined for the second.
Napi::Value TextOrNull(Napi::Env env, const std::string& text);
Napi::Value TextOrUndefined(Napi::Env env, const std::string& text);

// The entry as an object of its own: { id, parentId, major, minor, root,
// mountPoint, options, optionalFields, fstype, source, superOptions,
// isReadOnly }.
Napi::Object EntryObject(Napi::Env env, const Keys& keys, const MountEntry& entry);

// A watch's changes as watch() hands them on: [{ kind, key, mount }, ...],
// kind 'mount' for a new mount, 'unmount' for one gone (mount null: the
// watcher has it), 'change' for a mount whose fields changed.
Napi::Array WatchChanges(Napi::Env env, const Keys& keys, const std::vector<MountChange>& changes);

// An Error made by a direct call of napi_create_error: node-addon-api's
// Error::New takes that function's address, which the dynamic linker must
// then resolve when the add-on is loaded, even outside Node.
Napi::Error PackageError(Napi::Env env, const std::string& message);
