// The number of files worked on at once: one for each processor that the
// process may run on, at most kMostWorkers, and two where a disk of the
// volume seeks. The platforms tell the facts; the rule is the same on each.
//
// The figures are those of bench/run (bench/results.md items 5 and 7;
// medians of three runs, ratios taken within each run).
#include "engine/engine.h"
#include "fs/filesystem.h"

// Two where a disk seeks: on a disk that charges for each seek and half a
// turn of a 7200 rpm platter (bench/seekdisk.c, item 7), every tenth file of
// the corpus took 15.9, 13.4, 15.6 and 15.0 s with 1, 2, 4 and 8 files at
// once: two at once took 0.89 times as long as eight, and were the quickest
// in two runs of three (four in the other). On the machine's own disk, a
// virtual one that carries the rotational mark and does not seek, the same
// files took 1.82, 1.03, 0.60 and 0.81 s, and the whole corpus 9.19 s
// on two processors against 5.72 s on all of them (item 5): there two at
// once would cost 1.6 times the time, so the count is cut only where a disk
// is known to seek.
static const int kMostWorkersOnSeekingDisk = 2;

int ChooseWorkerCount(const char* fullPath) {
  int count = CountUsableProcessors();
  if (count > kMostWorkers) count = kMostWorkers;
  // With two or fewer the disk makes no difference, and is not asked.
  if (count > kMostWorkersOnSeekingDisk && VolumeHasSeekingDisk(fullPath))
    count = kMostWorkersOnSeekingDisk;
  return count;
}
