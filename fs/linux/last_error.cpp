// The process-wide last-error value of the btrfs layer.
#include "fs/linux/layer.h"

#include <cerrno>

static DWORD lastError = 0;

void RecordError(int error) {
  // A failure must never read as success, whatever errno said.
  lastError = error != 0 ? static_cast<DWORD>(error) : static_cast<DWORD>(EIO);
}

void ClearError(void) { lastError = 0; }

DWORD GetLastError(void) { return lastError; }
