// A program built without SQLite has no run history: every file
// is tried as the decision says.
#include "history/run_history.h"

void OpenRunHistory(void) {}

void CloseRunHistory(void) {}

int RecallFile(const FileStamp*, double*, double*) { return 0; }

uint64_t MarkRunHistory(void) { return 0; }

void RememberFile(const FileStamp*, double, double, uint64_t) {}
