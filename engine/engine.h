// The walk over the files that a file specification covers, and the
// compression decision for each of them. A file goes through four stages:
// the walk finds it, hands it to a worker, the worker works on it (measures
// it and keeps, undoes or removes its compression), and the walk's thread
// reports it (counts it in runTotals and prints its line), in walk order.
#pragma once

#include "fs/filesystem.h"

// Examines the files of one directory (and, with -s, of every directory below
// it) that match the name pattern of fileSpec. fileSpec must have room for its
// directory prefix followed by kEveryNamePattern; it reads the same on
// return. Returns 0 when the walk finished and 1 when memory ran out; the
// outermost call has reported every file by then.
int ExamineFiles(char* fileSpec);

// The subdirectory phase of ExamineFiles: examines every subdirectory of the
// directory whose name pattern begins at patternStart, depth first. Returns
// what the deepest failing examination returned, or 0.
int ExamineSubdirectories(char* fileSpec, size_t patternStart, char separator,
                          WIN32_FIND_DATAA* findData);

// The file phase of ExamineFiles: hands every file of the directory that
// matches the name pattern beginning at patternStart, and is not excluded,
// to a worker.
void ExamineMatchingFiles(const char* fileSpec, size_t patternStart, WIN32_FIND_DATAA* findData);

// Why the work on a file could not switch it as the decision asked, where
// that was not by the file's design (data that never compresses, extents
// shared, a file gone meanwhile): from the platform's last error.
enum FailureKind {
  kNoFailure,
  kFailedInUse,         // another process holds it
  kFailedForRoom,       // the volume or a quota is full
  kFailedNotPermitted,  // access denied, or a read-only volume
  kFailedOtherwise,     // refused by the file system
  kFailureKinds
};

// Why the work on a file passed it over, where that is the user's to
// change and so counted for the user: a file whose data is shared with a
// snapshot or another file (the platform's ERROR_BLOCK_SHARED) would take
// more room switched, as long as it is shared.
enum PassOverReason { kNotPassedOver, kPassedOverForSharedData, kPassOverReasons };

// What the work on one file changed, for its report: the file's size, and
// its size on disk, once compressed or before it was decompressed; the size
// examined (0 where the file could not be measured), and what kept a switch
// from being made: a failure, or a reason to pass the file over.
enum FileChange { kFileUnchanged, kFileCompressed, kFileDecompressed };
struct FileOutcome {
  FileChange change;
  double size;
  double sizeOnDisk;
  double examinedSize;
  FailureKind failure;
  PassOverReason passOver;
};

// Measures one file, keeps, undoes or removes its compression, and releases
// it. Reads the settings and writes nothing else process-wide, so several
// threads may run it at once, each for a file of its own.
void WorkOnFile(const char* fileName, FileOutcome* outcome);

// Counts the outcome of one file in runTotals and prints the file's line.
// Called by the walk's thread alone, for the files in walk order.
void ReportFileOutcome(const char* fileName, const FileOutcome* outcome);

// Works on one file and reports it: WorkOnFile and ReportFileOutcome one
// after the other, on the calling thread.
void ConsiderFile(const char* fileName);

// Prints "name outcome.\n" for one file, the name with every byte below 0x20
// and the byte 0x7F written as a backslash and three octal digits.
void PrintFileLine(const char* fileName, const char* outcome);

// How many files the walk may work on at once on the volume of the full
// path, from 1 to kMostWorkers: one for each processor that this process may
// run on, and fewer where the volume lies on a disk that seeks. Asked once,
// before the walk begins; the same rule on every platform, over the facts
// CountUsableProcessors and VolumeHasSeekingDisk.
int ChooseWorkerCount(const char* fullPath);

// A number of workers brought within 1 to kMostWorkers.
int ClampWorkerCount(int count);

// Sets the run's file work up with that many workers (1: the walk's thread
// works on every file itself as it comes), and ends it once every file
// handed to a worker is reported.
void StartFileWork(int workerCount);
void FinishFileWork(void);

// The walk's one way to have a file, found by the search in findData, worked
// on: with one worker the walk's thread works on it and reports it at once;
// otherwise it goes to a worker as soon as the limit of files in flight
// allows, and once no file that may be the same (another name of it) is in
// work. Outcomes that are done are reported on the way, in walk order. Once
// an interrupt has come, a worker leaves the files it had not begun alone.
void HandFileToWorker(const char* fileName, const WIN32_FIND_DATAA* findData);

// Waits for every file handed to a worker and reports them, in walk order.
void ReportFilesInFlight(void);

// Prints "Out of memory!" after the lines of every file handed over before.
void ReportOutOfMemory(void);

// The status of a run so far (progress.cpp): where standard error is a
// terminal and the run is not quiet, one line there in the terminal's width,
// redrawn a few times a second and erased before every line of standard
// output; and, wherever standard error goes, one status line for each
// request the platform passes on (SIGUSR1). StartProgress and StopProgress frame the walk; the
// line is gone when StopProgress returns.
void StartProgress(void);
void StopProgress(void);

// Counts one reported file in the status figures; on the walk's thread.
void CountInProgress(const FileOutcome* outcome);

// Frame every write of a line to standard output while the status line may
// be on the terminal: it is erased first, and drawn again later.
void BeginOutputLine(void);
void EndOutputLine(void);

// The figures of a status line, and the seconds since the run began.
struct StatusFigures {
  long long filesExamined;
  double bytesExamined;
  double bytesRewritten;  // CountBytesRewritten
  int filesCompressed;
  int filesDecompressed;
  double bytesFreed;
  int filesNotSwitched;  // for a failure
  int filesPassedOver;   // for a reason to pass them over
  double seconds;
};

// Writes the status line of the figures into line (room bytes, terminator
// included), in at most columns characters where columns is above 0: the
// least telling figures are left out until it fits, and only a line that
// does not fit even so is cut. No figure ever reads -0.0.
void WriteStatusLine(const StatusFigures* figures, int columns, char* line, size_t room);

// After the summary: one line on standard error with the files that could
// not be switched, by reason, where there were any.
void PrintFailureCounts(void);

// After that: one line on standard error with the files passed over for a
// reason that the user may want to act on, by reason, where there were any.
void PrintPassedOverCounts(void);

// Nonzero when the extension of a found name is one of the -x list's.
int IsExcludedExtension(const char* fileName);

// Lower-cases the ASCII letters A to Z of a text in place; other bytes stay.
void LowerAsciiLetters(char* text);
