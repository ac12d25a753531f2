// The history's place on Windows: zoplex under the folder for all users'
// application data (%ProgramData%), made on first use.
#include "history/run_history.h"

#include <shlobj.h>
#include <windows.h>

#include <cstdio>

const char* RunHistoryDirectory(void) {
  static char directory[MAX_PATH];
  char programData[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, programData) !=
          S_OK ||
      snprintf(directory, sizeof directory, "%s\\zoplex", programData) >=
          static_cast<int>(sizeof directory))
    return "";
  return directory;
}

int PrepareRunHistoryFile(const char* directory, const char*, char* refusal, size_t) {
  // SQLite makes the database file itself.
  refusal[0] = 0;
  return CreateDirectoryA(directory, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Each run holds one byte of the runs file locked, one of kRunSlots bytes
// far beyond its end (a locked byte can't be written), for as long as it
// runs, and adds a byte at the end as it begins. Another run goes on while
// another slot is locked.
enum { kRunSlots = 64 };
static const DWORD kSlotsHigh = 0x100;  // the slots lie from 2^40 on
static HANDLE runsFile = INVALID_HANDLE_VALUE;
static DWORD runSlot = 0;

static int LockRange(DWORD start, DWORD length) {
  OVERLAPPED place = {};
  place.Offset = start;
  place.OffsetHigh = kSlotsHigh;
  return LockFileEx(runsFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0,
                    &place);
}

static void UnlockRange(DWORD start, DWORD length) {
  OVERLAPPED place = {};
  place.Offset = start;
  place.OffsetHigh = kSlotsHigh;
  UnlockFileEx(runsFile, 0, length, 0, &place);
}

// Nonzero when no other run holds a slot in the range.
static int IsRangeFree(DWORD start, DWORD length) {
  if (length == 0) return 1;
  if (!LockRange(start, length)) return 0;
  UnlockRange(start, length);
  return 1;
}

int JoinRuns(const char* directory) {
  char path[MAX_PATH];
  if (snprintf(path, sizeof path, "%s\\runs", directory) >= static_cast<int>(sizeof path)) return 0;
  runsFile = CreateFileA(path, FILE_APPEND_DATA | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (runsFile == INVALID_HANDLE_VALUE) return 0;
  for (runSlot = 1; runSlot <= kRunSlots; runSlot++) {
    if (!LockRange(runSlot, 1)) continue;
    DWORD written = 0;
    if (WriteFile(runsFile, "r", 1, &written, nullptr) && written == 1) return 1;
    break;
  }
  LeaveRuns();
  return 0;
}

uint64_t CountRuns(void) {
  if (runsFile == INVALID_HANDLE_VALUE || !IsRangeFree(1, runSlot - 1) ||
      !IsRangeFree(runSlot + 1, kRunSlots - runSlot))
    return 0;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(runsFile, &size)) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

void LeaveRuns(void) {
  if (runsFile != INVALID_HANDLE_VALUE) CloseHandle(runsFile);
  runsFile = INVALID_HANDLE_VALUE;
}
