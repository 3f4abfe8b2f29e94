#pragma once

#include <napi.h>

// Gives the environment its AddonData and cleanup hook (once), then attaches
// setDebugLogging, setDebugPrefix and getVolumeMetadata to `exports`; and,
// when `exports` holds the package's request, answers it (see
// AnswerPackageRequest in module_init.cc).
Napi::Object InitModule(Napi::Env env, Napi::Object exports);

// Raises the ShutdownFlag of the AddonData given as `arg`.
void EnvCleanupHook(void* arg);

// Instance-data finaliser: unregisters the hook, then frees the AddonData.
void FinalizeAddonData(napi_env env, void* data, void* hint);
