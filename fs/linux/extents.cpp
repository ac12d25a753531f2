// What a file's extents say: how much of it is stored compressed, whether
// any of it is shared, and when a rewrite has reached them.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

// The most that one item can take: a leaf holds at most 64 KiB.
static const size_t kLargestItemSize = 65536;

// Room for the extent items of one tree-search call: every item fits, and an
// answer that leaves room for one more item was not cut short by the buffer.
static const size_t kSearchBufferSize = 2 * kLargestItemSize;

uint64_t ReadLittleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
  return value;
}

static int NoteDiskExtent(ExtentList* list, const DiskExtent* noted) {
  if (list->count == list->room) {
    size_t room = list->room > 0 ? list->room * 2 : 16;
    DiskExtent* grown = static_cast<DiskExtent*>(realloc(list->extents, room * sizeof *grown));
    if (grown == nullptr) return 0;
    list->extents = grown;
    list->room = room;
  }
  list->extents[list->count++] = *noted;
  return 1;
}

static int CompareAddresses(const void* left, const void* right) {
  uint64_t a = static_cast<const DiskExtent*>(left)->address;
  uint64_t b = static_cast<const DiskExtent*>(right)->address;
  return a < b ? -1 : a > b;
}

// The bytes on disk of the compressed extents of a list sorted by address,
// each counted once: after a write into the middle of a compressed extent,
// two items of the file point into that one extent, which still takes all
// of its bytes on disk.
static uint64_t DistinctCompressedBytes(const ExtentList* list) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < list->count; i++)
    if (list->extents[i].compressed &&
        (i == 0 || list->extents[i].address != list->extents[i - 1].address))
      bytes += list->extents[i].bytes;
  return bytes;
}

int IsExtentListed(const ExtentList* list, const DiskExtent* extent) {
  size_t low = 0;
  size_t high = list->count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (list->extents[middle].address < extent->address)
      low = middle + 1;
    else
      high = middle;
  }
  for (size_t i = low; i < list->count && list->extents[i].address == extent->address; i++)
    if (list->extents[i].generation == extent->generation) return 1;
  return 0;
}

void FindExtentsLeft(const ExtentList* before, const ExtentList* now, ExtentsLeft* left) {
  left->fileBytes = 0;
  left->newExtents = 0;
  for (size_t i = 0; i < now->count; i++) {
    const DiskExtent* extent = &now->extents[i];
    if (!IsExtentListed(before, extent)) {
      left->newExtents++;
      continue;
    }
    left->fileBytes += extent->fileBytes;
  }
}

uint64_t MixIntoDigest(uint64_t digest, uint64_t field) {
  for (int shift = 0; shift < 64; shift += 8)
    digest = (digest ^ ((field >> shift) & 0xFF)) * 1099511628211ull;  // 64-bit FNV-1a
  return digest;
}

uint64_t DigestOfExtentPlaces(const ExtentList* list) {
  uint64_t digest = kEmptyDigest;
  for (size_t i = 0; i < list->count; i++) {
    const DiskExtent* extent = &list->extents[i];
    if (i > 0 && extent->address == list->extents[i - 1].address) continue;
    digest = MixIntoDigest(MixIntoDigest(digest, extent->address), extent->generation);
  }
  return digest;
}

uint64_t DiskBytesHeldBy(const ExtentList* list) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < list->count; i++)
    if (i == 0 || list->extents[i].address != list->extents[i - 1].address)
      bytes += list->extents[i].bytes;
  return bytes;
}

void ReleaseExtentList(ExtentList* list) {
  free(list->extents);
  list->extents = nullptr;
  list->count = 0;
  list->room = 0;
}

// How much of an item's fileBytes from fileOffset on lie below the file's
// size: the last item reaches to the end of its block, past the end of the
// file.
static uint64_t BytesInFile(const ExtentSummary* summary, uint64_t fileOffset, uint64_t fileBytes) {
  uint64_t bytesInFile = fileOffset < summary->fileSize ? summary->fileSize - fileOffset : 0;
  return fileBytes < bytesInFile ? fileBytes : bytesInFile;
}

