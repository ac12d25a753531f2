/*
 * Cuts input into texts, swaps stdout for a memory stream while the code under test runs, and
 * marks heap blocks to show unwanted writes. The capture state is static, so StartCapture and
 * FinishCapture must alternate and can't nest.
 */
#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::vector<std::string> SplitAtZeroBytes(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      pieces.emplace_back();
    else
      pieces.back() += static_cast<char>(data[i]);
  }
  return pieces;
}

static FILE* realStandardOutput;
static char* capturedText;
static size_t capturedLength;

void StartCapture() {
  fflush(stdout);
  realStandardOutput = stdout;
  stdout = open_memstream(&capturedText, &capturedLength);
}

std::string FinishCapture() {
  // Closing comes first: it flushes the stream and settles capturedText and capturedLength, which
  // are read below.
  fclose(stdout);
  stdout = realStandardOutput;
  std::string text(capturedText, capturedLength);
  free(capturedText);
  return text;
}

int StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

int EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

static const char kMark[] = "untouched";

static size_t MarkLength(size_t capacity) {
  // sizeof counts the terminating zero, so a block of 10 bytes or more carries all of the mark and
  // one of 4 just "unto".
  return capacity < sizeof kMark ? capacity : sizeof kMark;
}

char* AllocateMarked(size_t capacity) {
  char* block = static_cast<char*>(malloc(capacity));
  memcpy(block, kMark, MarkLength(capacity));
  return block;
}

int IsStillMarked(const char* block, size_t capacity) {
  return memcmp(block, kMark, MarkLength(capacity)) == 0;
}

void FailWith(const char* what, const std::string& detail) {
  fprintf(stderr, "%s: \"%s\"\n", what, detail.c_str());
  abort();
}
