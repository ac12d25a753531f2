// The two process-wide records of a run: its settings, filled from the
// command line, and its totals, filled by the walk and printed at the end.
#pragma once

#include "fs/filesystem.h"

struct RunSettings {
  // Full path of the file specification. The walk writes kEveryNamePattern
  // over its name pattern for a while, so there is room for that after a full
  // directory prefix.
  char fileSpec[MAX_PATH + kEveryNamePatternLength] = "";
  int recurseSubdirectories = 0;
  // A misfit is a file stored compressed that does not meet the conditions
  // for compression: its size on disk is more than thresholdFraction of its
  // size, or it is smaller than minimumSize. With -d misfits are decompressed.
  int decompressMisfits = 0;
  int quiet = 0;
  double thresholdFraction = 0.75;
  double minimumSize = 0;  // bytes
  // Lower-cased extensions separated by commas, or null when no -x was given.
  char* exclusionList = nullptr;
  // The scratch list: exclusionList once more, for the filter to cut into
  // tokens; present exactly when the list is.
  char* exclusionScratch = nullptr;
};

struct RunTotals {
  int filesCompressed = 0;
  int filesDecompressed = 0;
  double usedSpaceChange = 0;  // bytes; positive when the run used more disk space
};

extern RunSettings runSettings;
extern RunTotals runTotals;
