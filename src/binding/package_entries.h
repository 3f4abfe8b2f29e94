#pragma once

#include <napi.h>

#include <memory>

struct PackageEnv;

// The package's own native entries (lib/ reaches them through the symbol
// Symbol.for('zavolt.package') on the exports, which is not enumerable, so
// the module's enumerable exports stay the three functions): the cached
// mount table, the probe of a path on the package's own threads, and the
// watch of the table.
void AttachPackageEntries(Napi::Env env, Napi::Object exports);

// Releases what the environment's package entries hold; called by the
// instance-data finaliser.
void ReleasePackageEnv(std::unique_ptr<PackageEnv>& package);
