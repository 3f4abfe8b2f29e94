#pragma once

#include <napi.h>

#include <memory>

#include "addon/addon_data.h"

// An AsyncWorker that is safe at its boundaries: nothing thrown by Execute
// escapes the pool thread, and a worker that completes while its environment
// is going away touches no JavaScript.
class GuardedAsyncWorker : public Napi::AsyncWorker {
 public:
  ~GuardedAsyncWorker() override;

 protected:
  explicit GuardedAsyncWorker(Napi::Env env);

  void OnExecute(Napi::Env env) override;
  void OnWorkComplete(Napi::Env env, napi_status status) override;

  // True once the environment's cleanup hook has run.
  bool ShuttingDown() const;

 private:
  std::shared_ptr<ShutdownFlag> shutdownFlag;
};
