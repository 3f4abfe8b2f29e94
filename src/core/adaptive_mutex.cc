#include "core/adaptive_mutex.h"

#include <sched.h>

bool SpinningPays() {
  static const bool pays = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= kSpinningCpus;
  }();
  return pays;
}

void AdaptiveMutex::lock() { pthread_mutex_lock(&mutex_); }
void AdaptiveMutex::unlock() { pthread_mutex_unlock(&mutex_); }

void AdaptiveCondition::wait(std::unique_lock<AdaptiveMutex>& lock) {
  pthread_cond_wait(&cond_, &lock.mutex()->mutex_);
}
void AdaptiveCondition::notify_one() { pthread_cond_signal(&cond_); }
