// The floor of the benchmark: the system calls one request makes (realpath,
// open, fstatvfs, close) in a tight loop, with no JavaScript, no thread pool
// queue and no result object. Prints one JSON line in the shape the Node
// targets print.
// Usage: floor PATH MILLISECONDS POOL_SIZE IN_FLIGHT...
// A level of k in flight runs min(k, POOL_SIZE) threads: the parallelism the
// libuv pool gives the other targets.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void Request(const char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) std::abort();
  const int fd = open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct statvfs stats;
  if (fstatvfs(fd, &stats) != 0) std::abort();
  close(fd);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Throughput(const char* path, int threads, int milliseconds) {
  std::atomic<bool> stop(false);
  std::vector<long> counts(threads, 0);
  std::vector<std::thread> pool;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Request(path);
        ++n;
      }
      counts[t] = n;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  stop = true;
  const double elapsed = Seconds(Clock::now() - start);
  long total = 0;
  for (int t = 0; t < threads; ++t) {
    pool[t].join();
    total += counts[t];
  }
  return total / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: floor PATH MILLISECONDS POOL_SIZE IN_FLIGHT...\n");
    return 2;
  }
  const char* path = argv[1];
  const int milliseconds = std::atoi(argv[2]);
  const int poolSize = std::atoi(argv[3]);

  Throughput(path, 1, milliseconds / 4);  // warm-up

  std::vector<double> latencies;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < end) {
    const Clock::time_point start = Clock::now();
    Request(path);
    latencies.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];

  std::printf("{\"latencyUs\":{\"median\":%.4f,\"p99\":%.4f,\"samples\":%zu},\"throughput\":{",
              median, p99, latencies.size());
  for (int i = 4; i < argc; ++i) {
    const int inFlight = std::atoi(argv[i]);
    const double rate = Throughput(path, std::min(inFlight, poolSize), milliseconds);
    std::printf("%s\"%d\":%.1f", i > 4 ? "," : "", inFlight, rate);
  }
  std::printf("}}\n");
  return 0;
}
