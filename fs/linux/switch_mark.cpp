// The mark of a switch under way. The kernel gives a file its copy's
// extents one extent item at a time, and a kill or a power cut can fall
// between two items, or between the items and the times put back. So before
// the first item moves, the file carries an extended attribute that says
// what the next run needs to finish or undo what was cut off: the times to
// put back, the property before and after, and where the data lay before and
// in the copy. It is on disk whenever anything it covers is, and removed
// once the file holds the copy's extents with its own times.
//
// btrfs writes a transaction's changes whole at its commit, the mark with
// the items that follow it; and out of the running transaction only through
// an fsync of the file, which after a change of its extended attributes
// logs the whole inode, the mark with the items. Under a write lease no
// other process has the file open to sync it, so a mark written there needs
// no sync of its own; under a read lease, as a deduplication works, any
// reader may sync the file at any moment, and the mark is synced first.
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

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

// The next word of a mark's line from *cursor on, into word (room bytes,
// terminator included); 0 at the end of the line or for a longer word.
static int NextWord(const char** cursor, char* word, size_t room) {
  const char* at = *cursor;
  while (*at == ' ') at++;
  size_t length = strcspn(at, " ");
  if (length == 0 || length >= room) return 0;
  memcpy(word, at, length);
  word[length] = '\0';
  *cursor = at + length;
  return 1;
}

// A number written wholly in digits of that base, up to the character stop.
static int ReadNumber(const char* text, int base, char stop, uint64_t* value) {
  if (!isxdigit(static_cast<unsigned char>(text[0]))) return 0;
  char* end = nullptr;
  errno = 0;
  *value = strtoull(text, &end, base);
  return errno == 0 && end != text && *end == stop;
}

static int ReadNumberWord(const char** cursor, int base, uint64_t* value) {
  char word[40];
  return NextWord(cursor, word, sizeof word) && ReadNumber(word, base, '\0', value);
}

// A time as seconds.nanoseconds, nine digits of them.
static int ReadTimeWord(const char** cursor, struct timespec* time) {
  char word[40];
  uint64_t seconds = 0;
  uint64_t nanoseconds = 0;
  if (!NextWord(cursor, word, sizeof word) || !ReadNumber(word, 10, '.', &seconds)) return 0;
  const char* fraction = strchr(word, '.') + 1;
  if (strlen(fraction) != 9 || !ReadNumber(fraction, 10, '\0', &nanoseconds) ||
      seconds > static_cast<uint64_t>(INT64_MAX))
    return 0;
  time->tv_sec = static_cast<time_t>(seconds);
  time->tv_nsec = static_cast<long>(nanoseconds);
  return 1;
}

// The runs at the end of a mark's line.
static int ReadRuns(const char** cursor, SwitchMark* mark) {
  char word[40];
  uint64_t count = 0;
  if (!NextWord(cursor, word, sizeof word)) return 0;
  if (strcmp(word, "-") == 0) return 1;
  if (!ReadNumber(word, 10, '\0', &count) || count > kMostMarkedRuns) return 0;
  for (uint64_t i = 0; i < count; i++) {
    AddressRun* run = &mark->runs[i];
    if (!NextWord(cursor, word, sizeof word) || !ReadNumber(word, 16, '-', &run->start) ||
        !ReadNumber(strchr(word, '-') + 1, 16, '\0', &run->end))
      return 0;
  }
  mark->runCount = static_cast<int>(count);
  mark->runsKnown = 1;
  return 1;
}

// The property before, "=VALUE" or "-".
static int ReadPropertyBefore(const char** cursor, PropertyBefore* before) {
  char word[sizeof before->value + 2];
  if (!NextWord(cursor, word, sizeof word)) return 0;
  before->changed = 1;
  if (strcmp(word, "-") == 0) return 1;
  if (word[0] != '=') return 0;
  before->length = strlen(word + 1);
  memcpy(before->value, word + 1, before->length);
  before->wasSet = 1;
  return 1;
}

// Reads a mark's line into mark; 0 for a line not of this form, which
// anyone may have written: nothing is taken from it but these fields.
static int ParseSwitchMark(const char* text, SwitchMark* mark) {
  char word[16];
  uint64_t version = 0;
  memset(mark, 0, sizeof *mark);
  const char* cursor = text;
  if (!ReadNumberWord(&cursor, 10, &version) || version != kSwitchMarkVersion ||
      !NextWord(&cursor, word, sizeof word))
    return 0;
  if (strcmp(word, "compress") == 0)
    mark->way = kCompressed;
  else if (strcmp(word, "decompress") == 0)
    mark->way = kUncompressed;
  else
    return 0;
  return ReadNumberWord(&cursor, 10, &mark->size) && ReadTimeWord(&cursor, &mark->times[0]) &&
         ReadTimeWord(&cursor, &mark->times[1]) &&
         ReadNumberWord(&cursor, 10, &mark->newestGeneration) &&
         ReadNumberWord(&cursor, 16, &mark->placesBefore) &&
         ReadNumberWord(&cursor, 16, &mark->placesOfCopy) &&
         NextWord(&cursor, mark->propertyAfter, sizeof mark->propertyAfter) &&
         ReadPropertyBefore(&cursor, &mark->propertyBefore) && ReadRuns(&cursor, mark) &&
         *cursor == '\0';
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

int WriteSwitchMark(WorkingFile* file, const ExtentList* extentsBefore, SwitchWay way,
                    LeaseHeld lease) {
  SwitchMark* mark = &file->mark;
  // A switch that finishes one cut off keeps what the first one recorded:
  // the times and the property from before either began.
  if (!file->marked) {
    memset(mark, 0, sizeof *mark);
    mark->times[0] = file->timesAsCopied[0];
    mark->times[1] = file->timesAsCopied[1];
    mark->propertyBefore = file->facts.property;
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
  if (fsetxattr(file->fd, kSwitchMarkName, text, static_cast<size_t>(length), 0) != 0) {
    RecordError(errno);  // EACCES, EPERM: not writable here; ENOSPC, EDQUOT
    return 0;
  }
  if (lease == kUnderReadLease && fsync(file->fd) != 0) {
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
