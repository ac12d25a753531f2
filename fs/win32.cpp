// The Windows side of the file-system layer. The platform operations are
// kernel32's own; this file holds only what the Windows build adds to them.
#include "fs/filesystem.h"

#include <atomic>
#include <cstdio>

// A drive letter's colon ends a directory prefix as well ("C:*.txt").
const char pathSeparators[] = "\\/:";

const char preferredSeparator = '\\';

// NTFS keeps a file's compression in its attribute, and no handle outlives
// the operation that opened it: nothing is held between operations.
void ReleaseFile(const char*) {}

// The C runtime buffers a stream fully even when asked to buffer it by line,
// so standard output is left unbuffered: every write goes out at once. The
// walk hands on each of its lines in one write.
void PrepareStandardOutput(void) { setvbuf(stdout, nullptr, _IONBF, 0); }

static std::atomic<int> firstInterrupt{0};

// The numbers of the C runtime's signals for the console's events, and of
// the POSIX signals that the other events stand for.
static int SignalOfEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return 2;  // SIGINT
    case CTRL_BREAK_EVENT:
      return 21;  // SIGBREAK
    case CTRL_CLOSE_EVENT:
      return 1;  // as SIGHUP: the console went away
    default:
      return 15;  // as SIGTERM: the user logs off or the system shuts down
  }
}

// Runs on a thread of its own for each event.
static BOOL WINAPI NoteConsoleEvent(DWORD event) {
  int none = 0;
  // A second event goes on to the default handler, which ends the process.
  if (!firstInterrupt.compare_exchange_strong(none, SignalOfEvent(event))) return FALSE;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // After the other events the system ends the process as soon as this
  // returns: the walk is given until the process exits, or until the
  // system's grace period is over, to finish its file and the summary.
  Sleep(INFINITE);
  return TRUE;
}

// A process started with Ctrl-C ignored never sees it here: the console
// does not call the handlers then.
void WatchForInterrupts(void) { SetConsoleCtrlHandler(NoteConsoleEvent, TRUE); }

int InterruptSignal(void) { return firstInterrupt.load(); }

#ifdef __MINGW32__
// MinGW's start-up expands wildcards in the arguments by default; the walk
// matches the name pattern itself, so it must arrive as typed. The Microsoft
// start-up leaves them alone unless setargv is linked in.
extern "C" {
int _dowildcard = 0;
}
#endif