// fileOffset is where the item's data begins in the file (its key offset).
// 0 when no memory was left to list the disk extents.
static int AddExtentItem(const uint8_t* item, uint32_t itemLength, uint64_t fileOffset,
                         ExtentSummary* summary, ExtentList* list) {
  const size_t kInlineDataStart = offsetof(btrfs_file_extent_item, disk_bytenr);
  if (itemLength < kInlineDataStart) return 1;
  uint8_t type = item[offsetof(btrfs_file_extent_item, type)];
  if (type == BTRFS_FILE_EXTENT_PREALLOC) summary->preallocatedItems++;
  int compressed = item[offsetof(btrfs_file_extent_item, compression)] != 0;
  if (type == BTRFS_FILE_EXTENT_INLINE) {
    summary->bytesWithData +=
        BytesInFile(summary, fileOffset,
                    ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, ram_bytes)));
    summary->inlineGeneration =
        ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, generation));
  }
  if (type != BTRFS_FILE_EXTENT_INLINE && itemLength >= sizeof(btrfs_file_extent_item)) {
    DiskExtent extent;
    extent.address = ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, disk_bytenr));
    extent.generation = ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, generation));
    extent.bytes = ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, disk_num_bytes));
    extent.compressed = compressed;
    extent.fileOffset = fileOffset;
    extent.fileBytes = ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, num_bytes));
    // Address 0 is a hole.
    if (extent.address != 0) {
      summary->bytesWithData += BytesInFile(summary, fileOffset, extent.fileBytes);
      if (!NoteDiskExtent(list, &extent)) return 0;
    }
  }
  if (!compressed) return 1;

  if (type == BTRFS_FILE_EXTENT_INLINE) {
    // A small file kept in the metadata: its data follows the header.
    summary->compressedLogicalBytes +=
        ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, ram_bytes));
    summary->compressedDiskBytes += itemLength - kInlineDataStart;
    return 1;
  }
  if (itemLength < sizeof(btrfs_file_extent_item)) return 1;
  // The last extent reaches to the end of its block, past the end of the
  // file; only the bytes inside the file are stored compressed, or a file
  // just over a block would seem to take a fraction of the block it takes.
  uint64_t logicalBytes = ReadLittleEndian64(item + offsetof(btrfs_file_extent_item, num_bytes));
  uint64_t bytesInFile = fileOffset < summary->fileSize ? summary->fileSize - fileOffset : 0;
  summary->compressedLogicalBytes += logicalBytes < bytesInFile ? logicalBytes : bytesInFile;
  return 1;
}

// Notes what the extended attributes of one item say: an item holds every
// attribute whose name has its hash, one after another.
static void AddAttributeItem(const uint8_t* item, uint32_t itemLength, InodeFacts* facts) {
  uint32_t at = 0;
  while (at + sizeof(btrfs_dir_item) <= itemLength) {
    const uint8_t* entry = item + at;
    uint16_t nameLength = static_cast<uint16_t>(entry[offsetof(btrfs_dir_item, name_len)] |
                                                entry[offsetof(btrfs_dir_item, name_len) + 1] << 8);
    uint16_t dataLength = static_cast<uint16_t>(entry[offsetof(btrfs_dir_item, data_len)] |
                                                entry[offsetof(btrfs_dir_item, data_len) + 1] << 8);
    uint32_t next = at + sizeof(btrfs_dir_item) + nameLength + dataLength;
    if (next > itemLength) return;
    const char* name = reinterpret_cast<const char*>(entry + sizeof(btrfs_dir_item));
    const uint8_t* data = entry + sizeof(btrfs_dir_item) + nameLength;
    auto isNamed = [&](const char* wanted) {
      return nameLength == strlen(wanted) && memcmp(name, wanted, nameLength) == 0;
    };
    if (isNamed(kSwitchMarkName)) facts->hasSwitchMark = 1;
    if (isNamed(kCapabilitiesName)) facts->hasCapabilities = 1;
    if (isNamed(kCompressionProperty) && dataLength <= sizeof facts->property.value) {
      facts->property.wasSet = 1;
      facts->property.length = dataLength;
      memcpy(facts->property.value, data, dataLength);
    }
    at = next;
  }
}

static void AddInodeItem(const uint8_t* item, uint32_t itemLength, InodeFacts* facts) {
  if (itemLength >= sizeof(btrfs_inode_item))
    facts->generation = ReadLittleEndian64(item + offsetof(btrfs_inode_item, generation));
}

// Notes one item of the file; 0 when no memory was left to list its extent.
static int AddFileItem(const btrfs_ioctl_search_header* header, const uint8_t* item,
                       ExtentSummary* summary, ExtentList* list, InodeFacts* facts) {
  switch (header->type) {
    case BTRFS_EXTENT_DATA_KEY:
      return AddExtentItem(item, header->len, header->offset, summary, list);
    case BTRFS_XATTR_ITEM_KEY:
      AddAttributeItem(item, header->len, facts);
      return 1;
    case BTRFS_INODE_ITEM_KEY:
      AddInodeItem(item, header->len, facts);
      return 1;
    default:
      return 1;
  }
}

