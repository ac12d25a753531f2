// The Windows side of the file-system layer. The platform operations are
// kernel32's own; this file holds only what the Windows build adds to them.
#include "fs/filesystem.h"

#include <atomic>
#include <cstdio>
#include <cstring>

// A drive letter's colon ends a directory prefix as well ("C:*.txt").
const char kPathSeparators[] = "\\/:";

const char kPreferredSeparator = '\\';

// NTFS keeps a file's compression in its attribute, and no handle outlives
// the operation that opened it: nothing is held between operations.
int MakeSwitchLastAndRelease(const char*) { return 1; }

// NTFS keeps nothing of a compression tried: switching it off undoes it.
int UndoTrialCompression(const char* fileName) { return SetFileCompression(fileName, 0); }

// NTFS switches a file's compression in one step: no switch is ever found
// part way.
int QueryFinishedSwitch(const char*, int*, double*, double*) { return 0; }

static HANDLE workerThreads[kMostWorkers];
static int workerThreadCount = 0;

static DWORD WINAPI RunWork(LPVOID work) {
  reinterpret_cast<void (*)(void)>(work)();
  return 0;
}

int StartWorkerThread(void (*work)(void)) {
  if (workerThreadCount == kMostWorkers) return 0;
  HANDLE thread = CreateThread(nullptr, 0, RunWork, reinterpret_cast<LPVOID>(work), 0, nullptr);
  if (thread == nullptr) return 0;
  workerThreads[workerThreadCount++] = thread;
  return 1;
}

void AwaitWorkerThreads(void) {
  for (int i = 0; i < workerThreadCount; i++) {
    WaitForSingleObject(workerThreads[i], INFINITE);
    CloseHandle(workerThreads[i]);
  }
  workerThreadCount = 0;
}

// Nothing is kept from one file to the next here.
void ReleaseKeptBetweenFiles(void) {}

// The C runtime buffers a stream fully even when asked to buffer it by line,
// so standard output is left unbuffered: every write goes out at once. The
// walk writes each of its lines in one write.
void PrepareStandardOutput(void) { setvbuf(stdout, nullptr, _IONBF, 0); }

static std::atomic<int> firstInterrupt{0};

// The numbers of the C runtime's signals for the console's events, and of
// the POSIX signals that the other events stand for.
static int SignalOfEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return 2;  // SIGINT
    case CTRL_BREAK_EVENT:
      return 21;  // SIGBREAK
    case CTRL_CLOSE_EVENT:
      return 1;  // as SIGHUP: the console went away
    default:
      return 15;  // as SIGTERM: the user logs off or the system shuts down
  }
}

// Runs on a thread of its own for each event.
static BOOL WINAPI NoteConsoleEvent(DWORD event) {
  int none = 0;
  // A second event goes on to the default handler, which ends the process.
  if (!firstInterrupt.compare_exchange_strong(none, SignalOfEvent(event))) return FALSE;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // After the other events the system ends the process as soon as this
  // returns: the walk is given until the process exits, or until the
  // system's grace period is over, to finish its file and the summary.
  Sleep(INFINITE);
  return TRUE;
}

// A process started with Ctrl-C ignored never sees it here: the console
// does not call the handlers then.
void WatchForInterrupts(void) { SetConsoleCtrlHandler(NoteConsoleEvent, TRUE); }

int InterruptSignal(void) { return firstInterrupt.load(); }

int CountUsableProcessors(void) {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  int count = 0;
  for (; processMask != 0; processMask &= processMask - 1) count++;
  return count > 0 ? count : 1;
}

