// The room that quota-group limits leave a file's subvolume: the limits of
// its own qgroup and of every qgroup above it, from the volume's quota tree.
#include "fs/linux/layer.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>

// Room for the answer of one search: the items asked for are small.
static const size_t kQuotaSearchBufferSize = 4096;

// The most qgroups followed upwards from a subvolume's own.
static const int kMostQgroups = 32;

// The arguments of one search with the room for its answer behind them.
struct QuotaSearch {
  alignas(btrfs_ioctl_search_args_v2)
      uint8_t storage[sizeof(btrfs_ioctl_search_args_v2) + kQuotaSearchBufferSize];
};

static btrfs_ioctl_search_args_v2* ArgumentsOf(QuotaSearch* search) {
  return reinterpret_cast<btrfs_ioctl_search_args_v2*>(search->storage);
}

static const btrfs_ioctl_search_args_v2* ArgumentsOf(const QuotaSearch* search) {
  return reinterpret_cast<const btrfs_ioctl_search_args_v2*>(search->storage);
}

// Asks the quota tree for the items of one objectid and type whose offsets
// lie from minOffset to maxOffset. Nonzero when the tree answered; the items
// are then in search->args.buf.
static int SearchQuotaTree(int fd, uint64_t objectid, uint32_t type, uint64_t minOffset,
                           uint64_t maxOffset, QuotaSearch* search) {
  btrfs_ioctl_search_args_v2* args = ArgumentsOf(search);
  memset(args, 0, sizeof *args);
  btrfs_ioctl_search_key* key = &args->key;
  key->tree_id = BTRFS_QUOTA_TREE_OBJECTID;
  key->min_objectid = key->max_objectid = objectid;
  key->min_type = key->max_type = type;
  key->min_offset = minOffset;
  key->max_offset = maxOffset;
  key->max_transid = UINT64_MAX;
  key->nr_items = UINT32_MAX;
  args->buf_size = kQuotaSearchBufferSize;
  return ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) == 0;  // ENOENT: quotas are off
}

// The first item of an answer, its header in header; null when there is none
// or it is shorter than wanted.
static const uint8_t* FirstItem(const QuotaSearch* search, size_t wanted,
                                btrfs_ioctl_search_header* header) {
  const btrfs_ioctl_search_args_v2* args = ArgumentsOf(search);
  if (args->key.nr_items == 0) return nullptr;
  memcpy(header, args->buf, sizeof *header);
  if (header->len < wanted) return nullptr;
  return reinterpret_cast<const uint8_t*>(args->buf) + sizeof *header;
}

static uint64_t FieldAt(const uint8_t* item, size_t offset) {
  return ReadLittleEndian64(item + offset);
}

// The room under the limits of one qgroup, when it has any.
static int ReadQgroupRoom(int fd, uint64_t qgroup, uint64_t* room, uint64_t* limit) {
  QuotaSearch search;
  btrfs_ioctl_search_header header;
  if (!SearchQuotaTree(fd, 0, BTRFS_QGROUP_LIMIT_KEY, qgroup, qgroup, &search)) return 0;
  const uint8_t* limits = FirstItem(&search, sizeof(btrfs_qgroup_limit_item), &header);
  if (limits == nullptr) return 0;
  uint64_t flags = FieldAt(limits, offsetof(btrfs_qgroup_limit_item, flags));
  if (!(flags & (BTRFS_QGROUP_LIMIT_MAX_RFER | BTRFS_QGROUP_LIMIT_MAX_EXCL))) return 0;
  uint64_t maxReferenced = FieldAt(limits, offsetof(btrfs_qgroup_limit_item, max_rfer));
  uint64_t maxExclusive = FieldAt(limits, offsetof(btrfs_qgroup_limit_item, max_excl));

  if (!SearchQuotaTree(fd, 0, BTRFS_QGROUP_INFO_KEY, qgroup, qgroup, &search)) return 0;
  const uint8_t* usage = FirstItem(&search, sizeof(btrfs_qgroup_info_item), &header);
  if (usage == nullptr) return 0;
  uint64_t referenced = FieldAt(usage, offsetof(btrfs_qgroup_info_item, rfer));
  uint64_t exclusive = FieldAt(usage, offsetof(btrfs_qgroup_info_item, excl));

  *room = UINT64_MAX;
  *limit = UINT64_MAX;
  if (flags & BTRFS_QGROUP_LIMIT_MAX_RFER) {
    *room = maxReferenced > referenced ? maxReferenced - referenced : 0;
    *limit = maxReferenced;
  }
  if (flags & BTRFS_QGROUP_LIMIT_MAX_EXCL) {
    uint64_t exclusiveRoom = maxExclusive > exclusive ? maxExclusive - exclusive : 0;
    if (exclusiveRoom < *room) *room = exclusiveRoom;
    if (maxExclusive < *limit) *limit = maxExclusive;
  }
  return 1;
}

