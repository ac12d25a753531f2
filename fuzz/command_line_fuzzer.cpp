// The program as a whole, started with any argument vector (the input after
// its first byte, cut at zero bytes) over a small tree on the test volume,
// with the heap failing where the first byte says. Whatever the arguments,
// the exit status is 0 or 1, the output is made of the program's own messages
// only, the refused command lines give the message of the first bad option,
// the summary agrees with the per-file lines, the file specification reads
// the same after the walk, and nothing is left reserved or open.
#include "cli/cli.h"
#include "cli/settings.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/run_output.h"
#include "fuzz/walk_fixture.h"
#include "tests/support/argument_vector.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

enum { kMostArguments = 64 };

static void Fail(const char* what, const std::string& output) {
  fprintf(stderr, "%s; the run printed:\n%s\n", what, output.c_str());
  abort();
}

// What the command line should come to, worked out from the arguments alone.
struct Prediction {
  std::string refusal;   // the message of the first bad option, if any
  std::string fileSpec;  // the last file specification resolved
  int quiet = 0;
};

static std::string Formatted(double value, int decimals) {
  char text[kFormattedNumberCapacity];
  FormatFixed(value, decimals, text, sizeof text);
  return text;
}

static Prediction Predict(const std::vector<std::string>& texts) {
  Prediction prediction;
  char fileSpec[sizeof runSettings.fileSpec] = "";
  for (const std::string& text : texts) {
    if (text[0] != '-') {
      ResolveFullPath(fileSpec, text.c_str(), MAX_PATH);
      continue;
    }
    char letter = text[1];
    const char* value = text.c_str() + (letter != '\0' ? 2 : 1);
    double number = ReadNumber(value);
    if (letter == 'q' || letter == 'Q') prediction.quiet = 1;
    if (letter == 't' || letter == 'T') {
      if (!(number > 0 && number <= 100))
        prediction.refusal =
            "Invalid compression threshold of " + Formatted(number, 6) + "% specified.\n";
    } else if (letter == 'm' || letter == 'M') {
      if (!(number >= 0))
        prediction.refusal =
            "Invalid minimum file size of " + Formatted(number, 0) + " bytes specified.\n";
    } else if (std::string("sdqxSDQX").find(letter) == std::string::npos) {
      prediction.refusal = std::string("The -") + letter + " option is not a valid option.\n";
    }
    if (!prediction.refusal.empty()) break;
  }
  prediction.fileSpec = fileSpec;
  return prediction;
}

static void CheckWalk(const Prediction& prediction, int status, const std::string& output) {
  RunOutput read = ReadRunOutput(output, DirectoryPrefix(prediction.fileSpec));
  if (!read.wellFormed || read.summaries != 1) Fail("not the walk's lines and one summary", output);
  if (!read.fileLinePrefixMismatch.empty()) Fail("a file reported outside the walk", output);
  if (read.outOfMemoryLines > 1) Fail("out of memory reported twice", output);
  if (status != (read.outOfMemoryLines == 1 ? 1 : 0)) Fail("wrong exit status", output);
  if (prediction.quiet && read.compressedLines + read.decompressedLines > 0)
    Fail("per-file lines despite -q", output);
  if (!prediction.quiet && (read.compressedLines != read.summaryCompressed ||
                            read.decompressedLines != read.summaryDecompressed))
    Fail("summary counts differ from the lines", output);
  if (read.summaryCompressed != runTotals.filesCompressed ||
      read.summaryDecompressed != runTotals.filesDecompressed)
    Fail("summary counts differ from the totals", output);
  if (runSettings.fileSpec != prediction.fileSpec) Fail("file specification changed", output);
}

// The output and status that the arguments call for.
static void CheckOutcome(const std::vector<std::string>& texts, const Prediction& prediction,
                         int status, const std::string& output) {
  if (texts.empty()) {
    if (output != UsageText() || status != 1) Fail("no arguments but no usage text", output);
  } else if (!prediction.refusal.empty()) {
    if (output != prediction.refusal || status != 1)
      Fail("not the first bad option's message", output);
  } else if (prediction.fileSpec.empty()) {
    if (output != "No file name was specified.\n" || status != 1)
      Fail("no file specification but no message", output);
  } else if (!VolumeSupportsCompression(prediction.fileSpec.c_str())) {
    if (output != "The specified volume does not support file-level compression.\n" || status != 1)
      Fail("volume refused but no message", output);
  } else {
    CheckWalk(prediction, status, output);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte says which heap reservation fails; the rest are the arguments.
  if (size == 0) return -1;
  std::vector<std::string> texts;
  if (size > 1) texts = SplitAtZeroBytes(data + 1, size - 1);
  if (texts.size() > kMostArguments) return -1;

  PrepareWalk();
  Prediction prediction = Predict(texts);
  ArgumentVector arguments;
  BuildArguments(texts, &arguments);

  FailReservations(data[0]);
  StartCapture();
  int status = RunProgram(arguments.count, arguments.arguments.data());
  std::string output = FinishCapture();

  if (status != 0 && status != 1) Fail("exit status neither 0 nor 1", output);
  if (!ArgumentsUnchanged(arguments)) Fail("an argument was changed", output);
  CheckOutcome(texts, prediction, status, output);
  ReleaseRunLeftovers();
  if (HeapBlocksInUse() != 0) Fail("heap blocks left reserved", output);
  if (SearchesOpen() != 0) Fail("searches left open", output);
  if (!VolumeComplaints().empty()) Fail(VolumeComplaints().c_str(), output);
  ReleaseArguments(&arguments);
  return 0;
}
