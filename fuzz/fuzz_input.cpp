#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>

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
  fclose(stdout);
  stdout = realStandardOutput;
  std::string text(capturedText, capturedLength);
  free(capturedText);
  return text;
}
