// Heap blocks from the C library.
#include "fs/filesystem.h"

#include <cstdlib>

void* ReserveMemory(size_t size) { return malloc(size); }

void* GrowMemory(void* block, size_t size) { return realloc(block, size); }

void ReleaseMemory(void* block) { free(block); }
