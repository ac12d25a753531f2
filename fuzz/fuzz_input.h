// Turning a fuzz input into the texts that the code under test is given,
// reading back what it printed, and the checks that the targets share.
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

int StartsWith(const std::string& text, const std::string& prefix);
int EndsWith(const std::string& text, const std::string& suffix);

// A heap block of capacity bytes that begins with a mark (as much of it as
// fits), for code that must leave its destination as it was when it fails;
// free() releases it.
char* AllocateMarked(size_t capacity);
// Holds when the block still begins with the mark.
int IsStillMarked(const char* block, size_t capacity);

// Ends the run as a finding: what went wrong, and the text it went wrong on.
[[noreturn]] void FailWith(const char* what, const std::string& detail);