// Adds the parents of qgroup (those of a higher level) to the list.
static void AddParents(int fd, uint64_t qgroup, uint64_t* qgroups, int* count) {
  QuotaSearch search;
  uint64_t firstOfHigherLevel = (qgroup >> BTRFS_QGROUP_LEVEL_SHIFT) + 1;
  if (!SearchQuotaTree(fd, qgroup, BTRFS_QGROUP_RELATION_KEY,
                       firstOfHigherLevel << BTRFS_QGROUP_LEVEL_SHIFT, UINT64_MAX, &search))
    return;
  const btrfs_ioctl_search_args_v2* args = ArgumentsOf(&search);
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(args->buf);
  for (uint32_t i = 0; i < args->key.nr_items && *count < kMostQgroups; i++) {
    btrfs_ioctl_search_header header;
    memcpy(&header, cursor, sizeof header);
    cursor += sizeof header + header.len;
    int listed = 0;
    for (int j = 0; j < *count; j++) listed |= qgroups[j] == header.offset;
    if (!listed) qgroups[(*count)++] = header.offset;
  }
}

// The volume on which the calling thread last found quotas off, and when.
// For a second after, the volume's files are taken to have no limits
// without a search that fails: quotas are seldom switched on, and a limit
// that comes in that second is still kept by the kernel, whose EDQUOT stops
// a rewrite as the end of the room does.
static const std::chrono::milliseconds kQuotasOffKeptFor(1000);
struct QuotasOff {
  uint64_t volumeId;
  std::chrono::steady_clock::time_point foundAt;
  int found;
};
static thread_local QuotasOff lastQuotasOff = {};

static int AreQuotasOff(int fd, uint64_t volumeId) {
  QuotasOff* last = &lastQuotasOff;
  auto now = std::chrono::steady_clock::now();
  if (last->found && last->volumeId == volumeId && now - last->foundAt < kQuotasOffKeptFor)
    return 1;
  // Quotas off: the tree is not there, which one search tells.
  QuotaSearch search;
  last->found = !SearchQuotaTree(fd, 0, BTRFS_QGROUP_STATUS_KEY, 0, 0, &search) ||
                ArgumentsOf(&search)->key.nr_items == 0;
  last->volumeId = volumeId;
  last->foundAt = now;
  return last->found;
}

int ReadQuotaRoom(int fd, uint64_t volumeId, uint64_t* room, uint64_t* limit) {
  if (AreQuotasOff(fd, volumeId)) return 0;
  btrfs_ioctl_ino_lookup_args lookup;
  memset(&lookup, 0, sizeof lookup);
  lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0) return 0;

  // A subvolume's own qgroup is 0/its id.
  uint64_t qgroups[kMostQgroups];
  int count = 0;
  qgroups[count++] = lookup.treeid;
  for (int i = 0; i < count; i++) AddParents(fd, qgroups[i], qgroups, &count);

  int limited = 0;
  *room = UINT64_MAX;
  *limit = UINT64_MAX;
  for (int i = 0; i < count; i++) {
    uint64_t qgroupRoom = 0;
    uint64_t qgroupLimit = 0;
    if (!ReadQgroupRoom(fd, qgroups[i], &qgroupRoom, &qgroupLimit)) continue;
    limited = 1;
    if (qgroupRoom < *room) *room = qgroupRoom;
    if (qgroupLimit < *limit) *limit = qgroupLimit;
  }
  return limited;
}
