/*
 * Reads the mount table on one detached background thread, started by the first request, and hands
 * each caller's callback 0 or the error.
 */
#include "mounts/table_reader.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mounts/mount_table_cache.h"

namespace {

struct Reader {
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<std::function<void(int)>> waiting;
  bool started = false;

  void Run() {
    while (true) {
      std::vector<std::function<void(int)>> answered;
      {
        std::unique_lock<std::mutex> lock(mutex);
        asked.wait(lock, [this] { return !waiting.empty(); });
        // Requests queued by now share one reading; one arriving later waits for the next round.
        // Callbacks run unlocked, so they may ask again.
        answered.swap(waiting);
      }
      int err = 0;
      const auto snapshot = MountTableCache::Get().Current(err);
      if (snapshot) snapshot->table.Visibility();
      for (const auto& done : answered) done(snapshot ? 0 : err);
    }
  }
};

}  // namespace

void ReadTableApart(std::function<void(int err)> done) {
  // The detached thread uses it until the process ends.
  static Reader* const reader = new Reader();  // never destroyed
  const std::lock_guard<std::mutex> lock(reader->mutex);
  reader->waiting.push_back(std::move(done));
  if (!reader->started) {
    reader->started = true;
    std::thread([] { reader->Run(); }).detach();
  }
  reader->asked.notify_one();
}
