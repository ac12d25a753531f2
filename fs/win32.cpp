// The Windows side of the file-system layer. The platform operations are
// kernel32's own; this file holds only what the Windows build adds to them.
#include "fs/filesystem.h"

// A drive letter's colon ends a directory prefix as well ("C:*.txt").
const char pathSeparators[] = "\\/:";

const char preferredSeparator = '\\';

// NTFS keeps a file's compression in its attribute, and no handle outlives
// the operation that opened it: nothing is held between operations.
void ReleaseFile(const char*) {}

#ifdef __MINGW32__
// MinGW's start-up expands wildcards in the arguments by default; the walk
// matches the name pattern itself, so it must arrive as typed. The Microsoft
// start-up leaves them alone unless setargv is linked in.
extern "C" {
int _dowildcard = 0;
}
#endif
