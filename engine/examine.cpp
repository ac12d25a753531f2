// The file phase of the walk: every file of one directory that matches the
// name pattern is measured and its compression kept, undone or removed.
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"
#include "memory/memory.h"

#include <cstdio>
#include <cstring>

// Full name of the file being handed on. One buffer serves every level of
// the walk: a directory's files are examined only after all of its
// subdirectories are done, and a file handed on to a worker takes a copy.
static char currentFileName[MAX_PATH];

static double CombineHalves(DWORD high, DWORD low) { return high * 4294967296.0 + low; }

// A low half of all ones is a valid size unless the call also left an error.
static int HasSizeQueryFailed(DWORD low) { return low == INVALID_FILE_SIZE && GetLastError() != 0; }

static int QueryFileSize(const char* fileName, double* size) {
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

// Whether a run tried the file, unchanged since, and switched it back at a
// size on disk that still misses the threshold: tried again, it would be
// rewritten, measured and switched back once more, and end as it is now.
static int IsKnownMisfit(const FileStamp* stamp, double size) {
  double rememberedSize = 0;
  double compressedSize = 0;
  if (!RecallFile(stamp, &rememberedSize, &compressedSize)) return 0;
  return rememberedSize == size && compressedSize > runSettings.thresholdFraction * size;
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
  FileStamp stamp;
  int stamped = QueryFileStamp(fileName, &stamp);
  if (stamped && IsKnownMisfit(&stamp, size)) return;
  uint64_t mark = MarkMemory();
  if (!SetFileCompression(fileName, 1)) return;

  double compressedSize = 0;
  if (!QuerySizeOnDisk(fileName, &compressedSize)) {
    SetFileCompression(fileName, 0);
    return;
  }
  if (compressedSize > runSettings.thresholdFraction * size) {
    if (SetFileCompression(fileName, 0) && stamped)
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

  if (sizeOnDisk > runSettings.thresholdFraction * size) {
    if (!SetFileCompression(fileName, 0)) return;
    outcome->change = kFileDecompressed;
    outcome->size = size;
    outcome->sizeOnDisk = sizeOnDisk;
  } else if (runSettings.minimumSize > size) {
    // Too small to be worth compressing: switched off without a report.
    SetFileCompression(fileName, 0);
  }
}

static void DecideFile(const char* fileName, FileOutcome* outcome) {
  double size = 0;
  double sizeOnDisk = 0;
  if (!QueryFileSize(fileName, &size)) return;
  if (!QuerySizeOnDisk(fileName, &sizeOnDisk)) return;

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
  DecideFile(fileName, outcome);
  if (ReleaseFile(fileName)) return;
  // A compression whose later writes would not be compressed is a failed
  // switch: it is switched back, and the file is booked as it ends.
  if (outcome->change == kFileCompressed && SetFileCompression(fileName, 0))
    outcome->change = kFileUnchanged;
  ReleaseFile(fileName);
}

void BookFileOutcome(const char* fileName, const FileOutcome* outcome) {
  // S is subtracted first, then N added, or D subtracted first, then S added.
  if (outcome->change == kFileCompressed) {
    runTotals.filesCompressed++;
    runTotals.usedSpaceChange = runTotals.usedSpaceChange - outcome->size + outcome->sizeOnDisk;
    if (!runSettings.quiet) PrintFileLine(fileName, "compressed");
  } else if (outcome->change == kFileDecompressed) {
    runTotals.filesDecompressed++;
    runTotals.usedSpaceChange = runTotals.usedSpaceChange - outcome->sizeOnDisk + outcome->size;
    if (!runSettings.quiet) PrintFileLine(fileName, "decompressed");
  }
}

void ConsiderFile(const char* fileName) {
  FileOutcome outcome;
  WorkOnFile(fileName, &outcome);
  BookFileOutcome(fileName, &outcome);
}

void ReportOutOfMemory(void) {
  // A file handed on before is reported before, as one file at a time would be.
  BookFilesInFlight();
  printf("Out of memory!\n");
}

static void ExamineMatchingFiles(const char* fileSpec, size_t patternStart,
                                 WIN32_FIND_DATAA* findData) {
  // No full name fits behind a prefix that fills the buffer by itself, even
  // where the platform's search takes such a file specification.
  if (patternStart >= sizeof currentFileName) return;
  // Interrupted during the subdirectory phase: nothing more is listed.
  if (InterruptSignal() != 0) return;
  HANDLE search = FindFirstFileA(fileSpec, findData);
  if (search == INVALID_HANDLE_VALUE) return;

  // The prefix is the same for every file of this directory.
  memcpy(currentFileName, fileSpec, patternStart);
  do {
    // Interrupted: no other file is handed on; those in flight are finished
    // and booked before the outermost call returns.
    if (InterruptSignal() != 0) break;
    if (findData->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (runSettings.exclusionList && IsExcludedExtension(findData->cFileName)) continue;

    // A full name too long for the buffer is passed over.
    size_t nameLength = strlen(findData->cFileName);
    if (patternStart + nameLength >= sizeof currentFileName) continue;
    memcpy(currentFileName + patternStart, findData->cFileName, nameLength + 1);
    HandFileOn(currentFileName, findData);
  } while (FindNextFileA(search, findData));
  FindClose(search);
}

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
  // books every file still in flight; the calls below it only hand files on.
  static int depth = 0;
  if (depth == 0) {
    OpenMemory();
    StartFileWork(ChooseWorkerCount(fileSpec));
  }
  depth++;
  int result = ExamineDirectory(fileSpec);
  depth--;
  if (depth == 0) {
    FinishFileWork();
    CloseMemory();
  }
  return result;
}
