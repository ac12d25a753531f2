// ExamineFiles: one directory of the walk, its subdirectory phase and then
// its file phase, and the run's file work around the outermost call.
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"
#include "history/run_history.h"

#include <cstring>

// Where the name pattern begins: after the last separator, or at the start.
static size_t FindPatternStart(const char* fileSpec, char* separator) {
  size_t patternStart = 0;
  char lastSeparator = '\0';
  for (size_t i = 0; fileSpec[i] != '\0'; i++) {
    if (strchr(kPathSeparators, fileSpec[i]) != nullptr) {
      patternStart = i + 1;
      lastSeparator = fileSpec[i];
    }
  }
  *separator = lastSeparator == '/' ? '/' : kPreferredSeparator;
  return patternStart;
}

static int ExamineDirectory(char* fileSpec) {
  // Each level of the walk keeps its search, and so its find record, open
  // while the levels below it run. Taken from the heap, the records of a deep
  // tree do not add up on the stack, and one that can't be had ends this
  // directory with "Out of memory!" rather than the process.
  WIN32_FIND_DATAA* findData =
      static_cast<WIN32_FIND_DATAA*>(ReserveMemory(sizeof(WIN32_FIND_DATAA)));
  if (findData == nullptr) {
    ReportOutOfMemory();
    return 1;
  }

  char separator = '\\';
  size_t patternStart = FindPatternStart(fileSpec, &separator);
  int result = 0;
  if (runSettings.recurseSubdirectories)
    result = ExamineSubdirectories(fileSpec, patternStart, separator, findData);
  ExamineMatchingFiles(fileSpec, patternStart, findData);

  ReleaseMemory(findData);
  return result;
}

int ExamineFiles(char* fileSpec) {
  // The outermost call sets the run's file work up and, before it returns,
  // reports every file still in flight; the calls below it only hand files
  // to the workers.
  static int depth = 0;
  if (depth == 0) {
    OpenRunHistory();
    StartFileWork(ChooseWorkerCount(fileSpec));
    StartProgress();
  }
  depth++;
  int result = ExamineDirectory(fileSpec);
  depth--;
  if (depth == 0) {
    FinishFileWork();
    StopProgress();
    CloseRunHistory();
  }
  return result;
}
