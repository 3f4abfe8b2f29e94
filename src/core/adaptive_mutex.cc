/*
 * Forwards locking and waiting to pthreads; wait() needs the lock held and can wake spuriously, so
 * callers must recheck their condition.
 */
#include "core/adaptive_mutex.h"

#include "core/processors.h"

bool SpinningPays() { return UsableProcessors() >= kSpinningCpus; }

void AdaptiveMutex::lock() { pthread_mutex_lock(&mutex_); }
void AdaptiveMutex::unlock() { pthread_mutex_unlock(&mutex_); }

void AdaptiveCondition::wait(std::unique_lock<AdaptiveMutex>& lock) {
  pthread_cond_wait(&cond_, &lock.mutex()->mutex_);
}
void AdaptiveCondition::notify_one() { pthread_cond_signal(&cond_); }
