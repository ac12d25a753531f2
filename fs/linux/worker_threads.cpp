// The walk's worker threads, as POSIX threads: a thread that can't be made
// is reported, never fatal.
#include "fs/filesystem.h"

#include <pthread.h>

static pthread_t workerThreads[kMostWorkers];
static int workerThreadCount = 0;

static void* RunWork(void* work) {
  reinterpret_cast<void (*)(void)>(work)();
  return nullptr;
}

int StartWorkerThread(void (*work)(void)) {
  if (workerThreadCount == kMostWorkers) return 0;
  pthread_t* thread = &workerThreads[workerThreadCount];
  if (pthread_create(thread, nullptr, RunWork, reinterpret_cast<void*>(work)) != 0) return 0;
  workerThreadCount++;
  return 1;
}

void AwaitWorkerThreads(void) {
  for (int i = 0; i < workerThreadCount; i++) pthread_join(workerThreads[i], nullptr);
  workerThreadCount = 0;
}
