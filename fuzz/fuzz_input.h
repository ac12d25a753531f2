// Turning a fuzz input into the texts that the code under test is given, and
// reading back what it printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The input cut at its zero bytes; n zero bytes give n + 1 pieces.
std::vector<std::string> SplitAtZeroBytes(const uint8_t* data, size_t size);

// Everything the code under test printf()s while it runs goes to a memory
// buffer instead of standard output.
void StartCapture();
std::string FinishCapture();
