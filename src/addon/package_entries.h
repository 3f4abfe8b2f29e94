#pragma once

#include <napi.h>

#include <memory>

struct PackageEnv;

// The package's own native entries (the cached mount table, the probe of a
// path on the package's own threads, the watch of the table), as one new
// object; `testHooks` adds the entry only tests use (disableKernelFeatures).
// The module gives them only to a load that asks for them (see InitModule),
// and never on the exports, which hold the three functions only.
Napi::Object PackageEntries(Napi::Env env, bool testHooks);

// Releases what the environment's package entries hold; called by the
// instance-data finaliser.
void ReleasePackageEnv(std::unique_ptr<PackageEnv>& package);
