// Rewriting a whole file one way, whatever cuts the kernel's rewrite short,
// and the count of the bytes rewritten that the status line shows.
//
// The kernel stops a defrag as soon as a signal is pending on the thread,
// stops and freezer wake-ups included, and reports success once it rewrote
// anything; it stops as well where the volume or a quota runs out of room. A
// file rewritten only in part is stored part one way and part the other,
// and an extent it still references in part keeps all of its room. So each
// rewrite is measured, and what is left of the extents of before is
// rewritten again from its first offset on.
#include "fs/linux/layer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

// Attempts in a row that may end without getting further before a rewrite
// counts as failed. Attempts cut short before they began, by a stop or a
// signal, are not counted: under a storm of stops a rewrite only slows down.
// Three: after an attempt that runs out of room the volume is committed,
// which frees the extents that other rewrites gave up, and only the attempt
// after the commit sees them; a third that still gets no further means that
// the room, or whatever else stops the kernel, is not coming back.
static const int kAttemptsWithoutProgress = 3;

void CommitVolume(int fd) { syncfs(fd); }

static int IsOutOfRoom(int failure) { return failure == ENOSPC || failure == EDQUOT; }

// The file's items as a rewrite began: its disk extents, and the
// transaction of its inline item, 0 for none.
struct ItemsBefore {
  ExtentList extents;
  uint64_t inlineGeneration;
};

// Whether the file's items, as its summary read them, show every part of it
// rewritten: no item left in an extent of before, or, where its data was
// kept inline, an inline item of a later transaction. btrfs puts an item in
// the tree only once the data it names is written, so nothing of the
// rewrite is then left to wait for.
static int ShowsRewriteDone(const WorkingFile* file, const ItemsBefore* before) {
  if (before->extents.count == 0)
    return before->inlineGeneration != 0 &&
           file->summary.inlineGeneration > before->inlineGeneration;
  ExtentsLeft left;
  FindExtentsLeft(&before->extents, &file->extents, &left);
  return left.fileBytes == 0 && !HasHoles(&file->summary);
}

// Reads the file's extents as they are once what a rewrite wrote is on
// record: at once, where they show it all rewritten (a kernel whose rewrite
// writes the data out itself), and after a wait for the file's writes
// otherwise.
static int MeasureRewrite(WorkingFile* file, const ItemsBefore* before) {
  file->summaryUpToDate = 0;
  if (ReadSummaryOf(file) && ShowsRewriteDone(file, before)) return 1;
  int waited = WaitForExtents(file->fd);
  file->summaryUpToDate = 0;
  return ReadSummaryOf(file) && waited;
}

// How much a rewrite back rewrites at a time: the kernel sets room aside for
// a range at its uncompressed size until it is written out, so on a volume
// that ran out of room the file goes back a small piece at a time.
static const uint64_t kPieceBack = 1 << 20;

// How much a rewrite of a copy rewrites at a time: the largest extent that
// btrfs writes uncompressed, so that the copy is laid out as one rewrite of
// the whole would lay it, and a writer or an interrupt waits for one piece at
// most.
static const uint64_t kPieceOfCopy = 128 << 20;

// How a rewrite goes: piece by piece, each piece written out before the
// next. On the way to a switch (kRoomWatched), between two pieces the switch
// looks whether another writer is taking the room, and stops while it can
// still go back. A copy's rewrite stops as well when a writer wants the copy's
// file (watched) or an interrupt came.
struct RewritePace {
  SwitchWay way;
  uint64_t piece;
  RoomWatch roomWatch;
  const WorkingFile* watched;
  uint64_t sinceLook;  // bytes asked since the last piece was written out
  int stopped;         // for a writer or an interrupt
  // For bytesRewritten below.
  uint64_t askedInAttempt;  // bytes asked since the last measure
  uint64_t countedAhead;    // counted, and not found rewritten by a measure
  uint64_t leftAtMeasure;   // file bytes in extents of before, at the last measure
};

// The bytes that every rewrite of the run has rewritten (CountBytesRewritten).
// A piece counts as soon as it is asked, so that the figure moves while a
// large file is rewritten. A piece that a stop cut short counted more than
// was rewritten, which the measure after the attempt shows; the pieces asked
// again then count only past that, so that the figure never goes down and
// ends at what the rewrite moved.
static std::atomic<uint64_t> bytesRewritten{0};

double CountBytesRewritten(void) {
  return static_cast<double>(bytesRewritten.load(std::memory_order_relaxed));
}

static void CountPieceAsked(RewritePace* pace, uint64_t asked) {
  pace->askedInAttempt += asked;
  uint64_t settled = asked < pace->countedAhead ? asked : pace->countedAhead;
  pace->countedAhead -= settled;
  bytesRewritten.fetch_add(asked - settled, std::memory_order_relaxed);
}

