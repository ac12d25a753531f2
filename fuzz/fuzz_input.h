// Turning a fuzz input into what the program is started with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An argument vector cut from the input at its zero bytes, the program's
// name first. Each argument lives in a heap block of exactly its length and
// terminator, so that a read past its end is caught.
struct ArgumentVector {
  std::vector<char*> arguments;        // argc entries and a null pointer
  std::vector<std::string> originals;  // what each argument read before the run
};

void BuildArguments(ArgumentVector* vector, const std::vector<std::string>& texts);
void ReleaseArguments(ArgumentVector* vector);

// The input cut at its zero bytes; n zero bytes give n + 1 pieces.
std::vector<std::string> SplitAtZeroBytes(const uint8_t* data, size_t size);

// Nonzero when no argument text was changed by the run.
int ArgumentsUnchanged(const ArgumentVector& vector);

// Everything the code under test printf()s while it runs goes to a memory
// buffer instead of standard output.
void StartCapture();
std::string FinishCapture();
