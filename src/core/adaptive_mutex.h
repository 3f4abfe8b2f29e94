#pragma once

#include <pthread.h>

#include <cstddef>

#include <mutex>

// One turn of a busy wait, as the processor would have it: for a wait of
// microseconds, where sleeping and being woken would cost more.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether a busy wait of microseconds is worth it here: the process may run
// on at least kSpinningCpus processors, so that one of them spinning leaves
// the others to the work it waits for. With fewer (a small VM, a container
// held to two CPUs) a spin would take a processor from that very work, and
// waiters sleep instead. Decided once, at the first call.
constexpr size_t kSpinningCpus = 4;
bool SpinningPays();

// A mutex that spins a little before it sleeps (glibc's adaptive kind):
// the scheduler's lock is held for microseconds, and putting its waiters to
// sleep and waking them costs far more.
class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock();
  void unlock();

 private:
  friend class AdaptiveCondition;
  // A static initializer: the attribute functions would need glibc 2.34.
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// A condition variable over an AdaptiveMutex, with no lock of its own:
// std::condition_variable_any takes one of its own on both sides, and a
// thread it wakes would often wait for that one and be woken a second time.
class AdaptiveCondition {
 public:
  AdaptiveCondition() = default;
  AdaptiveCondition(const AdaptiveCondition&) = delete;
  AdaptiveCondition& operator=(const AdaptiveCondition&) = delete;
  void wait(std::unique_lock<AdaptiveMutex>& lock);
  void notify_one();

 private:
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};
