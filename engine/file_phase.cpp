// The file phase of the walk: every file of one directory that matches the
// name pattern, and is not excluded, is handed to a worker.
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"

#include <cstring>

// Full name of the file being handed over. One buffer serves every level of
// the walk: a directory's files are examined only after all of its
// subdirectories are done, and a file handed to a worker takes a copy.
static char currentFileName[MAX_PATH];

void ExamineMatchingFiles(const char* fileSpec, size_t patternStart, WIN32_FIND_DATAA* findData) {
  // No full name fits behind a prefix that fills the buffer by itself, even
  // where the platform's search takes such a file specification.
  if (patternStart >= sizeof currentFileName) return;
  // Interrupted during the subdirectory phase: nothing more is listed.
  if (InterruptSignal() != 0) return;
  HANDLE search = FindFirstFileA(fileSpec, findData);
  if (search == INVALID_HANDLE_VALUE) return;

  // The prefix is written once; each file writes only its name behind it.
  memcpy(currentFileName, fileSpec, patternStart);
  do {
    // Interrupted: no other file is handed over; those in flight are finished
    // and reported before the outermost call returns.
    if (InterruptSignal() != 0) break;
    if (findData->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (runSettings.exclusionList && IsExcludedExtension(findData->cFileName)) continue;

    // A full name too long for the buffer could not be opened by that name on
    // Windows either (MAX_PATH), and the walk has no message for a single
    // file: such a file is passed over like one that can't be opened.
    size_t nameLength = strlen(findData->cFileName);
    if (patternStart + nameLength >= sizeof currentFileName) continue;
    memcpy(currentFileName + patternStart, findData->cFileName, nameLength + 1);
    HandFileToWorker(currentFileName, findData);
  } while (FindNextFileA(search, findData));
  FindClose(search);
}
