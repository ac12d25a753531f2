// The Windows side of the file-system layer. The platform operations are
// kernel32's own; this file holds only what the Windows build adds to them.
#include "fs/filesystem.h"

// A drive letter's colon ends a directory prefix as well ("C:*.txt").
const char pathSeparators[] = "\\/:";

const char preferredSeparator = '\\';

// NTFS keeps a file's compression in its attribute, and no handle outlives
// the operation that opened it: nothing is held between operations.
void ReleaseFile(const char*) {}

// A disk that has to seek takes no more than two files at once.
static const int mostWorkersOnRotationalDisk = 2;

static int CountUsableProcessors(void) {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
  int count = 0;
  for (; processMask != 0; processMask &= processMask - 1) count++;
  return count > 0 ? count : 1;
}

// Whether the disk behind the drive of a full path in drive form has to
// seek; 0 when that can't be told.
static int IncursSeekPenalty(const char* fullPath) {
  if (fullPath[0] == '\0' || fullPath[1] != ':') return 0;
  char volumeName[] = "\\\\.\\?:";
  volumeName[4] = fullPath[0];
  // Access 0: the device's properties only, which needs no rights on the volume.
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

int ChooseWorkerCount(const char* fullPath) {
  int count = CountUsableProcessors();
  if (count > kMostWorkers) count = kMostWorkers;
  if (count > mostWorkersOnRotationalDisk && IncursSeekPenalty(fullPath))
    count = mostWorkersOnRotationalDisk;
  return count;
}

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

#ifdef __MINGW32__
// MinGW's start-up expands wildcards in the arguments by default; the walk
// matches the name pattern itself, so it must arrive as typed. The Microsoft
// start-up leaves them alone unless setargv is linked in.
extern "C" {
int _dowildcard = 0;
}
#endif
