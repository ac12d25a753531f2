// Switching one file's compression through the platform's compression
// control.
#include "fs/filesystem.h"

int SetFileCompression(const char* fileName, int compress) {
  DWORD attributes = GetFileAttributesA(fileName);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;

  // Already stored as asked: nothing to open, which also keeps this working
  // while another process holds the file open for writing.
  int isCompressed = (attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  if (isCompressed == (compress != 0)) return 1;

  HANDLE file = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;

  USHORT format = compress ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  DWORD bytesReturned = 0;
  BOOL switched = DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                                  &bytesReturned, nullptr);
  CloseHandle(file);
  return switched ? 1 : 0;
}
