#pragma once

#include <napi.h>

#include <memory>

#include "volumes/foreign_probe.h"

// The mount of another table a probe is asked about, from its JavaScript
// description { root, byMountId, id, major, minor, mountPoint, fstype,
// source } (root and mountPoint as strings or Buffers of their bytes).
std::shared_ptr<const ForeignMount> ForeignMountArg(const Napi::Object& description);
