// The number of files worked on at once: one for each processor that the
// process may run on, at most kMostWorkers, and two where a disk of the
// volume seeks. The platforms tell the facts; the rule is the same on each.
//
// The figures are those of bench/run (bench/results.md items 5 and 7;
// medians of three runs, ratios taken within each run).
#include "engine/engine.h"
#include "fs/filesystem.h"

// Two where a disk seeks: on a disk that charges for each seek and half a
// turn of a 7200 rpm platter (bench/seekdisk.c), two files at once were
// quicker than eight and about the quickest of 1, 2, 4 and 8
// (bench/results.md, item 7). On the machine's own disk, a virtual one that
// carries the rotational mark and does not seek, two at once cost far more
// time than one for each processor (items 5 and 7), so the count is cut only
// where a disk is known to seek.
static const int kMostWorkersOnSeekingDisk = 2;

int ClampWorkerCount(int count) {
  return count < 1 ? 1 : count > kMostWorkers ? kMostWorkers : count;
}

int ChooseWorkerCount(const char* fullPath) {
  int count = ClampWorkerCount(CountUsableProcessors());
  // With two or fewer the disk makes no difference, and is not asked.
  if (count > kMostWorkersOnSeekingDisk && VolumeHasSeekingDisk(fullPath))
    count = kMostWorkersOnSeekingDisk;
  return count;
}
