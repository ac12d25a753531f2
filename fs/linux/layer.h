// What the files of the btrfs layer share among themselves.
#pragma once

#include "fs/filesystem.h"

#include <cstdint>

// The last error is the errno value of the layer's last failed call, 0 after
// a size call that succeeded.
void RecordError(int error);
void ClearError(void);

// Takes the directory of the file specification as the top of the walk. The
// links in its own path are the user's and are followed; below it the walk
// only enters what its search delivered as a directory, so a link found there
// took a directory's place after the listing and is never followed.
void SetWalkTop(const char* directory);

// open(path, flags) for a path below the top of the walk without following
// any link below the top; a plain open for any other path.
int OpenBelowWalkTop(const char* path, int flags);

// A descriptor on the regular file at path, opened read-only without
// following a symbolic link and without side effects on special files; -1
// with the last error set otherwise.
int OpenRegularFile(const char* path);

// The descriptor behind a file handle of CreateFileA.
int DescriptorOf(HANDLE handle);

// How a file's data is stored, from its extent items.
struct ExtentSummary {
  uint64_t fileSize;
  uint64_t compressedLogicalBytes;  // file bytes held in compressed extents
  uint64_t compressedDiskBytes;     // what those extents take on disk
};

// Nonzero with summary filled; 0 with the last error set.
int ReadExtentSummary(int fd, ExtentSummary* summary);

// Sets shared to whether some extent of the file is shared with another file
// or a snapshot. Nonzero on success; 0 with the last error set.
int FindSharedExtents(int fd, int* shared);

// Waits until the file's rewritten extents are on record, so that a size
// query sees them. Nonzero on success.
int WaitForExtents(int fd);

// Rewrites the whole file compressed with zstd (compress nonzero) or
// uncompressed. Nonzero on success.
int RewriteFile(int fd, int compress);

// Nonzero when the kernel can rewrite a file uncompressed, probed on the
// regular file fd without rewriting anything. The answer is kept for the rest
// of the run.
int KernelCanUncompress(int fd);
