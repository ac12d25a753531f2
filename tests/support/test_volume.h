// An in-memory volume behind every platform operation of fs/filesystem.h.
//
// A test states drives, directories and files, runs the program's code over
// them, and then reads back what the code asked: which files it opened and
// switched, which searches it made, which heap blocks it still holds. Calls
// outside the contracts of the operations (a wrong open mode, an unknown or
// closed handle, a size asked while a handle on the file is open, a call on
// another name while a file is in work on the same thread) are noted in
// testVolume.misuse instead of being answered; UnreleasedFiles tells which
// files began and were never released.
//
// The operations on files may be called from several threads at once: one
// lock guards the volume, and each thread has a last error of its own. A
// file is in work from the first call made with its name until MakeSwitchLastAndRelease;
// the volume notes how many were in work at once, and can hold a file back
// until others are done, so that files finish out of walk order.
//
// Paths are compared as Windows compares them: '/' and '\' alike, ASCII
// letters without regard to case. Name patterns know '*' and '?', and "*.*"
// matches every name.
#pragma once

#include "fs/filesystem.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// The one platform call that fails for an entry; its other calls succeed.
enum FailingCall {
  kFailsNothing,
  kFailsAttributes,            // GetFileAttributesA, as for a file deleted after it was found
  kFailsOpen,                  // CreateFileA, as while another process writes to the file
  kFailsFileSize,              // GetFileSize
  kFailsSizeOnDisk,            // every GetCompressedFileSizeA
  kFailsCompressedSizeOnDisk,  // GetCompressedFileSizeA while the file is stored compressed
  kFailsCompress,              // FSCTL_SET_COMPRESSION with COMPRESSION_FORMAT_DEFAULT
  kFailsDecompress,            // FSCTL_SET_COMPRESSION with COMPRESSION_FORMAT_NONE
  kFailsListing,               // FindFirstFileA inside this directory
  // MakeSwitchLastAndRelease while the file is stored compressed by a switch of this
  // run, as when its later writes can't be made compressed
  kFailsLastingCompression,
  // FSCTL_SET_COMPRESSION either way, with ERROR_BLOCK_SHARED: the file's
  // data is shared with a snapshot or another file
  kFailsSharedData,
};

// A file or a directory (FILE_ATTRIBUTE_DIRECTORY) of the volume.
struct VolumeEntry {
  std::string name;                           // full name, as the program builds it
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;  // FILE_ATTRIBUTE_COMPRESSED: stored compressed
  uint64_t size = 0;
  uint64_t sizeOnDisk = 0;            // what GetCompressedFileSizeA reports now
  uint64_t compressedSizeOnDisk = 0;  // what it reports once the file system has compressed it
  uint64_t leastCompressedSize = 0;   // what QueryLeastCompressedSize answers; 0: no floor known
  // Nonzero: the file's open finished a switch that an earlier run began and
  // a cut stopped, and this is what the file took on disk before; the file is
  // then stored as its attributes and sizeOnDisk say.
  uint64_t roomBeforeFinishedSwitch = 0;
  FailingCall failingCall = kFailsNothing;
  // The compression control is refused with ERROR_ACCESS_DENIED on a handle
  // opened for reading only, as a file system may hold it to the write access
  // that the control code asks for.
  bool controlNeedsWriteAccess = false;
  // "on" or "off" for every switch asked of the file system, in order, also
  // the failed ones.
  std::vector<std::string> switches;
  // Another name of that file (AddHardLink): the file's state lives there,
  // and only the calls below are this name's own.
  VolumeEntry* sameFileAs = nullptr;
  // QueryFileIdentity can't tell which file this is.
  bool identityUnknown = false;
  // QueryFileStamp: the file's stamp moves with every change counted here
  // (a write, a new time stamp), and with the size; it can't be told at all
  // with stampUnknown. A new file made under an old name has another
  // generation and so another identity.
  uint64_t changes = 0;
  uint64_t generation = 0;
  bool stampUnknown = false;
  // The work on the file begins only once this many files have been
  // released (MakeSwitchLastAndRelease) since the reset, with waitsForSignal once a
  // signal has come, and only once the width of standard error has been
  // asked waitsForWidthQueries times (before as many redraws of the status line).
  int waitsForReleases = 0;
  bool waitsForSignal = false;
  int waitsForWidthQueries = 0;
  int signalAsItGoesOn = 0;  // a signal that arrives as its work begins or, if held back, goes on

  // What was asked under this name, in order: each platform call by its name
  // ("CreateFileA", "DeviceIoControl on", "MakeSwitchLastAndRelease"...).
  std::vector<std::string> calls;
  bool inWork = false;
  int mostFilesInWorkWithIt = 0;  // itself too
  int filesStartedWhenLetGo = 0;  // for a file held back: files begun by then, itself too
  int namesInWork = 0;            // of the file: how many of its names are in work now
  int mostNamesInWork = 0;        // and at most
};

// A file as the run history holds it.
struct RememberedFile {
  std::string stamp;
  double size;
  double compressedSize;
};

struct TestVolume {
  // The state of the volume.
  std::map<std::string, DWORD> driveFlags;  // root ("C:\\") -> file-system flags
  std::string currentDirectory = "C:\\";
  std::deque<VolumeEntry> entries;  // listing order within each directory
  // The longest file specification that FindFirstFileA takes; Windows refuses
  // anything longer than its path limit, another platform may take more.
  size_t longestSearch = MAX_PATH - 1;

