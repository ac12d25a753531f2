// The status of a run so far, on standard error: a line redrawn on a
// terminal, a line on request, and the counts of the files that could not
// be switched and of those passed over. A thread of its own draws the
// line, so that nothing is drawn from a worker and no signal is taken on
// one: a pending signal cuts a rewrite short.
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
  int passedOver[kPassOverReasons];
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

// Each in words that tell the user what keeps the files as they are.
static const char* const kPassOverWords[kPassOverReasons] = {
    "",
    "whose data is shared with a snapshot or another file (switching would take more room while "
    "it is shared)"};

// The files counted for some reason, past the first entry of counts, which
// holds those that had none.
static int CountForAnyReason(const int* counts, int reasons) {
  int total = 0;
  for (int reason = 1; reason < reasons; reason++) total += counts[reason];
  return total;
}

// The status line, without a line end, in at most columns characters (0: any
// number), from the figures, with the lock held.
static void WriteStatus(const ProgressFigures* counted, int columns, char* line, size_t room) {
  StatusFigures status;
  status.filesExamined = counted->filesExamined;
  status.bytesExamined = counted->bytesExamined;
  status.bytesRewritten = CountBytesRewritten();
  status.filesCompressed = counted->filesCompressed;
  status.filesDecompressed = counted->filesDecompressed;
  status.bytesFreed = counted->bytesFreed;
  status.filesNotSwitched = CountForAnyReason(counted->failures, kFailureKinds);
  status.filesPassedOver = CountForAnyReason(counted->passedOver, kPassOverReasons);
  status.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
  WriteStatusLine(&status, columns, line, room);
}

// The columns that a line redrawn in place may take: one less than the
// terminal's width, since a line that reaches the last column leaves the
// cursor past it, where some terminals have wrapped to the next line
// already, and the next redraw would leave this one behind.
static int ColumnsForRedraw(void) {
  int width = QueryStandardErrorWidth();
  return width > 1 ? width - 1 : 1;
}

static void EraseLine(void) {
  if (!lineDrawn) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  lineDrawn = 0;
}

// With the lock held: the line on request, or drawn in place.
static void ShowStatus(int asLine) {
  char line[320];
  WriteStatus(&figures, asLine ? 0 : ColumnsForRedraw(), line, sizeof line);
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
  figures.passedOver[outcome->passOver]++;
}

void BeginOutputLine(void) {
  progressLock.lock();
  EraseLine();
}

void EndOutputLine(void) {
  fflush(stdout);
  progressLock.unlock();
}

// One line of counts by reason, where there are any: "zoplex: 2 file(s)
// could not be switched: 1 in use, 1 for want of room."
static void PrintCountsByReason(const char* what, const int* counts, const char* const* words,
                                int reasons) {
  int total = CountForAnyReason(counts, reasons);
  if (total == 0) return;
  fprintf(stderr, "zoplex: %d file(s) %s:", total, what);
  const char* separator = " ";
  for (int reason = 1; reason < reasons; reason++) {
    if (counts[reason] == 0) continue;
    fprintf(stderr, "%s%d %s", separator, counts[reason], words[reason]);
    separator = ", ";
  }
  fprintf(stderr, ".\n");
}

void PrintFailureCounts(void) {
  std::lock_guard<std::mutex> lock(progressLock);
  PrintCountsByReason("could not be switched", figures.failures, kFailureWords, kFailureKinds);
}

void PrintPassedOverCounts(void) {
  std::lock_guard<std::mutex> lock(progressLock);
  PrintCountsByReason("passed over", figures.passedOver, kPassOverWords, kPassOverReasons);
}