// After a measure that found bytesLeft file bytes in extents of before.
static void CountAttemptMeasured(RewritePace* pace, uint64_t bytesLeft) {
  uint64_t moved = pace->leftAtMeasure > bytesLeft ? pace->leftAtMeasure - bytesLeft : 0;
  if (pace->askedInAttempt > moved) pace->countedAhead += pace->askedInAttempt - moved;
  pace->askedInAttempt = 0;
  pace->leftAtMeasure = bytesLeft;
}

// Before more is rewritten: once a piece has been asked, it is written out
// and the room looked at. 0 with the errno in failure when the rewrite is to
// stop.
static int LookBeforeMore(WorkingFile* file, RewritePace* pace, int* failure) {
  if (pace->watched != nullptr && (InterruptSignal() != 0 || IsLeaseBroken(pace->watched))) {
    pace->stopped = 1;
    *failure = EINTR;
    RecordError(EAGAIN);  // in use, or the run is ending
    return 0;
  }
  if (pace->sinceLook < pace->piece) return 1;
  pace->sinceLook = 0;
  if (!WaitForExtents(file->fd)) {
    *failure = EIO;
    return 0;
  }
  if (pace->roomWatch == kRoomWatched && IsRoomRunningOut(file)) {
    *failure = ENOSPC;
    RecordError(ENOSPC);
    return 0;
  }
  return 1;
}

// How a rewrite the way given compresses the file: null for uncompressed.
static const CompressionMethod* MethodOf(const WorkingFile* file, SwitchWay way) {
  return way == kCompressed ? &file->method : nullptr;
}

// Rewrites one range of the file at the pace given. Nonzero when all of it
// was asked.
static int RewriteRangeAtPace(WorkingFile* file, uint64_t start, uint64_t length, RewritePace* pace,
                              int* failure) {
  uint64_t end = start + length;
  for (uint64_t at = start; at < end;) {
    if (!LookBeforeMore(file, pace, failure)) return 0;
    uint64_t asked = pace->piece - pace->sinceLook;
    if (asked > end - at) asked = end - at;
    if (!RewriteRange(file->fd, at, asked, MethodOf(file, pace->way), failure)) return 0;
    CountPieceAsked(pace, asked);
    pace->sinceLook += asked;
    at += asked;
  }
  return 1;
}

static int CompareFileOffsetsDescending(const void* left, const void* right) {
  uint64_t a = static_cast<const DiskExtent*>(left)->fileOffset;
  uint64_t b = static_cast<const DiskExtent*>(right)->fileOffset;
  return a > b ? -1 : a < b;
}

// Compresses the ranges of the items listed, each by itself, from the last
// in the file to the first: on a copy that shares its extents with the file,
// a compressing rewrite that goes on from data it just rewrote into the next
// of two adjoining extents stops after 256 KiB (kernel 7.3), and would be
// asked again for every 256 KiB after.
static void CompressItemsFromTheEnd(WorkingFile* file, const ExtentList* now,
                                    const ExtentList* before, RewritePace* pace, int* failure) {
  DiskExtent* left = static_cast<DiskExtent*>(malloc(now->count * sizeof *left + 1));
  if (left == nullptr) {
    *failure = ENOMEM;
    RecordError(ENOMEM);
    return;
  }
  size_t leftCount = 0;
  for (size_t i = 0; i < now->count; i++)
    if (IsExtentListed(before, &now->extents[i])) left[leftCount++] = now->extents[i];
  qsort(left, leftCount, sizeof *left, CompareFileOffsetsDescending);
  for (size_t i = 0; i < leftCount; i++)
    if (!RewriteRangeAtPace(file, left[i].fileOffset, left[i].fileBytes, pace, failure)) break;
  free(left);
}

// Rewrites what the file's items (now) still reference of the extents it had
// before: the ranges of those items alone, so that no extent written since is
// rewritten again, and perhaps cut short and left referenced in part. A
// rewrite uncompressed asks items that follow each other in the file as one
// range, which btrfs writes in extents of up to 128 MiB. A file without
// extent items (its data inline, or none) is rewritten whole.
static void RewriteWhatIsLeft(WorkingFile* file, const ExtentList* now, const ExtentList* before,
                              RewritePace* pace, int* failure) {
  if (before->count == 0) {
    RewriteRange(file->fd, 0, UINT64_MAX, MethodOf(file, pace->way), failure);
    return;
  }
  if (pace->way == kCompressed) {
    CompressItemsFromTheEnd(file, now, before, pace, failure);
    return;
  }
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  for (size_t i = 0; i < now->count; i++) {
    const DiskExtent* extent = &now->extents[i];
    if (!IsExtentListed(before, extent)) continue;
    if (rangeEnd > rangeStart && extent->fileOffset == rangeEnd) {
      rangeEnd += extent->fileBytes;
      continue;
    }
    if (rangeEnd > rangeStart &&
        !RewriteRangeAtPace(file, rangeStart, rangeEnd - rangeStart, pace, failure))
      return;
    rangeStart = extent->fileOffset;
    rangeEnd = extent->fileOffset + extent->fileBytes;
  }
  if (rangeEnd > rangeStart)
    RewriteRangeAtPace(file, rangeStart, rangeEnd - rangeStart, pace, failure);
}

