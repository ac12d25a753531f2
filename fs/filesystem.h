// The program's whole contact with the file system and the heap.
//
// Every operation here that reports success returns nonzero for success and
// zero for failure, as the platform has it. Each program links exactly one
// implementation of the platform operations: kernel32 itself on Windows, the
// btrfs layer on Linux, or the in-memory test volume of the tests.
//
// The operations on single files (the size queries, GetFileAttributesA,
// SetFileCompression, MakeSwitchLastAndRelease) may be called from several
// threads at once, each thread working on a file of its own. The searches,
// the heap and everything asked before the walk are used by the walk's
// thread alone.
//
// One file's calls, in order (engine/decision.cpp makes them; a layer may
// rely on this order, and the btrfs layer does: fs/linux/layer.h draws what
// each call does there):
//
//   on the walk's thread, as the search delivers the file:
//     1. NoteFileInWalkOrder; with several workers QueryFileIdentity too.
//   then on one thread, the walk's or a worker's, for the file alone:
//     2. CreateFileA, GetFileSize, CloseHandle: the file's size.
//     3. GetCompressedFileSizeA: its size on disk; equal to the size for a
//        file stored uncompressed. Then QueryFinishedSwitch: where the open
//        finished a switch that an earlier run began, nothing but step 6
//        follows.
//     4. Stored uncompressed and at least the minimum size:
//        QueryLeastCompressedSize; QueryFileStamp (for the record of earlier
//        runs); SetFileCompression(name, 1), which is GetFileAttributesA,
//        CreateFileA, DeviceIoControl with COMPRESSION_FORMAT_DEFAULT and
//        CloseHandle; GetCompressedFileSizeA, the size once compressed; and
//        where that misses the threshold UndoTrialCompression, then
//        QueryFileStamp again.
//     5. Stored compressed, with -d, where it does not meet the conditions:
//        SetFileCompression(name, 0), which decompresses it.
//     6. MakeSwitchLastAndRelease: a compression kept in step 4 is made to
//        last. Where that fails, UndoTrialCompression undoes it and
//        MakeSwitchLastAndRelease comes once more.
//   then, on that thread, where it is to wait with no file in work (a worker
//   with none queued, or the walk's thread before it writes a line):
//     7. ReleaseKeptBetweenFiles.
//   Any step may fail and end the file's way early, but step 6 always comes
//   once step 2 has (a file noted in step 1 that no thread begins, after an
//   interrupt, has no other step), and no call on another file comes between
//   a file's steps 2 and 6 on that thread. A layer given one all the same
//   gives the file in work up as it was, its switch not made to last (the
//   btrfs layer stops a debug build there, and the test volume notes it as
//   misuse); and the second MakeSwitchLastAndRelease of step 6 releases the
//   file, its switch undone, however the first went.
//
// The program's own operations come first, then the Win32 operations that it
// uses, which on Windows are kernel32's.
#pragma once

#include <cstddef>
#include <cstdint>

// The Win32 types and constants: windows.h's own on Windows, elsewhere
// those that the program uses, declared here.
#if defined(_WIN32) && !defined(ZOPLEX_TEST_VOLUME)

#include <windows.h>

#else

#ifdef _WIN32
#define MAX_PATH 260
#else
#include <climits>
#define MAX_PATH PATH_MAX  // the platform's own path limit, terminator included
#endif

typedef uint32_t DWORD;
typedef int BOOL;
typedef uint16_t USHORT;
typedef void* HANDLE;
typedef void* LPVOID;
typedef DWORD* LPDWORD;
typedef const char* LPCSTR;
typedef char* LPSTR;
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define OPEN_EXISTING 3u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u

#define FS_FILE_COMPRESSION 0x00000010u

#define FSCTL_SET_COMPRESSION 0x0009C040u
#define COMPRESSION_FORMAT_NONE 0
#define COMPRESSION_FORMAT_DEFAULT 1

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_NO_MORE_FILES 18u

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};

#endif

// Not in every platform's headers yet: a file's data is shared with another
// file. The btrfs layer answers it for a switch refused because some extent
// of the file is shared with another file or a snapshot.
#ifndef ERROR_BLOCK_SHARED
#define ERROR_BLOCK_SHARED 514u
#endif

