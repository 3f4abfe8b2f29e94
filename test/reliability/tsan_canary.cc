// A deliberate data race for the ThreadSanitizer stress run: two pool threads
// and the JavaScript thread write one plain int with nothing ordering them,
// through the same host paths (async work on libuv's pool, a native
// function called from JavaScript) as the add-on. A suppression broad enough
// to hide a race of ours on those paths hides this one too, and the run fails.
#include <node_api.h>
#include <unistd.h>

namespace {

int canaryValue = 0;  // deliberately unguarded

struct Job {
  napi_async_work work = nullptr;
};

void Execute(napi_env, void*) {
  canaryValue = canaryValue + 1;
  usleep(20000);  // keeps both pool threads inside at once
  canaryValue = canaryValue + 1;
}

void Complete(napi_env env, napi_status, void* data) {
  Job* job = static_cast<Job*>(data);
  napi_delete_async_work(env, job->work);
  delete job;
}

napi_value Race(napi_env env, napi_callback_info) {
  napi_value name;
  napi_create_string_utf8(env, "zavoltTsanCanary", NAPI_AUTO_LENGTH, &name);
  for (int i = 0; i < 2; ++i) {
    Job* job = new Job;
    napi_create_async_work(env, nullptr, name, Execute, Complete, job, &job->work);
    napi_queue_async_work(env, job->work);
  }
  canaryValue = canaryValue + 1;
  return nullptr;
}

}  // namespace

NAPI_MODULE_INIT() {
  napi_value race;
  napi_create_function(env, "race", NAPI_AUTO_LENGTH, Race, nullptr, &race);
  napi_set_named_property(env, exports, "race", race);
  return exports;
}
