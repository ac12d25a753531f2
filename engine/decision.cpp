// The decision for one file: it is measured, and its compression is kept,
// undone or removed by its size and its size on disk.
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"
#include "history/run_history.h"

#include <cstring>

static double CombineHalves(DWORD high, DWORD low) { return high * 4294967296.0 + low; }

// What the last error of a call that failed says of why, for the counts of
// the files that could not be switched. A file gone meanwhile, and one that
// its kind keeps from being switched (the layer's "not supported"), are not
// failures; nor is anything left undone once an interrupt stops the run.
static FailureKind KindOfFailure(DWORD code) {
  if (InterruptSignal() != 0) return kNoFailure;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_SUPPORTED:
      return kNoFailure;
    case ERROR_SHARING_VIOLATION:
      return kFailedInUse;
    case ERROR_DISK_FULL:
      return kFailedForRoom;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return kFailedNotPermitted;
    default:
      return kFailedOtherwise;
  }
}

// A file passed over for its data's sharing is told as such whether or not
// an interrupt came: nothing was left undone on it.
static void NoteFailure(FileOutcome* outcome) {
  DWORD code = GetLastError();
  if (code == ERROR_BLOCK_SHARED)
    outcome->passOver = kPassedOverForSharedData;
  else
    outcome->failure = KindOfFailure(code);
}

// A low half of all ones is a valid size unless the call also left an error.
static int HasSizeQueryFailed(DWORD low) { return low == INVALID_FILE_SIZE && GetLastError() != 0; }

static int QueryFileSize(const char* fileName, double* size) {
  // Read access is all that GetFileSize needs, and sharing for reading only
  // lets no writer in while the file is open. OPEN_EXISTING creates nothing;
  // the attribute flags count only when a file is created, so with it they
  // change nothing, and every implementation of the layer, the test volume
  // included, takes the open by exactly these arguments.
  HANDLE file = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  // No handle is held into the decision: the switch opens the file afresh.
  CloseHandle(file);
  if (HasSizeQueryFailed(low)) return 0;
  *size = CombineHalves(high, low);
  return 1;
}

static int QuerySizeOnDisk(const char* fileName, double* size) {
  DWORD high = 0;
  DWORD low = GetCompressedFileSizeA(fileName, &high);
  if (HasSizeQueryFailed(low)) return 0;
  *size = CombineHalves(high, low);
  return 1;
}

// Whether a size on disk misses the threshold for a file of that size: the
// one comparison of the decision, in the order of its operands.
static int MissesThreshold(double sizeOnDisk, double size) {
  return sizeOnDisk > runSettings.thresholdFraction * size;
}

// Whether a run tried the file, unchanged since, and switched it back at a
// size on disk that still misses the threshold: tried again, it would be
// rewritten, measured and switched back once more, and end as it is now.
static int IsKnownNotToPay(const FileStamp* stamp, double size) {
  double rememberedSize = 0;
  double compressedSize = 0;
  if (!RecallFile(stamp, &rememberedSize, &compressedSize)) return 0;
  return rememberedSize == size && MissesThreshold(compressedSize, size);
}

// Remembers a file switched back, unless it changed while it was worked on.
static void RememberSwitchedBack(const char* fileName, const FileStamp* before, double size,
                                 double compressedSize, uint64_t mark) {
  FileStamp after;
  if (!QueryFileStamp(fileName, &after) || memcmp(&after, before, sizeof after) != 0) return;
  RememberFile(before, size, compressedSize, mark);
}

