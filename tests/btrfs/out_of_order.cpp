// Makes one file's calls of the btrfs layer as the engine does, but with a
// call on another file between the switch and the release, as an engine
// that broke the order of fs/filesystem.h would:
//   out_of_order FILE OTHER_FILE
// FILE is compressed on a copy, then OTHER_FILE's size on disk is asked.
// The layer must give FILE up as it was rather than make its switch last.
// Prints "assertions on" where a misuse ends the process (a debug build),
// before it makes the calls.
#include "fs/filesystem.h"

#include <cstdio>

static int NoteFile(const char* name) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(name, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  FindClose(search);
  NoteFileInWalkOrder(name, &found);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: out_of_order FILE OTHER_FILE\n");
    return 2;
  }
  const char* file = argv[1];
  const char* other = argv[2];
#ifndef NDEBUG
  printf("assertions on\n");
  fflush(stdout);
#endif
  if (!VolumeSupportsCompression(file) || !NoteFile(file) || !NoteFile(other)) return 2;
  HANDLE handle = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD high = 0;
  if (handle == INVALID_HANDLE_VALUE || GetFileSize(handle, &high) == INVALID_FILE_SIZE) return 2;
  USHORT format = COMPRESSION_FORMAT_DEFAULT;
  DWORD returned = 0;
  if (!DeviceIoControl(handle, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                       nullptr))
    return 2;
  CloseHandle(handle);
  printf("switched\n");
  fflush(stdout);
  // Out of order: the file in work is not released yet.
  GetCompressedFileSizeA(other, &high);
  MakeSwitchLastAndRelease(other);
  MakeSwitchLastAndRelease(file);
  printf("done\n");
  return 0;
}
