// Switching one file's compression through the platform's compression
// control.
#include "fs/filesystem.h"

// FILE_SHARE_READ lets other readers go on and keeps writers out while the
// file is switched. The attributes change nothing: they count only when a
// file is created, and OPEN_EXISTING never creates one.
static HANDLE OpenForSwitch(const char* fileName, DWORD access) {
  return CreateFileA(fileName, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Nonzero when the file system stored the file in the format asked; the last
// error tells why not otherwise. The handle is closed either way.
static BOOL ControlCompression(HANDLE file, USHORT format, DWORD* error) {
  DWORD bytesReturned = 0;
  BOOL switched = DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                                  &bytesReturned, nullptr);
  *error = switched ? 0 : GetLastError();
  CloseHandle(file);
  return switched;
}

int SetFileCompression(const char* fileName, int compress) {
  DWORD attributes = GetFileAttributesA(fileName);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;

  // Already stored as asked: nothing to open, which also keeps this working
  // while another process holds the file open for writing.
  int isCompressed = (attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  if (isCompressed == (compress != 0)) return 1;

  USHORT format = compress ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  HANDLE file = OpenForSwitch(fileName, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD error = 0;
  if (ControlCompression(file, format, &error)) return 1;

  // The compression control code asks for write access besides read access.
  // A file system that holds a read-only handle to that refuses it as access
  // denied; then the file is opened once more, for reading and writing.
  if (error != ERROR_ACCESS_DENIED) return 0;
  file = OpenForSwitch(fileName, GENERIC_READ | GENERIC_WRITE);
  if (file == INVALID_HANDLE_VALUE) return 0;
  return ControlCompression(file, format, &error) ? 1 : 0;
}
