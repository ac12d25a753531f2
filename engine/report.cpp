// The report of each file worked on, on the walk's thread and in walk order:
// its counts in runTotals and its line.
#include "cli/settings.h"
#include "engine/engine.h"

#include <cstdio>

void ReportFileOutcome(const char* fileName, const FileOutcome* outcome) {
  // The size leaving the total is taken away before the size coming in is
  // added. Beyond 2^53 bytes a double rounds, so the order decides the last
  // bits of the total; this is the order the summary's figures have always
  // come from.
  if (outcome->change == kFileCompressed) {
    runTotals.filesCompressed++;
    runTotals.usedSpaceChange = runTotals.usedSpaceChange - outcome->size + outcome->sizeOnDisk;
    if (!runSettings.quiet) PrintFileLine(fileName, "compressed");
  } else if (outcome->change == kFileDecompressed) {
    runTotals.filesDecompressed++;
    runTotals.usedSpaceChange = runTotals.usedSpaceChange - outcome->sizeOnDisk + outcome->size;
    if (!runSettings.quiet) PrintFileLine(fileName, "decompressed");
  }
  CountInProgress(outcome);
}

void ReportOutOfMemory(void) {
  // A file handed over before is reported before, as one file at a time would be.
  ReportFilesInFlight();
  BeginOutputLine();
  printf("Out of memory!\n");
  EndOutputLine();
}
