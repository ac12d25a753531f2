// The text of the status line: the figures of the run so far, fitted to a
// terminal's width by leaving out the least telling of them.
#include "engine/engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// The figures after the file count, in the order in which the line shows them.
enum StatusField {
  kBytesExamined,
  kBytesRewritten,
  kFilesCompressed,
  kFilesDecompressed,
  kBytesFreed,
  kTimeSoFar,
  kRate,
  kFilesNotSwitched,
  kFilesPassedOver,
  kStatusFields
};

// The order in which the figures stay on a narrow terminal: the bytes
// rewritten first, since they alone move while one large file is in work,
// then what the run achieved, and the rate last.
static const StatusField kFieldsByWeight[kStatusFields] = {
    kBytesRewritten,   kBytesFreed,        kFilesCompressed,
    kFilesNotSwitched, kBytesExamined,     kTimeSoFar,
    kFilesPassedOver,  kFilesDecompressed, kRate};

enum { kFieldRoom = 48 };  // the longest figure with its words, terminator included

// Megabytes to a tenth, as "%.1f" shows them; a figure that shows as zero is
// a plain zero, never -0.0 (the bytes freed by a run that changed nothing
// are minus zero).
static double TenthsOfMegabytes(double bytes) {
  double tenths = std::nearbyint(bytes / 1e5);
  return tenths == 0 ? 0.0 : tenths / 10;
}

// Each figure's text, or an empty text for a figure that says nothing: no
// file decompressed, not switched or passed over.
static void WriteFields(const StatusFigures* figures, char fields[kStatusFields][kFieldRoom]) {
  for (int field = 0; field < kStatusFields; field++) fields[field][0] = '\0';
  long long wholeSeconds = static_cast<long long>(figures->seconds);
  double rate = figures->seconds > 0 ? figures->bytesExamined / figures->seconds : 0;
  snprintf(fields[kBytesExamined], kFieldRoom, "%.1f MB examined",
           TenthsOfMegabytes(figures->bytesExamined));
  snprintf(fields[kBytesRewritten], kFieldRoom, "%.1f MB rewritten",
           TenthsOfMegabytes(figures->bytesRewritten));
  snprintf(fields[kFilesCompressed], kFieldRoom, "%d compressed", figures->filesCompressed);
  if (figures->filesDecompressed != 0)
    snprintf(fields[kFilesDecompressed], kFieldRoom, "%d decompressed", figures->filesDecompressed);
  snprintf(fields[kBytesFreed], kFieldRoom, "%.1f MB freed",
           TenthsOfMegabytes(figures->bytesFreed));
  snprintf(fields[kTimeSoFar], kFieldRoom, "%lld:%02lld", wholeSeconds / 60, wholeSeconds % 60);
  snprintf(fields[kRate], kFieldRoom, "%.1f MB/s", TenthsOfMegabytes(rate));
  if (figures->filesNotSwitched != 0)
    snprintf(fields[kFilesNotSwitched], kFieldRoom, "%d not switched", figures->filesNotSwitched);
  if (figures->filesPassedOver != 0)
    snprintf(fields[kFilesPassedOver], kFieldRoom, "%d passed over", figures->filesPassedOver);
}

// Appends text to the line of length *length, as much of it as room takes.
static void Append(char* line, size_t room, size_t* length, const char* text) {
  size_t textLength = strlen(text);
  if (*length + textLength >= room) textLength = room - 1 - *length;
  memcpy(line + *length, text, textLength);
  *length += textLength;
  line[*length] = '\0';
}

void WriteStatusLine(const StatusFigures* figures, int columns, char* line, size_t room) {
  if (room == 0) return;
  char fields[kStatusFields][kFieldRoom];
  WriteFields(figures, fields);
  char files[kFieldRoom];
  snprintf(files, sizeof files, "zoplex: %lld file(s)", figures->filesExamined);

  // The weightiest figures that fit beside the file count, each after ", ".
  int kept[kStatusFields] = {};
  size_t width = strlen(files);
  for (StatusField field : kFieldsByWeight) {
    size_t fieldWidth = strlen(fields[field]) + 2;
    if (fields[field][0] == '\0' ||
        (columns > 0 && width + fieldWidth > static_cast<size_t>(columns)))
      continue;
    kept[field] = 1;
    width += fieldWidth;
  }

  size_t length = 0;
  line[0] = '\0';
  Append(line, room, &length, files);
  for (int field = 0; field < kStatusFields; field++) {
    if (!kept[field]) continue;
    Append(line, room, &length, ", ");
    Append(line, room, &length, fields[field]);
  }
  // Not even the file count fits: the line is cut.
  if (columns > 0 && length > static_cast<size_t>(columns)) line[columns] = '\0';
}
