#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void BuildArguments(ArgumentVector* vector, const std::vector<std::string>& texts) {
  vector->arguments.clear();
  vector->originals.clear();
  vector->originals.push_back("zoplex");
  vector->originals.insert(vector->originals.end(), texts.begin(), texts.end());
  for (const std::string& text : vector->originals) {
    char* argument = static_cast<char*>(malloc(text.size() + 1));
    memcpy(argument, text.c_str(), text.size() + 1);
    vector->arguments.push_back(argument);
  }
  vector->arguments.push_back(nullptr);
}

void ReleaseArguments(ArgumentVector* vector) {
  for (char* argument : vector->arguments) free(argument);
  vector->arguments.clear();
}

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

int ArgumentsUnchanged(const ArgumentVector& vector) {
  for (size_t i = 0; i < vector.originals.size(); i++)
    if (vector.originals[i] != vector.arguments[i]) return 0;
  return 1;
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
