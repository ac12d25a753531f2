#include "cli/cli.h"
#include "cli/settings.h"
#include "engine/engine.h"

int RunProgram(int argc, char* argv[]) {
  if (argc < 2) {
    PrintUsage();
    return 1;
  }
  if (!ParseCommandLine(argc, argv)) return 1;

  int result = ExamineFiles(runSettings.fileSpec);
  PrintSummary();

  if (runSettings.exclusionScratch != nullptr) ReleaseMemory(runSettings.exclusionScratch);
  runSettings.exclusionScratch = nullptr;
  if (runSettings.exclusionList != nullptr) ReleaseMemory(runSettings.exclusionList);
  runSettings.exclusionList = nullptr;
  return result;
}
