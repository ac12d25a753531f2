// How a file is compressed: with the algorithm that its own compression
// property names; else as the volume's owner chose in the mount options
// (compress= or compress-force=, with a level where one is given); else with
// zstd at the kernel's default level. The mount options are the file
// system's answer, read from the kernel's table of mounts.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

// The kernel's numbers for the algorithms, and the level that each takes
// when none is given (0 stands for it).
struct Algorithm {
  const char* name;
  uint32_t type;
  int defaultLevel;
};
static const Algorithm kAlgorithms[] = {{"zlib", 1, 3}, {"lzo", 2, 0}, {"zstd", 3, 3}};

static const Algorithm* const kDefaultAlgorithm = &kAlgorithms[2];  // zstd

static const Algorithm* AlgorithmOfType(uint32_t type) {
  for (const Algorithm& algorithm : kAlgorithms)
    if (algorithm.type == type) return &algorithm;
  return kDefaultAlgorithm;
}

const char* NameOfCompression(uint32_t type) { return AlgorithmOfType(type)->name; }

// Reads "zstd", "zstd:9", "lzo" and the like, length bytes of text; nonzero
// when it names an algorithm. A level that is no number counts as none.
static int ReadMethod(const char* text, size_t length, CompressionMethod* method) {
  for (const Algorithm& algorithm : kAlgorithms) {
    size_t nameLength = strlen(algorithm.name);
    if (length < nameLength || memcmp(text, algorithm.name, nameLength) != 0) continue;
    if (length > nameLength && text[nameLength] != ':') continue;
    method->type = algorithm.type;
    method->level = 0;
    if (length > nameLength + 1 && length - nameLength - 1 < 8) {
      char level[8];
      memcpy(level, text + nameLength + 1, length - nameLength - 1);
      level[length - nameLength - 1] = '\0';
      char* end = nullptr;
      long value = strtol(level, &end, 10);
      // Levels are small numbers; anything else names none.
      if (*end == '\0' && end != level && value >= -128 && value <= 127 &&
          value != algorithm.defaultLevel)
        method->level = static_cast<int>(value);
    }
    return 1;
  }
  return 0;
}

// The compression that the super options of one line of /proc/self/mountinfo
// name, if any.
static int ReadMountLine(const char* line, CompressionMethod* method) {
  const char* separator = strstr(line, " - ");
  if (separator == nullptr) return 0;
  // After the separator: the file system type, the source, the options.
  const char* options = separator + 3;
  for (int field = 0; field < 2 && options != nullptr; field++) {
    options = strchr(options, ' ');
    if (options != nullptr) options++;
  }
  if (options == nullptr) return 0;
  for (const char* option = options; *option != '\0' && *option != '\n';) {
    size_t length = strcspn(option, ",\n");
    static const char* const kPrefixes[] = {"compress=", "compress-force="};
    for (const char* prefix : kPrefixes) {
      size_t prefixLength = strlen(prefix);
      if (length > prefixLength && memcmp(option, prefix, prefixLength) == 0 &&
          ReadMethod(option + prefixLength, length - prefixLength, method))
        return 1;
    }
    option += length;
    if (*option == ',') option++;
  }
  return 0;
}

// Looks the mount up in the kernel's table; 0 where it names no compression.
static int ReadMountCompression(uint64_t mountId, CompressionMethod* method) {
  FILE* table = fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return 0;
  char line[4096];
  int named = 0;
  while (fgets(line, sizeof line, table) != nullptr) {
    if (strtoull(line, nullptr, 10) != mountId) continue;
    named = ReadMountLine(line, method);
    break;
  }
  fclose(table);
  return named;
}

// What each mount met in this run names, looked up once: a walk with -s
// may cross into other mounts.
struct MountChoice {
  uint64_t mountId;
  int named;
  CompressionMethod method;
};
static std::mutex mountChoicesLock;
static MountChoice mountChoices[32];
static size_t mountChoiceCount = 0;

static int MountCompressionOf(const WorkingFile* file, CompressionMethod* method) {
  const struct statx* status = &file->statusAtOpen;
  if ((status->stx_mask & STATX_MNT_ID) == 0) return 0;
  std::lock_guard<std::mutex> lock(mountChoicesLock);
  for (size_t i = 0; i < mountChoiceCount; i++) {
    if (mountChoices[i].mountId != status->stx_mnt_id) continue;
    *method = mountChoices[i].method;
    return mountChoices[i].named;
  }
  MountChoice choice = {status->stx_mnt_id, 0, {0, 0}};
  choice.named = ReadMountCompression(status->stx_mnt_id, &choice.method);
  // Past the table's room each mount is looked up again: many mounts are rare.
  if (mountChoiceCount < sizeof mountChoices / sizeof *mountChoices)
    mountChoices[mountChoiceCount++] = choice;
  *method = choice.method;
  return choice.named;
}

// The algorithm that the file's own property names, if any, as its items
// say; "no" and "none" name none.
static int PropertyCompressionOf(WorkingFile* file, CompressionMethod* method) {
  const PropertyBefore* property = &file->facts.property;
  return ReadSummaryOf(file) && property->length > 0 &&
         ReadMethod(property->value, property->length, method);
}

void ChooseCompression(WorkingFile* file) {
  if (file->methodChosen) return;
  CompressionMethod mount = {0, 0};
  int mountNamed = MountCompressionOf(file, &mount);
  CompressionMethod* method = &file->method;
  if (PropertyCompressionOf(file, method)) {
    // The property's level counts for nothing in btrfs's own writes; the
    // mount's level goes with its own algorithm.
    if (method->level == 0 && mountNamed && mount.type == method->type) method->level = mount.level;
  } else if (mountNamed) {
    *method = mount;
  } else {
    *method = CompressionMethod{kDefaultAlgorithm->type, 0};
  }
  if (method->level != 0 && !CanKernelTakeLevel(file->fd)) method->level = 0;
  file->methodChosen = 1;
}

void WriteCompressionName(const CompressionMethod* method, char* text, size_t room) {
  if (method->level == 0)
    snprintf(text, room, "%s", NameOfCompression(method->type));
  else
    snprintf(text, room, "%s:%d", NameOfCompression(method->type), method->level);
}
