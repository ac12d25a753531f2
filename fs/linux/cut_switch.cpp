// A switch that a kill or a power cut stopped part way, found by its mark
// when a later run opens the file. The copy did not outlive the run that
// made it, so a file left holding some of its copy's extents is finished by
// switching it wholly once more, the same way, with the times and the
// property that the mark recorded. Where the kernel can't rewrite a file
// uncompressed, a decompression cut off is finished compressed instead: a
// file can always be made wholly compressed, never left part one and part
// the other.
#include "fs/linux/layer.h"

// Whether the file is as the cut left it: the same size, and no item
// written after the switch began. Every write gives what it wrote items of
// the transaction it came in, in extents made for them; a clone keeps the
// transaction of the items it clones, and the extents.
static int IsAsCutLeft(const WorkingFile* file) {
  if (file->size != file->mark.size) return 0;
  for (size_t i = 0; i < file->extents.count; i++) {
    const DiskExtent* extent = &file->extents.extents[i];
    if (extent->generation > file->mark.newestGeneration ||
        !IsMarkedAddress(&file->mark, extent->address))
      return 0;
  }
  return 1;
}

// Switches the file wholly, as the cut switch was to, through a copy.
static int FinishSwitch(WorkingFile* file) {
  SwitchWay way = file->mark.way == kCompressed || CanKernelUncompress(file->fd) <= 0
                      ? kCompressed
                      : kUncompressed;
  ChooseCompression(file);
  if (!HoldRoomFor(file) || !MakeCopy(file)) return 0;
  int finished = RewriteCopy(file, way) && HandCopyOver(file, way);
  DropCopy(file);
  if (!finished) return 0;
  file->summaryUpToDate = 0;
  return ReadSummaryOf(file);
}

int ActOnSwitchMark(WorkingFile* file) {
  file->finishedCutSwitch = 0;
  file->marked = 0;
  // The file's items show whether it has a mark, as almost no file has,
  // without a lookup of its own; with no extents to judge a mark by, it is
  // left for a later run.
  if (!ReadSummaryOf(file) || !file->facts.hasSwitchMark) return 1;
  int found = ReadSwitchMark(file);
  if (found == 0) return 1;
  file->statusAtOpenUnchanged = 0;  // a mark is acted on
  if (found < 0) {
    RemoveSwitchMark(file);  // not a mark of this program's
    return 1;
  }
  uint64_t places = DigestOfExtentPlaces(&file->extents);
  if (!IsAsCutLeft(file)) {
    // Written since: what the writer made stays, times and all; the property
    // is the one that names how the data is stored now.
    SwitchWay wayStored = IsStoredCompressed(file) ? kCompressed : kUncompressed;
    SetMarkedProperty(file,
                      wayStored == file->mark.way ? kPropertyOnceSwitched : kPropertyBeforeSwitch);
    RemoveSwitchMark(file);
    return 1;
  }
  if (places == file->mark.placesBefore || places == file->mark.placesOfCopy) {
    // Cut before the first item moved, or after the last: as it was, or
    // wholly switched; the times and the property are put right.
    PutMarkedTimesBack(file);
    SetMarkedProperty(
        file, places == file->mark.placesOfCopy ? kPropertyOnceSwitched : kPropertyBeforeSwitch);
    RemoveSwitchMark(file);
    return 1;
  }
  // A file that may not be rewritten now (shared since by a snapshot, made
  // immutable) keeps its mark for a later run.
  if (!MayRewrite(file)) return 1;
  uint64_t roomBefore = DiskBytesHeldBy(&file->extents);
  if (!FinishSwitch(file)) return 0;
  file->finishedCutSwitch = 1;
  file->roomBeforeFinish = roomBefore;
  return 1;
}
