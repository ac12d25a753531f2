// What a whole run may print, read back from its captured standard output.
#pragma once

#include <string>

struct RunOutput {
  int wellFormed = 0;  // every byte belongs to one of the program's own messages
  int usage = 0;       // the usage text and nothing else
  int messages = 0;    // lines of a refused command line (one at most in a good run)
  std::string firstMessage;
  int compressedLines = 0;
  int decompressedLines = 0;
  int outOfMemoryLines = 0;
  int summaries = 0;
  int summaryCompressed = -1;
  int summaryDecompressed = -1;
  std::string summaryAmount;           // the number of bytes, as printed
  int summarySaysLess = 0;             // "less free space" rather than "more"
  std::string fileLinePrefixMismatch;  // a per-file name that lies outside the walk's directory
};

// Reads the output of one run whose per-file names must all begin with
// directoryPrefix.
RunOutput ReadRunOutput(const std::string& text, const std::string& directoryPrefix);

// The exact usage text.
const std::string& UsageText();