// ---- The program's own operations ----

// Path texts.

// The name pattern that matches every entry of a directory, with or without a
// period in its name. The walk writes it over the name pattern of a file
// specification to list the subdirectories, so every file specification has
// room for it after the directory prefix.
inline constexpr char kEveryNamePattern[] = "*.*";
inline constexpr size_t kEveryNamePatternLength = sizeof kEveryNamePattern - 1;

// Characters that end the directory prefix of a path text ("\\/:" on Windows,
// "/" on Linux).
extern const char kPathSeparators[];

// The separator that joins a subdirectory's name to the name pattern when the
// directory prefix does not end in '/'.
extern const char kPreferredSeparator;

// Writes the full path of an argument into destination (capacity characters,
// terminator included), resolved against the current directory on the text
// alone. Returns destination, or a null pointer with destination unchanged.
char* ResolveFullPath(char* destination, const char* argument, DWORD capacity);

// Heap blocks. GrowMemory leaves the old block valid when it fails.
void* ReserveMemory(size_t size);
void* GrowMemory(void* block, size_t size);
void ReleaseMemory(void* block);

// The volume and one file.

// 1 when the volume that holds the full path can compress single files and
// this process can measure and switch them there; 0 otherwise, also when the
// volume can't be asked.
int VolumeSupportsCompression(const char* fullPath);

// The least that a file of that size could take on disk stored compressed,
// whatever its data: the least that the file system allocates for it. Nonzero
// with *least set where the file system sets such a floor; 0 where it does
// not or that can't be told. Asked on the thread that works on the file,
// after its size queries and before MakeSwitchLastAndRelease.
int QueryLeastCompressedSize(const char* fileName, double size, double* least);

// Stores one file compressed (compress nonzero) or uncompressed. Nonzero when
// the file is stored as asked afterwards, also when it was so already. The
// engine asks it to compress a file to try it, and to decompress one that
// was stored compressed before the run.
int SetFileCompression(const char* fileName, int compress);

// Undoes the compression that SetFileCompression(fileName, 1) made of the
// file in work, before its MakeSwitchLastAndRelease: the file ends stored as
// it was found (on btrfs its very extents, times and property). Nonzero when
// it does; 0 with the last error set.
int UndoTrialCompression(const char* fileName);

// Nonzero when the open of the file found a switch that an earlier run had
// begun on it and that a kill or a power cut stopped part way, and finished
// it: compressed is set to 1 where the file ends compressed, 0 where it ends
// decompressed, roomBefore to what the file took on disk as the cut left it
// and roomAfter to what it takes now. 0 otherwise: always where a switch is
// made in one step. Asked on the thread that works on the file, after its
// size queries.
int QueryFinishedSwitch(const char* fileName, int* compressed, double* roomBefore,
                        double* roomAfter);

// The walk is done with one file: a compression kept is made to last for
// the file's later writes, and whatever the layer still holds for it is
// given up. Called after the last operation on each file that the walk
// measured, on the thread that worked on it. Nonzero when done; 0 with the
// last error set when the compression could not be made to last, and then
// the file is left as it is for the walk to switch it back and release it
// again.
int MakeSwitchLastAndRelease(const char* fileName);

// What tells one file apart from every other file on every volume, and a
// stamp of its stored state, as bytes to compare, zero-padded. The identity
// of a file deleted is never the identity of one made later; the stamp
// changes whenever the file's data, its size or its attributes can have
// changed, and whenever the way the file system compresses can give another
// size on disk (another kernel or compression method on btrfs). A
// compression switched on and back off leaves the stamp as it was on btrfs;
// where a platform moves it, the history never holds the file.
enum { kFileIdentityBytes = 40, kFileStampBytes = 120 };
struct FileStamp {
  unsigned char identity[kFileIdentityBytes];
  unsigned char stamp[kFileStampBytes];
};

// Fills stamp for the file as it is now and returns nonzero; 0 when it can't
// be told. Asked on the thread that works on the file, after its size
// queries and before MakeSwitchLastAndRelease.
int QueryFileStamp(const char* fileName, FileStamp* stamp);

