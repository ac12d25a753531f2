// The status of a run so far, on standard error: a line redrawn on a
// terminal, a line on request, and the counts of the files that could not
// be switched. A thread of its own draws the line, so that nothing is
// drawn from a worker and no signal is taken on one: a pending signal cuts
// a rewrite short.
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

// The figures so far, written by the walk's thread as it reports files.
struct ProgressFigures {
  long long filesExamined;
  double bytesExamined;
  int filesCompressed;
  int filesDecompressed;
  double bytesFreed;
  int failures[kFailureKinds];
};

static std::mutex progressLock;  // the figures and the terminal's line
static std::condition_variable progressEnds;
static ProgressFigures figures = {};
static int lineDrawn = 0;  // the status line stands on the terminal now
static int progressRunning = 0;
static std::thread statusThread;
static std::chrono::steady_clock::time_point runStart;

// A few times a second at most.
static const std::chrono::milliseconds kRedrawInterval(250);
// How soon a request for a line is answered.
static const std::chrono::milliseconds kRequestInterval(50);

static const char* const kFailureWords[kFailureKinds] = {
    "", "in use", "for want of room", "not permitted", "refused by the file system"};

static int CountFailures(const ProgressFigures* counted) {
  int total = 0;
  for (int kind = kNoFailure + 1; kind < kFailureKinds; kind++) total += counted->failures[kind];
  return total;
}

// The status line, without a line end, from figures copied under the lock.
static void WriteStatus(const ProgressFigures* counted, char* line, size_t room) {
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
  long long wholeSeconds = static_cast<long long>(seconds);
  double rate = seconds > 0 ? counted->bytesExamined / seconds : 0;
  int written =
      snprintf(line, room,
               "zoplex: %lld file(s), %.1f MB examined, %d compressed, %d decompressed, "
               "%.1f MB freed, %lld:%02lld, %.1f MB/s",
               counted->filesExamined, counted->bytesExamined / 1e6, counted->filesCompressed,
               counted->filesDecompressed, counted->bytesFreed / 1e6, wholeSeconds / 60,
               wholeSeconds % 60, rate / 1e6);
  int failed = CountFailures(counted);
  if (failed > 0 && written > 0 && static_cast<size_t>(written) < room)
    snprintf(line + written, room - static_cast<size_t>(written), ", %d not switched", failed);
}

static void EraseLine(void) {
  if (!lineDrawn) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  lineDrawn = 0;
}

// With the lock held: the line on request, or drawn in place.
static void ShowStatus(int asLine) {
  char line[256];
  WriteStatus(&figures, line, sizeof line);
  if (asLine) {
    EraseLine();
    fprintf(stderr, "%s\n", line);
  } else {
    fprintf(stderr, "\r%s\033[K", line);
    lineDrawn = 1;
  }
  fflush(stderr);
}

static void DrawStatus(int live) {
  std::unique_lock<std::mutex> lock(progressLock);
  int requestsAnswered = CountStatusRequests();
  auto nextRedraw = std::chrono::steady_clock::now() + kRedrawInterval;
  while (progressRunning) {
    progressEnds.wait_for(lock, kRequestInterval);
    if (!progressRunning) break;
    int requests = CountStatusRequests();
    if (requests != requestsAnswered) {
      requestsAnswered = requests;
      ShowStatus(1);
    }
    if (live && std::chrono::steady_clock::now() >= nextRedraw) {
      ShowStatus(0);
      nextRedraw = std::chrono::steady_clock::now() + kRedrawInterval;
    }
  }
  EraseLine();
}

void StartProgress(void) {
  runStart = std::chrono::steady_clock::now();
  figures = ProgressFigures{};
  int live = !runSettings.quiet && IsStandardErrorTerminal();
  // Nothing to draw and nobody to ask: no thread.
  if (!live && !AreStatusRequestsWatched()) return;
  progressRunning = 1;
  // Where no thread can be had, the run goes on without a status line.
  try {
    statusThread = std::thread(DrawStatus, live);
  } catch (...) {
    progressRunning = 0;
  }
}

void StopProgress(void) {
  {
    std::lock_guard<std::mutex> lock(progressLock);
    if (!progressRunning) return;
    progressRunning = 0;
  }
  progressEnds.notify_all();
  statusThread.join();
}

void CountInProgress(const FileOutcome* outcome) {
  std::lock_guard<std::mutex> lock(progressLock);
  figures.filesExamined++;
  figures.bytesExamined += outcome->examinedSize;
  figures.filesCompressed = runTotals.filesCompressed;
  figures.filesDecompressed = runTotals.filesDecompressed;
  figures.bytesFreed = -runTotals.usedSpaceChange;
  figures.failures[outcome->failure]++;
}

void BeginOutputLine(void) {
  progressLock.lock();
  EraseLine();
}

void EndOutputLine(void) {
  fflush(stdout);
  progressLock.unlock();
}

void PrintFailureCounts(void) {
  std::lock_guard<std::mutex> lock(progressLock);
  int failed = CountFailures(&figures);
  if (failed == 0) return;
  fprintf(stderr, "zoplex: %d file(s) could not be switched:", failed);
  const char* separator = " ";
  for (int kind = kNoFailure + 1; kind < kFailureKinds; kind++) {
    if (figures.failures[kind] == 0) continue;
    fprintf(stderr, "%s%d %s", separator, figures.failures[kind], kFailureWords[kind]);
    separator = ", ";
  }
  fprintf(stderr, ".\n");
}
