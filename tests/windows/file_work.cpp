// Prints how many files the Windows layer lets the walk work on at once for
// the first path given ("workers 4"), and for each path the identity that it
// gives the file ("C:\a.txt 0x...", or "C:\a.txt unknown").
#include "engine/engine.h"
#include "fs/filesystem.h"

#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc < 2) return 1;
  printf("workers %d\n", ChooseWorkerCount(argv[1]));
  for (int i = 1; i < argc; i++) {
    uint64_t identity = 0;
    if (QueryFileIdentity(argv[i], nullptr, &identity))
      printf("%s 0x%016llx\n", argv[i], static_cast<unsigned long long>(identity));
    else
      printf("%s unknown\n", argv[i]);
  }
  return 0;
}