// The file is stored uncompressed: compress it and keep the compression only
// where it pays.
static void TryCompression(const char* fileName, double size, FileOutcome* outcome) {
  if (runSettings.minimumSize > size) return;
  // Compressed, the file would miss the threshold whatever its data: it would
  // be rewritten twice and end as it is.
  double least = 0;
  if (QueryLeastCompressedSize(fileName, size, &least) && MissesThreshold(least, size)) return;
  FileStamp stamp;
  int stamped = QueryFileStamp(fileName, &stamp);
  if (stamped && IsKnownNotToPay(&stamp, size)) return;
  uint64_t mark = MarkRunHistory();
  if (!SetFileCompression(fileName, 1)) {
    NoteFailure(outcome);
    return;
  }

  double compressedSize = 0;
  if (!QuerySizeOnDisk(fileName, &compressedSize)) {
    NoteFailure(outcome);
    UndoTrialCompression(fileName);
    return;
  }
  if (MissesThreshold(compressedSize, size)) {
    if (UndoTrialCompression(fileName) && stamped)
      RememberSwitchedBack(fileName, &stamp, size, compressedSize, mark);
    return;
  }
  outcome->change = kFileCompressed;
  outcome->size = size;
  outcome->sizeOnDisk = compressedSize;
}

// The file is stored compressed but may not deserve it.
static void ReviewCompression(const char* fileName, double size, double sizeOnDisk,
                              FileOutcome* outcome) {
  if (!runSettings.decompressMisfits) return;

  if (MissesThreshold(sizeOnDisk, size)) {
    if (!SetFileCompression(fileName, 0)) {
      NoteFailure(outcome);
      return;
    }
    outcome->change = kFileDecompressed;
    outcome->size = size;
    outcome->sizeOnDisk = sizeOnDisk;
  } else if (runSettings.minimumSize > size) {
    // Too small to be worth compressing: switched off without a report.
    if (!SetFileCompression(fileName, 0)) NoteFailure(outcome);
  }
}

// A switch that an earlier run began and a kill or a power cut stopped
// part way, finished as the file was opened: the earlier run's decision
// stands, and it is reported as this run's, with the room it changed.
static int ReportFinishedSwitch(const char* fileName, FileOutcome* outcome) {
  int compressed = 0;
  double roomBefore = 0;
  double roomAfter = 0;
  if (!QueryFinishedSwitch(fileName, &compressed, &roomBefore, &roomAfter)) return 0;
  // The report counts what a compression takes away from size and what a
  // decompression adds to sizeOnDisk.
  outcome->change = compressed ? kFileCompressed : kFileDecompressed;
  outcome->size = compressed ? roomBefore : roomAfter;
  outcome->sizeOnDisk = compressed ? roomAfter : roomBefore;
  return 1;
}

static void DecideFile(const char* fileName, FileOutcome* outcome) {
  double size = 0;
  double sizeOnDisk = 0;
  if (!QueryFileSize(fileName, &size) || !QuerySizeOnDisk(fileName, &sizeOnDisk)) {
    NoteFailure(outcome);
    return;
  }
  outcome->examinedSize = size;
  if (ReportFinishedSwitch(fileName, outcome)) return;

  // The sizes alone tell how the file is stored: equal means uncompressed.
  if (sizeOnDisk == size)
    TryCompression(fileName, size, outcome);
  else
    ReviewCompression(fileName, size, sizeOnDisk, outcome);
}

void WorkOnFile(const char* fileName, FileOutcome* outcome) {
  outcome->change = kFileUnchanged;
  outcome->size = 0;
  outcome->sizeOnDisk = 0;
  outcome->examinedSize = 0;
  outcome->failure = kNoFailure;
  outcome->passOver = kNotPassedOver;
  DecideFile(fileName, outcome);
  if (MakeSwitchLastAndRelease(fileName)) return;
  // A compression that could not be made to last is a failed switch: it is
  // switched back, and the file is reported as it ends.
  if (outcome->change == kFileCompressed) NoteFailure(outcome);
  if (outcome->change == kFileCompressed && UndoTrialCompression(fileName))
    outcome->change = kFileUnchanged;
  MakeSwitchLastAndRelease(fileName);
}

void ConsiderFile(const char* fileName) {
  FileOutcome outcome;
  WorkOnFile(fileName, &outcome);
  // The file's line may wait on standard output for as long as its reader
  // takes.
  if (outcome.change != kFileUnchanged && !runSettings.quiet) ReleaseKeptBetweenFiles();
  ReportFileOutcome(fileName, &outcome);
}
