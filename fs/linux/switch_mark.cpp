// The mark of a switch under way. The kernel gives a file its copy's
// extents one extent item at a time, and a kill or a power cut can fall
// between two items, or between the items and the times put back. So before
// the first item moves, the file carries an extended attribute that says
// what the next run needs to finish or undo what was cut off: the times to
// put back, the property before and after, and where the data lay before and
// in the copy. It is written and synced before the property or any extent
// changes, and removed once the file holds the copy's extents with its own
// times.
//
// The value is one line of text, so that getfattr shows it:
//   1 compress|decompress SIZE ATIME MTIME GENERATION BEFORE COPY AFTER WAS RUNS
// ATIME and MTIME as seconds.nanoseconds; GENERATION the newest transaction
// that wrote an item of the file or of its copy; BEFORE and COPY digests of
// where the data lay (DigestOfExtentPlaces) in hexadecimal; AFTER the
// property once switched; WAS the property before, "=" and its value, or
// "-" where it was not set; RUNS the number of runs of disk addresses that
// the extents of the file and its copy take, each then as START-END in
// hexadecimal, or "-" where there are more than the mark has room for.
//
// A file written after the cut has items of a later transaction than
// GENERATION, or, written in the same transaction, items in extents that
// it did not have: those are made after the mark, where no extent of the
// file or its copy lies, since an extent freed is used again only after
// the transaction that freed it.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char kSwitchMarkName[] = "user.zoplex.switch";
static const int kSwitchMarkVersion = 1;

// Room for the line: the fields, and every run at most 34 characters. It
// fits the smallest extended attribute btrfs keeps, on a volume of 4 KiB
// tree blocks.
enum { kSwitchMarkRoom = 256 + 34 * kMostMarkedRuns };

static uint64_t NewestGeneration(const ExtentList* list, uint64_t newest) {
  for (size_t i = 0; i < list->count; i++)
    if (list->extents[i].generation > newest) newest = list->extents[i].generation;
  return newest;
}

static int CompareRunStarts(const void* left, const void* right) {
  uint64_t a = static_cast<const AddressRun*>(left)->start;
  uint64_t b = static_cast<const AddressRun*>(right)->start;
  return a < b ? -1 : a > b;
}

// The runs of both lists' extents, merged where one ends where the next
// begins; runsKnown cleared where they don't fit.
static void NoteAddressRuns(const ExtentList* before, const ExtentList* copy, SwitchMark* mark) {
  AddressRun* runs = mark->runs;
  int count = 0;
  mark->runsKnown = 0;
  const ExtentList* lists[] = {before, copy};
  for (const ExtentList* list : lists)
    for (size_t i = 0; i < list->count; i++) {
      AddressRun run = {list->extents[i].address,
                        list->extents[i].address + list->extents[i].bytes};
      if (count > 0 && runs[count - 1].end == run.start) {
        runs[count - 1].end = run.end;
      } else if (count > 0 && runs[count - 1].start <= run.start &&
                 run.end <= runs[count - 1].end) {
        continue;  // an extent that several items point into
      } else if (count == kMostMarkedRuns) {
        return;
      } else {
        runs[count++] = run;
      }
    }
  qsort(runs, static_cast<size_t>(count), sizeof *runs, CompareRunStarts);
  int merged = 0;
  for (int i = 0; i < count; i++) {
    if (merged > 0 && runs[i].start <= runs[merged - 1].end) {
      if (runs[i].end > runs[merged - 1].end) runs[merged - 1].end = runs[i].end;
    } else {
      runs[merged++] = runs[i];
    }
  }
  mark->runCount = merged;
  mark->runsKnown = 1;
}

int IsMarkedAddress(const SwitchMark* mark, uint64_t address) {
  if (!mark->runsKnown) return 1;
  for (int i = 0; i < mark->runCount; i++)
    if (mark->runs[i].start <= address && address < mark->runs[i].end) return 1;
  return 0;
}

static int AppendRuns(const SwitchMark* mark, char* text, size_t room, int length) {
  if (!mark->runsKnown) return snprintf(text + length, room - length, " -") + length;
  length += snprintf(text + length, room - length, " %d", mark->runCount);
  for (int i = 0; i < mark->runCount && static_cast<size_t>(length) < room; i++)
    length += snprintf(text + length, room - length, " %" PRIx64 "-%" PRIx64, mark->runs[i].start,
                       mark->runs[i].end);
  return length;
}

