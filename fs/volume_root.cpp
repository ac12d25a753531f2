// The volume check by drive root: the first three characters of a full path
// name the root directory of its drive.
#include "fs/filesystem.h"

int VolumeSupportsCompression(const char* fullPath) {
  char volumeRoot[4];
  int length = 0;
  while (length < 3 && fullPath[length] != '\0') {
    volumeRoot[length] = fullPath[length];
    length++;
  }
  volumeRoot[length] = '\0';

  DWORD fileSystemFlags = 0;
  if (!GetVolumeInformationA(volumeRoot, nullptr, 0, nullptr, nullptr, &fileSystemFlags, nullptr,
                             0))
    return 0;
  return (fileSystemFlags & FS_FILE_COMPRESSION) ? 1 : 0;
}
