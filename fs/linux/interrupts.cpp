// SIGINT, SIGTERM and SIGHUP, and SIGUSR1 (a request for a status line), are
// taken by one thread of their own, blocked in every other one. btrfs cuts a defrag short as soon
// as a signal is pending on the thread that asked for it, which would leave the file being switched
// stored part compressed; with the signals blocked there, none ever is.
#include "fs/filesystem.h"

#include <atomic>
#include <pthread.h>
#include <signal.h>

static std::atomic<int> firstInterrupt{0};
static std::atomic<int> statusRequests{0};
static int statusRequestsWatched = 0;  // set before any thread that reads it

// One hang-up brings several SIGHUPs (the kernel's to the terminal's
// processes, the shell's to its jobs), and none comes from a user asking
// twice: after a SIGHUP, only another signal ends the run at once.

// The signals watched: those that the process was not started ignoring.
static sigset_t watchedSignals;

// The second interrupt: the process ends by it, as it would have without a
// watch. Only this thread has it unblocked once its default is back.
static void EndBySignal(int signalNumber) {
  signal(signalNumber, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signalNumber);
}

// The thread's name, as /proc shows it: the one thread that takes the
// signals, and so the one that waits for them unblocked.
static const char kWatcherName[] = "zoplex signals";

static void* AwaitInterrupts(void*) {
  pthread_setname_np(pthread_self(), kWatcherName);
  for (;;) {
    int signalNumber = 0;
    if (sigwait(&watchedSignals, &signalNumber) != 0) continue;
    if (signalNumber == SIGUSR1) {
      statusRequests++;
      continue;
    }
    int first = firstInterrupt.load();
    if (first == 0)
      firstInterrupt.store(signalNumber);
    else if (!(first == SIGHUP && signalNumber == SIGHUP))
      EndBySignal(signalNumber);
  }
  return nullptr;
}

// A request for a status line is taken by the same thread: like the
// interrupts, it must never be pending on a thread that rewrites a file.
static const int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};

void WatchForInterrupts(void) {
  sigemptyset(&watchedSignals);
  int watched = 0;
  for (int signalNumber : kWatchedSignals) {
    struct sigaction current;
    if (sigaction(signalNumber, nullptr, &current) != 0) continue;
    // Ignored by whoever started us (a background job of a script, nohup).
    if (current.sa_handler == SIG_IGN) continue;
    sigaddset(&watchedSignals, signalNumber);
    watched++;
  }
  if (watched == 0) return;

  // Blocked before any other thread exists, so that every later thread
  // starts with them blocked as well.
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &watchedSignals, &before);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Detached and always waiting: it neither holds the process up at its end
  // nor touches anything that the end takes down.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  int started = pthread_create(&watcher, &attributes, AwaitInterrupts, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  // Without the thread the signals keep their default action rather than
  // being held back for good.
  if (!started) pthread_sigmask(SIG_SETMASK, &before, nullptr);
  statusRequestsWatched = started && sigismember(&watchedSignals, SIGUSR1);
}

int InterruptSignal(void) { return firstInterrupt.load(); }

int CountStatusRequests(void) { return statusRequests.load(); }

int AreStatusRequestsWatched(void) { return statusRequestsWatched; }
