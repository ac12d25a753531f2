// The last-error value of the btrfs layer, kept for each thread as kernel32
// keeps it, in the Win32 vocabulary that the shared code reads.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>

static thread_local DWORD lastError = 0;

// Anything not named here is a general failure: never zero, never a code
// that shared code acts upon.
static const DWORD kGeneralFailure = 31;  // ERROR_GEN_FAILURE

static DWORD Win32CodeOf(int errnoValue) {
  switch (errnoValue) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EAGAIN:  // a lease refused: another process has the file open
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP:  // the file is not one to be switched (see MayRewrite)
      return ERROR_NOT_SUPPORTED;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return kGeneralFailure;
  }
}

void RecordError(int errnoValue) { lastError = Win32CodeOf(errnoValue); }

void ClearError(void) { lastError = 0; }

void RestoreError(DWORD code) { lastError = code; }

DWORD GetLastError(void) { return lastError; }