// Several files at once.

// The most files that the walk has in work at once. Eight: more were never
// quicker in the benchmark (bench/results.md, item 7), and the walk and the
// layers keep room of a fixed size for each worker.
enum { kMostWorkers = 8 };

// Files per worker that the walk may have given to the workers and not yet
// reported: a file slow to finish holds up the reports, but not the other
// workers. Four is a choice, not a measurement: past one slow file the other
// workers can take three files each before they wait for it, and the walk,
// woken once half the slots can be reported, wakes about once for every two
// files a worker does. The walk's slots and the btrfs layer's turns for room
// are fixed: kMostWorkers times four.
enum { kFilesInFlightPerWorker = 4 };

// The number of processors that this process may run on (its affinity), at
// least 1. Asked by the engine's worker rule alone (ChooseWorkerCount).
int CountUsableProcessors(void);

// Nonzero when a disk that holds the volume of the full path has to seek,
// so that files worked on at once take turns at moving its heads; 0 when no
// disk of it seeks or that can't be told. On Windows the disk's seek penalty;
// on Linux a disk marked rotational that also reports the rotation rate of
// its platters, since virtual disks carry the mark whatever stores their
// blocks. Asked by the engine's worker rule alone (ChooseWorkerCount).
int VolumeHasSeekingDisk(const char* fullPath);

// Starts a thread that runs work, for the walk's workers: nonzero when it
// was started, 0 when the system would make no other thread (a limit on
// processes or on memory), and then nothing changed. Called by the walk's
// thread alone.
int StartWorkerThread(void (*work)(void));

// Waits until every thread that StartWorkerThread started has returned.
void AwaitWorkerThreads(void);

// Gives up what the layer keeps on the calling thread from one file to the
// next, before the thread may wait for long with no file in work: a worker
// with no file queued, or the walk's thread before it writes a line. (The
// btrfs layer keeps an emptied unnamed copy, and an unnamed file that is
// open keeps its volume from being remounted read-only.)
void ReleaseKeptBetweenFiles(void);

// Sets identity to a number that every name of one file shares, and returns
// nonzero; 0 when it can't be told. Two different files may share a number,
// but two names of one file never have different ones. findData holds the
// entry that the search delivered for the file's name. Asked on the walk's
// thread before the file's work begins, and only when files are worked on
// several at a time.
int QueryFileIdentity(const char* fileName, const WIN32_FIND_DATAA* findData, uint64_t* identity);

// Tells the layer the walk's order and what the search listed for the file:
// called on the walk's thread for each file in the order of the walk, before
// the file's work begins, however many files are worked on at once. findData
// holds the entry that the search delivered for the file's name. Where
// switches compete for room on the volume they get it in this order, so that
// several files at once end as one at a time would; and where the listing
// tells which file a name led to, a file found in its place later (renamed
// over it, say) is passed over as a file that vanished.
void NoteFileInWalkOrder(const char* fileName, const WIN32_FIND_DATAA* findData);

// Standard output and interrupts.

// Called first, before anything is printed: from here on standard output
// writes each line out as soon as it is complete, wherever it goes, and a line
// that cannot be written (a full disk, a closed stream, a pipe with no reader)
// leaves the stream's error indicator set instead of ending the process.
void PrepareStandardOutput(void);

// Called once, after the command line was accepted and before the walk
// starts, while the process has one thread. From then on the first interrupt
// (SIGINT, SIGTERM or SIGHUP on Linux; Ctrl-C, Ctrl-Break and the end of the
// console or the session on Windows) is only recorded for InterruptSignal,
// and never cuts short a file-system call under way on any thread; a second
// one ends the process at once, by that signal, but for a SIGHUP after a
// SIGHUP, which comes from the same hang-up. An interrupt that this process
// was started ignoring stays ignored.
void WatchForInterrupts(void);

// The number of requests for a status line received so far (SIGUSR1 on
// Linux, watched from WatchForInterrupts on like the interrupts and never
// cutting a call short; none on Windows). Safe to call from any thread.
int CountStatusRequests(void);