// The seek penalty of the disk behind the drive of a full path in drive
// form; 0 when that can't be told.
int VolumeHasSeekingDisk(const char* fullPath) {
  if (fullPath[0] == '\0' || fullPath[1] != ':') return 0;
  char volumeName[] = "\\\\.\\?:";
  volumeName[4] = fullPath[0];
  // Access 0: the device's properties only, which needs no rights on the
  // volume. A volume opens only for a caller that shares writing with the
  // file system that has it open, and reading with every other program.
  HANDLE volume = CreateFileA(volumeName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return 0;
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceSeekPenaltyProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_SEEK_PENALTY_DESCRIPTOR penalty = {};
  DWORD bytesReturned = 0;
  BOOL asked = DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty,
                               sizeof penalty, &bytesReturned, nullptr);
  CloseHandle(volume);
  return asked && bytesReturned >= sizeof penalty && penalty.IncursSeekPenalty;
}

// NTFS compresses in place, a unit at a time: a switch needs no room that
// another could take. The search's entry holds no file index, so there is no
// listing to hold the open to.
void NoteFileInWalkOrder(const char*, const WIN32_FIND_DATAA*) {}

// Windows has no request for a status line, and its console is left to
// the per-file lines: no status line is drawn there.
int CountStatusRequests(void) { return 0; }
int AreStatusRequestsWatched(void) { return 0; }
int IsStandardErrorTerminal(void) { return 0; }

// The console window's width, where standard error is a console.
int QueryStandardErrorWidth(void) {
  CONSOLE_SCREEN_BUFFER_INFO console;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &console)) return 80;
  int width = console.srWindow.Right - console.srWindow.Left + 1;
  return width > 0 ? width : 80;
}

// NTFS compresses a file in place within the one control call.
double CountBytesRewritten(void) { return 0; }

int QueryFileIdentity(const char* fileName, const WIN32_FIND_DATAA*, uint64_t* identity) {
  // Access 0 reads no data, and the sharing lets every other process go on
  // as before.
  HANDLE file = CreateFileA(fileName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION information;
  BOOL known = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!known) return 0;
  // The file index tells the files of one volume apart, the serial number
  // the volumes.
  uint64_t index =
      static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
  *identity = index ^ static_cast<uint64_t>(information.dwVolumeSerialNumber) << 32;
  return 1;
}

// NTFS keeps a small file in its file record, compressed or not, and stores a
// compression unit compressed only where that saves a cluster: what a file
// takes compressed depends on its data alone as far as the program can tell.
int QueryLeastCompressedSize(const char*, double, double*) { return 0; }

// The file reference number holds a sequence number that NTFS raises when it
// gives the number to a new file, and the change time moves with every
// write and attribute change and can't be set by a user.
int QueryFileStamp(const char* fileName, FileStamp* stamp) {
  // FILE_READ_ATTRIBUTES, which the basic information (the times) needs,
  // reads no data, and the sharing lets every other process go on as before.
  HANDLE file = CreateFileA(fileName, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION information;
  FILE_BASIC_INFO times;
  BOOL known = GetFileInformationByHandle(file, &information) &&
               GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times);
  CloseHandle(file);
  if (!known) return 0;
  memset(stamp, 0, sizeof *stamp);
  unsigned char* identity = stamp->identity;
  memcpy(identity, &information.dwVolumeSerialNumber, sizeof(DWORD));
  memcpy(identity + sizeof(DWORD), &information.nFileIndexHigh, sizeof(DWORD));
  memcpy(identity + 2 * sizeof(DWORD), &information.nFileIndexLow, sizeof(DWORD));
  unsigned char* state = stamp->stamp;
  memcpy(state, &information.nFileSizeHigh, sizeof(DWORD));
  memcpy(state + sizeof(DWORD), &information.nFileSizeLow, sizeof(DWORD));
  memcpy(state + 2 * sizeof(DWORD), &times.LastWriteTime, sizeof times.LastWriteTime);
  memcpy(state + 2 * sizeof(DWORD) + sizeof times.LastWriteTime, &times.ChangeTime,
         sizeof times.ChangeTime);
  return 1;
}

#ifdef __MINGW32__
// MinGW's start-up expands wildcards in the arguments by default; the walk
// matches the name pattern itself, so it must arrive as typed. The Microsoft
// start-up leaves them alone unless setargv is linked in.
extern "C" {
int _dowildcard = 0;
}
#endif
