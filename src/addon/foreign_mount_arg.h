#pragma once

#include <napi.h>

#include <memory>
#include <string>

#include "probe/foreign_probe.h"

// The mount of another table a probe is asked about, from its JavaScript
// description { root, byMountId, mount } (`mount` an entry as getMounts
// gives them; root as a string or a Buffer of its bytes).
std::shared_ptr<const ForeignMount> ForeignMountArg(const Napi::Object& description);

// The bytes of a path the package passes: a Buffer's as they are, a
// string's as UTF-8.
std::string BytesOf(const Napi::Value& value);