  // What was asked of it.
  std::vector<std::string> volumeRoots;        // every root given to GetVolumeInformationA
  std::vector<std::string> opened;             // every name given to CreateFileA
  std::vector<std::string> openedForWriting;   // those opened with GENERIC_WRITE as well
  std::vector<std::string> searches;           // every file specification given to FindFirstFileA
  std::vector<std::string> released;           // every name given to MakeSwitchLastAndRelease
  std::vector<std::string> identitiesAsked;    // every name given to QueryFileIdentity
  std::vector<std::string> seekingDisksAsked;  // every path given to VolumeHasSeekingDisk
  std::vector<std::string> misuse;
  std::map<uintptr_t, VolumeEntry*> openFiles;
  std::map<uintptr_t, DWORD> openAccess;  // handle -> the access it was opened with
  std::map<uintptr_t, std::vector<VolumeEntry>> openSearches;  // entries still to deliver

  // The work on files.
  // What CountUsableProcessors answers: the walk's number of workers up to
  // kMostWorkers, as long as no disk seeks.
  int workerCount = 1;
  bool diskSeeks = false;             // what VolumeHasSeekingDisk answers
  int threadsAllowed = kMostWorkers;  // how many threads StartWorkerThread makes; it refuses more
  int threadsStarted = 0;
  int filesStarted = 0;
  int filesInWork = 0;
  int mostFilesInWork = 0;

  // The run history (history/run_history.h, tests/support/test_run_history.cpp),
  // kept across runs until the reset: what RememberFile noted, by identity.
  std::map<std::string, RememberedFile> runHistory;
  bool runHistoryFails = false;  // OpenRunHistory finds no history to use
  bool runHistoryOpen = false;
  int runHistoryOpens = 0;
  uint64_t runsBegun = 1;         // what MarkRunHistory answers
  bool anotherRunBegins = false;  // ... and raises, as if another run began

  // The heap.
  std::map<void*, size_t> heapBlocks;  // outstanding block -> its size
  int reservations = 0;                // ReserveMemory and GrowMemory calls so far
  int failingReservation = 0;          // the number of the first one that fails, 0 for none
  bool failEveryReservationAfter = false;
  uintptr_t nextHandle = 0x1000;

  // Standard output and interrupts.
  bool standardErrorIsTerminal = false;  // what IsStandardErrorTerminal answers
  int standardErrorWidth = 80;           // what QueryStandardErrorWidth answers
  int widthQueries = 0;                  // QueryStandardErrorWidth calls so far
  // What CountBytesRewritten answers: the size of every file whose switch
  // succeeded, added as the switch is made.
  double bytesRewritten = 0;
  bool outputPrepared = false;         // PrepareStandardOutput was called
  bool watchingForInterrupts = false;  // WatchForInterrupts was called
  int interruptSignal = 0;             // what InterruptSignal reports
  int arrivingSignal = 0;              // a signal still to arrive, 0 for none
  int arrivesAtFile = 0;               // ... during the first open of this file, counted from 1
};

extern TestVolume testVolume;

// An empty volume: drive C: with per-file compression, current directory
// C:\, and a stale nonzero last error, as some earlier failed call leaves it.
void ResetTestVolume();

void AddDrive(const std::string& root, DWORD fileSystemFlags);

// A file stored uncompressed (size on disk equal to its size) that the file
// system would compress to compressedSizeOnDisk.
VolumeEntry& AddFile(const std::string& name, uint64_t size, uint64_t compressedSizeOnDisk);

// A file stored compressed, taking sizeOnDisk now.
VolumeEntry& AddCompressedFile(const std::string& name, uint64_t size, uint64_t sizeOnDisk);

// A second name of a file of the volume: two names, one file.
VolumeEntry& AddHardLink(const std::string& name, VolumeEntry& file);

// A directory; its listing starts with "." and "..".
VolumeEntry& AddDirectory(const std::string& name, DWORD attributes = FILE_ATTRIBUTE_DIRECTORY);

// The attributes of the three kinds of entry of a tree, to which others
// (FILE_ATTRIBUTE_HIDDEN...) may be added.
const DWORD kDirectory = FILE_ATTRIBUTE_DIRECTORY;
const DWORD kFile = FILE_ATTRIBUTE_ARCHIVE;  // stored uncompressed
const DWORD kCompressedFile = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED;

// An entry of a tree stated as data: {"C:\\d\\a.txt", kFile, 1000, 100}.
// The names of the files whose work began and that were never released.
std::vector<std::string> UnreleasedFiles();

struct TreeEntry {
  std::string name;
  DWORD attributes = kFile;
  uint64_t size = 0;
  // What the file takes on disk while stored compressed: now for a file
  // stored compressed, once compressed for one stored uncompressed.
  uint64_t compressedSizeOnDisk = 0;
  FailingCall failingCall = kFailsNothing;
};

// The entries, in this order (the listing order within each directory).
void AddTree(const std::vector<TreeEntry>& tree);

// The entry of that name, or a null pointer. For a second name of a file it
// is the entry that holds the file.
VolumeEntry* FindEntry(const std::string& name);

// The entry of that very name, also when it is a second name of a file.
VolumeEntry* FindName(const std::string& name);

// The n-th reservation (counted from 1 since the reset) fails, and with
// fromThereOn every one after it too.
void FailReservation(int n, bool fromThereOn);

// signalNumber arrives while the n-th file (counted as FilesOpened counts
// them) is opened for the first time, the first step of its examination. It
// is noted as misuse when the program was not watching for it then: the
// process would have ended by it.
void SendSignalAtFile(int signalNumber, int n);

// The names given to CreateFileA, each once, in the order of their first open.
std::vector<std::string> FilesOpened();

// The switches asked of the named file, joined by spaces ("on off").
std::string SwitchesOf(const std::string& name);

// The calls made under that name, joined by spaces.
std::string CallsOf(const std::string& name);
