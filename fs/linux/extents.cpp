// What a file's extents say: how much of it is stored compressed, whether
// any of it is shared, and when a rewrite has reached them.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

// The most that one item can take: a leaf holds at most 64 KiB.
static const size_t largestItemSize = 65536;

// Room for the extent items of one tree-search call: every item fits, and an
// answer that leaves room for one more item was not cut short by the buffer.
static const size_t searchBufferSize = 2 * largestItemSize;

// The item fields are little-endian on disk; the kernel hands them over as
// they are stored.
static uint64_t ReadLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
  return value;
}

// fileOffset is where the item's data begins in the file (its key offset).
static void AddExtentItem(const uint8_t* item, uint32_t itemLength, uint64_t fileOffset,
                          ExtentSummary* summary) {
  const size_t inlineDataStart = offsetof(btrfs_file_extent_item, disk_bytenr);
  if (itemLength < inlineDataStart) return;
  if (item[offsetof(btrfs_file_extent_item, compression)] == 0) return;

  if (item[offsetof(btrfs_file_extent_item, type)] == BTRFS_FILE_EXTENT_INLINE) {
    // A small file kept in the metadata: its data follows the header.
    summary->compressedLogicalBytes +=
        ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, ram_bytes));
    summary->compressedDiskBytes += itemLength - inlineDataStart;
    return;
  }
  if (itemLength < sizeof(btrfs_file_extent_item)) return;
  // The last extent reaches to the end of its block, past the end of the
  // file; only the bytes inside the file are stored compressed, or a file
  // just over a block would seem to take a fraction of the block it takes.
  uint64_t logicalBytes = ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, num_bytes));
  uint64_t bytesInFile = fileOffset < summary->fileSize ? summary->fileSize - fileOffset : 0;
  summary->compressedLogicalBytes += logicalBytes < bytesInFile ? logicalBytes : bytesInFile;
  summary->compressedDiskBytes +=
      ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, disk_num_bytes));
}

int ReadExtentSummary(int fd, ExtentSummary* summary) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    RecordError(errno);
    return 0;
  }
  summary->fileSize = static_cast<uint64_t>(status.st_size);
  summary->compressedLogicalBytes = 0;
  summary->compressedDiskBytes = 0;

  alignas(btrfs_ioctl_search_args_v2)
      uint8_t storage[sizeof(btrfs_ioctl_search_args_v2) + searchBufferSize];
  btrfs_ioctl_search_args_v2* search = reinterpret_cast<btrfs_ioctl_search_args_v2*>(storage);
  btrfs_ioctl_search_key* key = &search->key;
  memset(key, 0, sizeof *key);
  key->tree_id = 0;  // the subvolume that holds the file
  key->min_objectid = key->max_objectid = status.st_ino;
  key->min_type = key->max_type = BTRFS_EXTENT_DATA_KEY;
  key->max_offset = UINT64_MAX;
  key->max_transid = UINT64_MAX;

  for (;;) {
    key->nr_items = UINT32_MAX;
    search->buf_size = searchBufferSize;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, search) != 0) {
      RecordError(errno);  // EPERM: searching the tree needs CAP_SYS_ADMIN
      return 0;
    }
    if (key->nr_items == 0) return 1;

    const uint8_t* cursor = search->buf;
    uint64_t lastOffset = 0;
    for (uint32_t i = 0; i < key->nr_items; i++) {
      btrfs_ioctl_search_header header;
      memcpy(&header, cursor, sizeof header);
      cursor += sizeof header;
      if (header.objectid == status.st_ino && header.type == BTRFS_EXTENT_DATA_KEY)
        AddExtentItem(cursor, header.len, header.offset, summary);
      cursor += header.len;
      lastOffset = header.offset;
    }
    if (lastOffset == UINT64_MAX) return 1;
    // The kernel stops early only when the next item does not fit, so an
    // answer with room to spare holds every item of the file: asking again
    // would only cost one more call per measurement.
    size_t used = static_cast<size_t>(cursor - search->buf);
    if (used + sizeof(btrfs_ioctl_search_header) + largestItemSize <= searchBufferSize) return 1;
    key->min_offset = lastOffset + 1;
  }
}

int FindSharedExtents(int fd, int* shared) {
  // Room for a batch of extents on the stack; a file with more is read in
  // several calls.
  const uint32_t batchSize = 64;
  alignas(fiemap) uint8_t storage[sizeof(fiemap) + batchSize * sizeof(fiemap_extent)];
  fiemap* map = reinterpret_cast<fiemap*>(storage);
  uint64_t start = 0;
  *shared = 0;
  for (;;) {
    memset(map, 0, sizeof *map);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = batchSize;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      RecordError(errno);
      return 0;
    }
    if (map->fm_mapped_extents == 0) return 1;
    for (uint32_t i = 0; i < map->fm_mapped_extents; i++) {
      const fiemap_extent* extent = &map->fm_extents[i];
      if (extent->fe_flags & FIEMAP_EXTENT_SHARED) {
        *shared = 1;
        return 1;
      }
      if (extent->fe_flags & FIEMAP_EXTENT_LAST) return 1;
      start = extent->fe_logical + extent->fe_length;
    }
  }
}

int WaitForExtents(int fd) {
  // With FIEMAP_FLAG_SYNC the kernel writes the file back and waits for its
  // ordered extents before it maps anything; no extent needs to be returned.
  fiemap map;
  memset(&map, 0, sizeof map);
  map.fm_length = FIEMAP_MAX_OFFSET;
  map.fm_flags = FIEMAP_FLAG_SYNC;
  map.fm_extent_count = 0;
  if (ioctl(fd, FS_IOC_FIEMAP, &map) != 0) {
    RecordError(errno);
    return 0;
  }
  return 1;
}