// Reads the runs at the end of a mark's line; 0 where they are not of that
// form.
static int ParseRuns(const char* text, SwitchMark* mark) {
  int used = 0;
  if (sscanf(text, " -%n", &used) >= 0 && used > 0 && text[used] == '\0') return 1;
  if (sscanf(text, " %d%n", &mark->runCount, &used) != 1 || mark->runCount < 0 ||
      mark->runCount > kMostMarkedRuns)
    return 0;
  text += used;
  for (int i = 0; i < mark->runCount; i++) {
    if (sscanf(text, " %" SCNx64 "-%" SCNx64 "%n", &mark->runs[i].start, &mark->runs[i].end,
               &used) != 2)
      return 0;
    text += used;
  }
  mark->runsKnown = 1;
  return *text == '\0';
}

static int FormatSwitchMark(const SwitchMark* mark, char* text, size_t room) {
  char was[sizeof mark->propertyBefore.value + 2] = "-";
  if (mark->propertyBefore.wasSet)
    snprintf(was, sizeof was, "=%.*s", static_cast<int>(mark->propertyBefore.length),
             mark->propertyBefore.value);
  int length = snprintf(
      text, room,
      "%d %s %" PRIu64 " %lld.%09ld %lld.%09ld %" PRIu64 " %016" PRIx64 " %016" PRIx64 " %s %s",
      kSwitchMarkVersion, mark->way == kCompressed ? "compress" : "decompress", mark->size,
      static_cast<long long>(mark->times[0].tv_sec), mark->times[0].tv_nsec,
      static_cast<long long>(mark->times[1].tv_sec), mark->times[1].tv_nsec, mark->newestGeneration,
      mark->placesBefore, mark->placesOfCopy, mark->propertyAfter, was);
  if (length > 0 && static_cast<size_t>(length) < room)
    length = AppendRuns(mark, text, room, length);
  return length > 0 && static_cast<size_t>(length) < room ? length : -1;
}

static int IsValidTime(long long seconds, long nanoseconds) {
  return seconds >= 0 && nanoseconds >= 0 && nanoseconds < 1000000000;
}

// Reads a mark's line into mark; 0 for a line not of this form, which
// anyone may have written: nothing is taken from it but these fields.
static int ParseSwitchMark(const char* text, SwitchMark* mark) {
  int version = 0;
  char direction[16] = "";
  long long seconds[2] = {0, 0};
  long nanoseconds[2] = {0, 0};
  char was[sizeof mark->propertyBefore.value + 2] = "";
  int used = 0;
  memset(mark, 0, sizeof *mark);
  int fields = sscanf(text,
                      "%d %15s %" SCNu64 " %lld.%ld %lld.%ld %" SCNu64 " %16" SCNx64 " %16" SCNx64
                      " %31s %33s%n",
                      &version, direction, &mark->size, &seconds[0], &nanoseconds[0], &seconds[1],
                      &nanoseconds[1], &mark->newestGeneration, &mark->placesBefore,
                      &mark->placesOfCopy, mark->propertyAfter, was, &used);
  if (fields != 12 || version != kSwitchMarkVersion || !ParseRuns(text + used, mark)) return 0;
  if (strcmp(direction, "compress") == 0)
    mark->way = kCompressed;
  else if (strcmp(direction, "decompress") == 0)
    mark->way = kUncompressed;
  else
    return 0;
  for (int i = 0; i < 2; i++) {
    if (!IsValidTime(seconds[i], nanoseconds[i])) return 0;
    mark->times[i].tv_sec = static_cast<time_t>(seconds[i]);
    mark->times[i].tv_nsec = nanoseconds[i];
  }
  if (was[0] == '=') {
    size_t length = strlen(was + 1);
    if (length > sizeof mark->propertyBefore.value) return 0;
    memcpy(mark->propertyBefore.value, was + 1, length);
    mark->propertyBefore.length = length;
    mark->propertyBefore.wasSet = 1;
  } else if (strcmp(was, "-") != 0) {
    return 0;
  }
  mark->propertyBefore.changed = 1;
  return 1;
}

