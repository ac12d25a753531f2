// An argument vector as the platform's start-up hands it over, built from
// texts: the program's name first, then the texts in order.
#pragma once

#include <string>
#include <vector>

// Each argument lives in a heap block of exactly its length and terminator,
// so that a read past its end is caught, and may be written to.
struct ArgumentVector {
  int count = 0;                       // argc
  std::vector<char*> arguments;        // count entries and a null pointer
  std::vector<std::string> originals;  // what each argument read before the run
};

void BuildArguments(const std::vector<std::string>& texts, ArgumentVector* vector);

// Nonzero when every argument reads as it did before the run.
int ArgumentsUnchanged(const ArgumentVector& vector);

void ReleaseArguments(ArgumentVector* vector);