// Nonzero when requests for a status line are watched for: SIGUSR1 was not
// ignored when the process started, and WatchForInterrupts took it.
int AreStatusRequestsWatched(void);

// Nonzero when standard error is a terminal that takes a status line
// redrawn in place (carriage return and erase to the end of the line).
int IsStandardErrorTerminal(void);

// The width of the terminal on standard error in columns, as it is now; 80
// where that can't be told. Asked before every redraw of the status line, on
// the thread that draws it, so that a terminal resized meanwhile gets a line
// of its new width.
int QueryStandardErrorWidth(void);

// The bytes of file data that the switches of this run have rewritten so
// far, on every thread: it grows while a large file is switched, where the
// walk's own figures move only as each file is done. It never goes down.
// Safe to call from any thread; 0 where a switch is one call that compresses
// the file in place (NTFS).
double CountBytesRewritten(void);

// The number of the first interrupt received (2 SIGINT, 15 SIGTERM, 1 SIGHUP
// and their Windows counterparts), or 0 while there was none. Safe to call
// from any thread.
int InterruptSignal(void);

// ---- The Win32 operations ----
//
// On Windows they are kernel32's own; elsewhere they are declared here. The
// comment on each says what the program relies on from it, on every build.
#if !defined(_WIN32) || defined(ZOPLEX_TEST_VOLUME)

// The volume.

// Asked for the file-system flags alone (every other buffer null, size 0):
// nonzero with them filled when the volume was queried. Used by
// fs/volume_root.cpp; the btrfs layer answers VolumeSupportsCompression itself.
BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemNameBuffer,
                           DWORD fileSystemNameSize);

// One file: its attributes, its handle, the switch and the sizes.

// The attribute word, or INVALID_FILE_ATTRIBUTES; FILE_ATTRIBUTE_COMPRESSED
// is set while the file's compression is on.
DWORD GetFileAttributesA(LPCSTR fileName);
// Opens an existing file (OPEN_EXISTING, FILE_SHARE_READ) for GetFileSize or
// DeviceIoControl, creating and changing nothing; else INVALID_HANDLE_VALUE.
// The btrfs layer opens for GENERIC_READ alone.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Used with FSCTL_SET_COMPRESSION alone, a USHORT format in: nonzero once the
// file is stored as asked, which the next size on disk shows. On
// ERROR_ACCESS_DENIED SetFileCompression opens the file again for writing.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped);
// The result is not examined. A close that succeeds leaves the last error as
// it was: the file-size query asks it after the close.
BOOL CloseHandle(HANDLE object);
// The low word of the file's size, the high word stored. After a success
// with a low word of 0xFFFFFFFF the last error is 0 (NO_ERROR), which is how
// the engine tells that size from a failure.
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
// The size on disk, in two words and with the last error as GetFileSize:
// exactly the file's size for a file stored uncompressed, which is how the
// engine tells that state.
DWORD GetCompressedFileSizeA(LPCSTR fileName, LPDWORD fileSizeHigh);

// The last error.

// The thread's last error: kernel32's code on Windows, the Win32 code for the
// errno met on Linux, on the test volume what the test asked for. Per thread:
// a call on one thread never changes what another is told.
DWORD GetLastError(void);

// The directory search.

// The first entry of the directory in fileName that matches its last
// component ('*' and '?'; kEveryNamePattern matches every entry), or
// INVALID_HANDLE_VALUE for none or an unreadable directory, not told apart.
// The walk reads only dwFileAttributes and cFileName (the bare name).
HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findFileData);
// Nonzero with the next matching entry; 0 at the end or on failure, not told
// apart. Switching a file's compression meanwhile skips or repeats nothing.
BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData);
// Ends a search; the result is not examined.
BOOL FindClose(HANDLE findFile);

// Path texts.

// The full path, made from the text alone with the last component as given:
// its length without the terminator; bufferLength or more, the buffer
// untouched, when it does not fit; 0 on failure.
DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart);
// The current directory: its length without the terminator; bufferLength or
// more when it does not fit; 0 on failure.
DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer);

#endif