// The file bytes that the items of a list cover.
static uint64_t BytesOfItems(const ExtentList* list) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < list->count; i++) bytes += list->extents[i].fileBytes;
  return bytes;
}

// The rewrite loop, with before the extents that the file had when it began.
static int RewriteAwayFrom(WorkingFile* file, const ItemsBefore* itemsBefore, SwitchWay way,
                           RoomWatch roomWatch, const WorkingFile* watched) {
  const ExtentList* before = &itemsBefore->extents;
  uint64_t piece = watched != nullptr          ? kPieceOfCopy
                   : roomWatch == kRoomWatched ? RewritePieceFor(file)
                                               : kPieceBack;
  RewritePace pace = {way, piece, roomWatch, watched, 0, 0, 0, 0, BytesOfItems(before)};
  uint64_t bytesLeft = UINT64_MAX;
  int attemptsWithoutProgress = 0;
  // The first attempt rewrites every item of before, which are the file's
  // items as the rewrite begins; later ones what the last measure found left.
  const ExtentList* now = before;
  for (;;) {
    int failure = 0;
    pace.sinceLook = 0;
    RewriteWhatIsLeft(file, now, before, &pace, &failure);
    if (pace.stopped) return 0;
    now = &file->extents;
    if (!MeasureRewrite(file, itemsBefore)) return 0;
    ExtentsLeft left;
    FindExtentsLeft(before, &file->extents, &left);
    CountAttemptMeasured(&pace, left.fileBytes);
    // Data kept inline in the metadata is rewritten whole or not at all, and
    // has no extent to follow: the kernel's answer and the summary tell.
    int inlineLeft = before->count == 0 && failure != 0;
    if (left.fileBytes == 0 && !inlineLeft && (way == kCompressed || !IsStoredCompressed(file)))
      return 1;
    // Another writer took the room: back while there is some.
    if (roomWatch == kRoomWatched && IsOutOfRoom(failure)) return 0;

    if (left.fileBytes < bytesLeft) {
      bytesLeft = left.fileBytes;
      attemptsWithoutProgress = 0;
    } else if (failure != EAGAIN && failure != EINTR &&
               ++attemptsWithoutProgress >= kAttemptsWithoutProgress) {
      RecordError(failure != 0 ? failure : ENOSPC);
      return 0;
    }
    // Extents that other rewrites gave up are free only once committed.
    if (IsOutOfRoom(failure)) CommitVolume(file->fd);
  }
}

// Takes the items that the file has now as those of before a rewrite,
// whose extents the caller releases. 0 when they can't be read.
static int TakeItemsBefore(WorkingFile* file, ItemsBefore* before) {
  if (!ReadSummaryOf(file)) return 0;
  before->extents = file->extents;
  before->inlineGeneration = file->summary.inlineGeneration;
  file->extents = ExtentList{nullptr, 0, 0};
  file->summaryUpToDate = 0;
  return 1;
}

int RewriteWholly(WorkingFile* file, SwitchWay way) {
  ItemsBefore before;
  if (!TakeItemsBefore(file, &before)) return 0;
  int rewritten = RewriteAwayFrom(file, &before, way, kRoomUnwatched, nullptr);
  ReleaseExtentList(&before.extents);
  return rewritten;
}

int RewriteCopy(WorkingFile* file, SwitchWay way) {
  ItemsBefore before;
  if (!TakeItemsBefore(file->copy, &before)) return 0;
  int rewritten = RewriteAwayFrom(file->copy, &before, way, kRoomWatched, file);
  ReleaseExtentList(&before.extents);
  return rewritten;
}

// Whether a rewrite that failed left the file as it was: no item of it
// points into an extent that it did not have before.
static int IsUntouched(WorkingFile* file, const ItemsBefore* before) {
  if (!MeasureRewrite(file, before)) return 0;
  ExtentsLeft left;
  FindExtentsLeft(&before->extents, &file->extents, &left);
  return left.newExtents == 0 && before->extents.count > 0;
}

int SwitchWholly(WorkingFile* file, SwitchWay way) {
  ItemsBefore before;
  if (!TakeItemsBefore(file, &before)) return 0;
  int switched = RewriteAwayFrom(file, &before, way, kRoomWatched, nullptr);
  DWORD error = GetLastError();
  int untouched = !switched && IsUntouched(file, &before);
  ReleaseExtentList(&before.extents);
  if (switched) return 1;
  // Back to how it was stored, the extents that the switch replaced given
  // back first; where even that finds no room, on to the way asked, so that
  // the file ends stored wholly one way.
  if (!untouched) CommitVolume(file->fd);
  SwitchWay wayBack = way == kCompressed ? kUncompressed : kCompressed;
  if (!untouched && !RewriteWholly(file, wayBack) && RewriteWholly(file, way)) return 1;
  RestoreError(error);
  return 0;
}