// The property that a finished switch leaves: a compression of the owner's
// own choice stays, as KeepCompressionForLaterWrites keeps it.
static void ChoosePropertyAfter(const WorkingFile* file, SwitchWay way, SwitchMark* mark) {
  const PropertyBefore* before = &mark->propertyBefore;
  int ownerChose = before->wasSet && before->length > 0 &&
                   !(before->length == 4 && memcmp(before->value, "none", 4) == 0) &&
                   !(before->length == 2 && memcmp(before->value, "no", 2) == 0);
  if (way == kUncompressed)
    snprintf(mark->propertyAfter, sizeof mark->propertyAfter, "none");
  else if (ownerChose)
    snprintf(mark->propertyAfter, sizeof mark->propertyAfter, "%.*s",
             static_cast<int>(before->length), before->value);
  else
    snprintf(mark->propertyAfter, sizeof mark->propertyAfter, "%s",
             NameOfCompression(file->method.type));
}

int WriteSwitchMark(WorkingFile* file, const ExtentList* extentsBefore, SwitchWay way) {
  SwitchMark* mark = &file->mark;
  // A switch that finishes one cut off keeps what the first one recorded:
  // the times and the property from before either began.
  if (!file->marked) {
    struct statx times;
    if (statx(file->fd, "", AT_EMPTY_PATH, STATX_ATIME | STATX_MTIME, &times) != 0) {
      RecordError(errno);
      return 0;
    }
    memset(mark, 0, sizeof *mark);
    mark->times[0] = {times.stx_atime.tv_sec, times.stx_atime.tv_nsec};
    mark->times[1] = {times.stx_mtime.tv_sec, times.stx_mtime.tv_nsec};
    if (!ReadCompressionProperty(file->fd, &mark->propertyBefore)) return 0;
    mark->placesBefore = DigestOfExtentPlaces(extentsBefore);
    NoteAddressRuns(extentsBefore, &file->copy->extents, mark);
  } else if (mark->runsKnown) {
    // The runs of the extents of the first copy stay: the file may still
    // hold some of them. The new copy's join them where there is room.
    SwitchMark joined = *mark;
    NoteAddressRuns(&file->copy->extents, &file->copy->extents, &joined);
    mark->runsKnown = 0;
    if (joined.runsKnown && mark->runCount + joined.runCount <= kMostMarkedRuns) {
      memcpy(mark->runs + mark->runCount, joined.runs, joined.runCount * sizeof *joined.runs);
      mark->runCount += joined.runCount;
      mark->runsKnown = 1;
    }
  }
  mark->way = way;
  mark->size = file->size;
  mark->newestGeneration =
      NewestGeneration(&file->copy->extents, NewestGeneration(extentsBefore, 0));
  mark->placesOfCopy = DigestOfExtentPlaces(&file->copy->extents);
  ChoosePropertyAfter(file, way, mark);

  char text[kSwitchMarkRoom];
  int length = FormatSwitchMark(mark, text, sizeof text);
  if (length < 0) {
    RecordError(EINVAL);
    return 0;
  }
  // On disk before anything it covers: an fsync of the file by any process
  // later, or the next commit, writes the changes after it.
  if (fsetxattr(file->fd, kSwitchMarkName, text, static_cast<size_t>(length), 0) != 0) {
    RecordError(errno);  // EACCES, EPERM: not writable here; ENOSPC, EDQUOT
    return 0;
  }
  if (fsync(file->fd) != 0) {
    RecordError(errno);
    RemoveSwitchMark(file);
    return 0;
  }
  file->marked = 1;
  return 1;
}

void RemoveSwitchMark(WorkingFile* file) {
  fremovexattr(file->fd, kSwitchMarkName);
  file->marked = 0;
}

int ReadSwitchMark(WorkingFile* file) {
  char text[kSwitchMarkRoom];
  ssize_t length = fgetxattr(file->fd, kSwitchMarkName, text, sizeof text - 1);
  file->marked = 0;
  // ENODATA: no mark, as on almost every file; ERANGE: too long to be one
  if (length < 0) return errno == ERANGE ? -1 : 0;
  text[length] = '\0';
  if (!ParseSwitchMark(text, &file->mark)) return -1;
  file->marked = 1;
  return 1;
}

void PutMarkedTimesBack(const WorkingFile* file) { futimens(file->fd, file->mark.times); }

void SetMarkedProperty(const WorkingFile* file, MarkedProperty property) {
  if (property == kPropertyBeforeSwitch) {
    PutPropertyBack(file->fd, &file->mark.propertyBefore);
    return;
  }
  PropertyBefore value = {};
  value.changed = 1;
  value.wasSet = 1;
  value.length = strlen(file->mark.propertyAfter);
  memcpy(value.value, file->mark.propertyAfter, value.length);
  PutPropertyBack(file->fd, &value);
}
