/*
 * Turns mount table entries and watch news into JavaScript objects. KeysOf fetches the property
 * names from an array kept by the caller's reference, and EntryObject passes them to an
 * ObjectBuilder, which gathers descriptors and defines them in one call. WatchChanges wraps such
 * entries with the kind of change and the mount's key.
 */
#include "addon/mount_objects.h"

namespace {

// The names follow the order of ZAVOLT_KEYS. A Key indexes the handles made from them, so the two
// orders must agree.
const char* const kKeyNames[kKeyCount] = {
#define ZAVOLT_KEY_NAME(name) #name,
    ZAVOLT_KEYS(ZAVOLT_KEY_NAME)
#undef ZAVOLT_KEY_NAME
};

// An object made with all its properties at once, in the order added, each
// an ordinary writable, enumerable and configurable data property.
class ObjectBuilder {
 public:
  // The key array is borrowed, not copied, and must outlive the builder.
  ObjectBuilder(Napi::Env env, const napi_value* keys) : env_(env), keys_(keys) {}
  ObjectBuilder& Add(Key key, const Napi::Value& value) {
    napi_property_descriptor descriptor = {};
    descriptor.name = keys_[key];
    descriptor.value = value;
    descriptor.attributes = napi_default_jsproperty;
    descriptors_.push_back(descriptor);
    return *this;
  }
  // Callers cast integers to double because an integer would be ambiguous between this overload
  // and the bool one. A plain char pointer would pick bool, not the string overload.
  ObjectBuilder& Add(Key key, double value) { return Add(key, Napi::Number::New(env_, value)); }
  ObjectBuilder& Add(Key key, bool value) { return Add(key, Napi::Boolean::New(env_, value)); }
  ObjectBuilder& Add(Key key, const std::string& value) {
    return Add(key, Napi::String::New(env_, value));
  }
  Napi::Object Build() {
    Napi::Object object = Napi::Object::New(env_);
    // Descriptors hold raw handles, so Build must run in the handle scope where the values were
    // added.
    if (napi_define_properties(env_, object, descriptors_.size(), descriptors_.data()) != napi_ok) {
      throw PackageError(env_, "zavolt: cannot make a result object");
    }
    return object;
  }

 private:
  Napi::Env env_;
  const napi_value* keys_;
  std::vector<napi_property_descriptor> descriptors_;
};

}  // namespace

Napi::Error PackageError(Napi::Env env, const std::string& message) {
  napi_value error = nullptr;
  napi_create_error(env, nullptr, Napi::String::New(env, message), &error);
  return Napi::Error(env, error);
}

Keys KeysOf(Napi::Env env, Napi::ObjectReference& names) {
  // The first call makes the name strings and stores them behind a strong reference; later calls
  // reuse them.
  if (names.IsEmpty()) {
    Napi::Array made = Napi::Array::New(env, kKeyCount);
    for (uint32_t i = 0; i < kKeyCount; ++i) made.Set(i, Napi::String::New(env, kKeyNames[i]));
    names = Napi::Persistent(made.As<Napi::Object>());
  }
  const Napi::Object held = names.Value();
  Keys keys;
  // These handles belong to the current handle scope, so the returned Keys must not be kept beyond
  // it; only `names` lasts.
  for (uint32_t i = 0; i < kKeyCount; ++i) keys.values[i] = held.Get(i);
  return keys;
}

// Empty text stands for an absent value, here as null and in TextOrUndefined as undefined.
Napi::Value TextOrNull(Napi::Env env, const std::string& text) {
  if (text.empty()) return env.Null();
  return Napi::String::New(env, text);
}

Napi::Value TextOrUndefined(Napi::Env env, const std::string& text) {
  if (text.empty()) return env.Undefined();
  return Napi::String::New(env, text);
}

Napi::Object EntryObject(Napi::Env env, const Keys& keys, const MountEntry& entry) {
  Napi::Array optional = Napi::Array::New(env, entry.optionalFields.size());
  for (size_t i = 0; i < entry.optionalFields.size(); ++i) {
    optional.Set(static_cast<uint32_t>(i), entry.optionalFields[i]);
  }
  return ObjectBuilder(env, keys.values)
      .Add(k_id, static_cast<double>(entry.id))
      .Add(k_parentId, static_cast<double>(entry.parentId))
      .Add(k_major, static_cast<double>(entry.major))
      .Add(k_minor, static_cast<double>(entry.minor))
      .Add(k_root, entry.root)
      .Add(k_mountPoint, entry.mountPoint)
      .Add(k_options, entry.options)
      .Add(k_optionalFields, optional)
      .Add(k_fstype, entry.fstype)
      .Add(k_source, entry.source)
      .Add(k_superOptions, entry.superOptions)
      .Add(k_isReadOnly, entry.readOnly)
      .Build();
}

Napi::Array WatchChanges(Napi::Env env, const Keys& keys, const std::vector<MountChange>& changes) {
  Napi::Array array = Napi::Array::New(env, changes.size());
  uint32_t n = 0;
  for (const MountChange& change : changes) {
    // An unmount has no entry to show, so its entry pointer is never followed: key 7 going away
    // gives { kind: "unmount", key: 7, mount: null }. The other kinds must carry an entry, since
    // it is dereferenced below.
    const bool gone = change.kind == MountChange::kUnmount;
    Napi::Object object = Napi::Object::New(env);
    object.Set("kind", gone ? "unmount" : change.kind == MountChange::kMount ? "mount" : "change");
    object.Set("key", Napi::Number::New(env, static_cast<double>(change.mount.key)));
    object.Set("mount",
               gone ? env.Null() : Napi::Value(EntryObject(env, keys, *change.mount.entry)));
    array.Set(n++, object);
  }
  return array;
}
