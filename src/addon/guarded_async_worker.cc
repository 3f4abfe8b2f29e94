#include "addon/guarded_async_worker.h"

#include <exception>

GuardedAsyncWorker::GuardedAsyncWorker(Napi::Env env) : Napi::AsyncWorker(env) {
  if (const AddonData* data = GetAddonData(env)) shutdownFlag = data->shutdownFlag;
}

GuardedAsyncWorker::~GuardedAsyncWorker() = default;

bool GuardedAsyncWorker::ShuttingDown() const {
  return shutdownFlag && shutdownFlag->load(std::memory_order_acquire);
}

void GuardedAsyncWorker::OnExecute(Napi::Env /*env*/) {
  try {
    Execute();
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError("Unknown native error");
  }
}

// Completions can also run while a Worker thread is being terminated, before
// the cleanup hook has raised the flag: JavaScript can no longer run there, so
// every Node-API call that would settle the Promise fails. Such failures must
// end here, quietly, with the worker destroyed exactly once; the build also
// defines NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS so that node-addon-api does
// not turn an unthrowable error into a fatal one.
void GuardedAsyncWorker::OnWorkComplete(Napi::Env env, napi_status status) {
  if (ShuttingDown()) {
    Destroy();
    return;
  }
  try {
    if (status != napi_ok && status != napi_cancelled) {
      Napi::HandleScope scope(env);
      OnError(Napi::Error::New(env));
      Destroy();
      return;
    }
    // Settles the Promise from the error message and then calls Destroy().
    Napi::AsyncWorker::OnWorkComplete(env, status);
    return;
  } catch (...) {
  }
  Destroy();
}
