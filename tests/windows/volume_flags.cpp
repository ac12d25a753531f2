// Prints what GetVolumeInformationA reports for each root directory given,
// asked exactly as the volume check asks it: "C:\ 0x000000ff compression"
// or "... no-compression", or "C:\ unavailable" when the query fails.
#include <windows.h>

#include <cstdio>

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; i++) {
    DWORD fileSystemFlags = 0;
    if (!GetVolumeInformationA(argv[i], nullptr, 0, nullptr, nullptr, &fileSystemFlags, nullptr,
                               0)) {
      printf("%s unavailable\n", argv[i]);
      continue;
    }
    printf("%s 0x%08lx %s\n", argv[i], static_cast<unsigned long>(fileSystemFlags),
           (fileSystemFlags & FS_FILE_COMPRESSION) ? "compression" : "no-compression");
  }
  return 0;
}
