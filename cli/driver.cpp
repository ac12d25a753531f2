#include "cli/cli.h"
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"

#include <cstdio>

// Nonzero when every byte printed so far has reached standard output.
static int WasOutputWritten() { return fflush(stdout) == 0 && !ferror(stdout); }

// An interrupt outranks everything else: the walk did not finish, whatever
// else went wrong. Then lost output turns success into failure.
static int ExitStatus(int walkResult) {
  int signalNumber = InterruptSignal();
  if (signalNumber != 0) return 128 + signalNumber;
  if (!WasOutputWritten()) return 1;
  return walkResult;
}

static int RunCommandLine(int argc, char* argv[]) {
  if (argc < 2) {
    PrintUsage();
    return 1;
  }
  if (!ParseCommandLine(argc, argv)) return 1;

  WatchForInterrupts();
  int result = ExamineFiles(runSettings.fileSpec);
  PrintSummary();
  PrintFailureCounts();
  PrintPassedOverCounts();

  if (runSettings.exclusionScratch != nullptr) ReleaseMemory(runSettings.exclusionScratch);
  runSettings.exclusionScratch = nullptr;
  if (runSettings.exclusionList != nullptr) ReleaseMemory(runSettings.exclusionList);
  runSettings.exclusionList = nullptr;
  return result;
}

int RunProgram(int argc, char* argv[]) {
  PrepareStandardOutput();
  return ExitStatus(RunCommandLine(argc, argv));
}