// Reads the file's items from its inode item to its last extent item,
// batch by batch: the inode item, its names, its extended attributes, and
// its extent items. 0 with the last error set when the tree can't be
// searched or memory ran out.
static int SearchFileItems(int fd, uint64_t inode, ExtentSummary* summary, ExtentList* list,
                           InodeFacts* facts) {
  alignas(btrfs_ioctl_search_args_v2)
      uint8_t storage[sizeof(btrfs_ioctl_search_args_v2) + kSearchBufferSize];
  btrfs_ioctl_search_args_v2* search = reinterpret_cast<btrfs_ioctl_search_args_v2*>(storage);
  btrfs_ioctl_search_key* key = &search->key;
  memset(key, 0, sizeof *key);
  key->tree_id = 0;  // the subvolume that holds the file
  key->min_objectid = key->max_objectid = inode;
  // The search goes by whole keys, (inode, type, offset) in that order.
  key->min_type = BTRFS_INODE_ITEM_KEY;
  key->max_type = BTRFS_EXTENT_DATA_KEY;
  key->max_offset = UINT64_MAX;
  key->max_transid = UINT64_MAX;

  for (;;) {
    key->nr_items = UINT32_MAX;
    search->buf_size = kSearchBufferSize;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, search) != 0) {
      RecordError(errno);  // EPERM: searching the tree needs CAP_SYS_ADMIN
      return 0;
    }
    if (key->nr_items == 0) return 1;

    const uint8_t* cursor = search->buf;
    btrfs_ioctl_search_header header = {};
    for (uint32_t i = 0; i < key->nr_items; i++) {
      memcpy(&header, cursor, sizeof header);
      cursor += sizeof header;
      if (header.objectid == inode && !AddFileItem(&header, cursor, summary, list, facts)) {
        RecordError(ENOMEM);
        return 0;
      }
      cursor += header.len;
    }
    if (header.type == BTRFS_EXTENT_DATA_KEY && header.offset == UINT64_MAX) return 1;
    // The kernel stops early only when the next item does not fit, so an
    // answer with room to spare holds every item of the file: asking again
    // would only cost one more call per measurement.
    size_t used = static_cast<size_t>(cursor - search->buf);
    if (used + sizeof(btrfs_ioctl_search_header) + kLargestItemSize <= kSearchBufferSize) return 1;
    key->min_type = header.type;
    key->min_offset = header.offset + 1;
    if (header.offset == UINT64_MAX) {
      key->min_type = header.type + 1;
      key->min_offset = 0;
    }
  }
}

int ReadExtentSummary(int fd, uint64_t inode, uint64_t fileSize, ExtentSummary* summary,
                      ExtentList* list, InodeFacts* facts) {
  memset(summary, 0, sizeof *summary);
  summary->fileSize = fileSize;
  list->count = 0;
  InodeFacts unused;
  if (facts == nullptr) facts = &unused;
  *facts = InodeFacts{};
  if (!SearchFileItems(fd, inode, summary, list, facts)) return 0;
  // A file without extent items has no list to sort (extents is null).
  if (list->count > 1) qsort(list->extents, list->count, sizeof *list->extents, CompareAddresses);
  summary->compressedDiskBytes += DistinctCompressedBytes(list);
  return 1;
}

uint64_t SizeOnDiskOf(const ExtentSummary* summary) {
  // Compressed extents count at their size on disk, everything else at the
  // file's size, so holes are never taken for savings and a file without
  // compressed data measures exactly its size.
  uint64_t withDiskBytes = summary->fileSize + summary->compressedDiskBytes;
  return withDiskBytes > summary->compressedLogicalBytes
             ? withDiskBytes - summary->compressedLogicalBytes
             : 0;
}

int FindSharedExtents(int fd, int* shared) {
  // The extents are mapped a batch at a time on the stack. The first call
  // writes the file's dirty data back and waits for it, so that the extent
  // items show all of the data.
  const uint32_t kBatchSize = 64;
  alignas(fiemap) uint8_t storage[sizeof(fiemap) + kBatchSize * sizeof(fiemap_extent)];
  fiemap* map = reinterpret_cast<fiemap*>(storage);
  uint32_t flags = FIEMAP_FLAG_SYNC;
  uint64_t start = 0;
  *shared = 0;
  while (start < FIEMAP_MAX_OFFSET) {
    memset(map, 0, sizeof *map);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = kBatchSize;
    map->fm_flags = flags;
    flags = 0;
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
  return 1;
}

int WaitForExtents(int fd) {
  // With FIEMAP_FLAG_SYNC the kernel writes the whole file back and waits for
  // its ordered extents before it maps anything, whatever range is asked; no
  // extent needs to be returned. The range is the first byte alone: even
  // when only counting, the kernel looks up for every extent mapped whether
  // it is shared, which for a file of many extents, or one that shares them
  // with its copy, takes longer than the wait.
  fiemap map;
  memset(&map, 0, sizeof map);
  map.fm_length = 1;
  map.fm_flags = FIEMAP_FLAG_SYNC;
  map.fm_extent_count = 0;
  // A stop or a freeze breaks the wait off; it is waited for again.
  int answer = 0;
  do answer = ioctl(fd, FS_IOC_FIEMAP, &map);
  while (answer != 0 && (errno == EINTR || errno == EAGAIN));
  if (answer != 0) {
    RecordError(errno);
    return 0;
  }
  return 1;
}

int HasHoles(const ExtentSummary* summary) {
  // The items of a file never overlap, so what they hold falls short of the
  // size exactly where some of the file has no data: a hole, whether it has
  // an item of its own or none.
  return summary->bytesWithData < summary->fileSize;
}
