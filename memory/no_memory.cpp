// A program built without SQLite has no memory of earlier runs: every file
// is tried as the decision says.
#include "memory/memory.h"

void OpenMemory(void) {}

void CloseMemory(void) {}

int RecallFile(const FileStamp*, double*, double*) { return 0; }

uint64_t MarkMemory(void) { return 0; }

void RememberFile(const FileStamp*, double, double, uint64_t) {}
