/*
 * Turns the captured text of one run back into counts and names that a fuzz target can check.
 * ReadRunOutput tries the text as the usage text, then as a single refusal, and last as a walk,
 * whose closing summary it reads before the lines above it. The result becomes well-formed only on
 * the paths that matched the whole text; on the others the counts may be partly filled, so
 * wellFormed has to be looked at first.
 */
#include "fuzz/run_output.h"

#include "fuzz/fuzz_input.h"
#include "tests/support/expected_usage.h"

#include <cstring>

const std::string& UsageText() {
  static const std::string text = kExpectedUsage;
  return text;
}

// A number as FormatFixed writes it: a sign only before a nonzero value,
// digits, and with decimals a point and exactly that many digits; or an
// infinity.
static int IsFormattedNumber(const std::string& text, size_t decimals) {
  size_t at = text[0] == '-' ? 1 : 0;
  if (text.compare(at, std::string::npos, "inf") == 0) return 1;
  size_t wholeDigits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') at++, wholeDigits++;
  if (wholeDigits == 0) return 0;
  if (decimals > 0) {
    if (at >= text.size() || text[at++] != '.') return 0;
    if (text.size() - at != decimals) return 0;
    for (; at < text.size(); at++)
      if (text[at] < '0' || text[at] > '9') return 0;
  }
  return at == text.size();
}

static int IsNumberMessage(const std::string& line, const std::string& before,
                           const std::string& after, size_t decimals) {
  if (!StartsWith(line, before) || !EndsWith(line, after)) return 0;
  // The two parts can match and still overlap: in "Invalid minimum file size of bytes specified."
  // the space after "of" serves both. The length given to substr below would then wrap around.
  if (line.size() < before.size() + after.size() + 1) return 0;
  return IsFormattedNumber(line.substr(before.size(), line.size() - before.size() - after.size()),
                           decimals);
}

static int IsRefusal(const std::string& line) {
  static const char* const fixed[] = {
      "No file name was specified.\n",
      "The specified volume does not support file-level compression.\n",
  };
  for (const char* text : fixed)
    if (line == text) return 1;
  // The equal length leaves room for exactly one character, whichever it is, after the dash.
  if (line.size() == strlen("The -? option is not a valid option.\n") &&
      StartsWith(line, "The -") && EndsWith(line, " option is not a valid option.\n"))
    return 1;
  return IsNumberMessage(line, "Invalid compression threshold of ", "% specified.\n", 6) ||
         IsNumberMessage(line, "Invalid minimum file size of ", " bytes specified.\n", 0);
}

// Reads the literal at text[*at]; nonzero when it is there.
static int Skip(const std::string& text, size_t* at, const char* literal) {
  // Near the end compare sees a shorter piece, which differs from the literal. It would throw for
  // *at beyond the size, but *at only moves over characters that are there.
  if (text.compare(*at, strlen(literal), literal) != 0) return 0;
  *at += strlen(literal);
  return 1;
}

// Reads a count of decimal digits at text[*at].
static int ReadCount(const std::string& text, size_t* at, int* count) {
  size_t start = *at;
  long value = 0;
  // Nine digits at most keep the value within 999999999, which fits an int. A tenth stays unread,
  // and the Skip that follows in ReadSummary fails on it.
  for (; *at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - start < 9; ++*at)
    value = value * 10 + (text[*at] - '0');
  *count = static_cast<int>(value);
  return *at > start;
}

// "\n%d file(s) compressed, %d file(s) decompressed, %s bytes less|more free space.\n"
static int ReadSummary(const std::string& text, RunOutput* output) {
  static const char less[] = " bytes less free space.\n";
  static const char more[] = " bytes more free space.\n";
  size_t at = 0;
  int compressed = 0;
  int decompressed = 0;
  if (!Skip(text, &at, "\n") || !ReadCount(text, &at, &compressed) ||
      !Skip(text, &at, " file(s) compressed, ") || !ReadCount(text, &at, &decompressed) ||
      !Skip(text, &at, " file(s) decompressed, "))
    return 0;
  std::string rest = text.substr(at);
  int saysLess = EndsWith(rest, less);
  if (!saysLess && !EndsWith(rest, more)) return 0;
  // Both endings have the same length, so the length of less cuts off either.
  std::string amount = rest.substr(0, rest.size() - strlen(less));
  if (amount.empty() || amount[0] == '-' || !IsFormattedNumber(amount, 0)) return 0;
  // Nothing is stored until all parts have matched, so a failed summary leaves the defaults, such
  // as -1 for the counts.
  output->summaries++;
  output->summaryCompressed = compressed;
  output->summaryDecompressed = decompressed;
  output->summaryAmount = amount;
  output->summarySaysLess = saysLess;
  return 1;
}

RunOutput ReadRunOutput(const std::string& text, const std::string& directoryPrefix) {
  RunOutput output;
  if (text == UsageText()) {
    output.usage = 1;
    output.wellFormed = 1;
    return output;
  }
  if (IsRefusal(text)) {
    output.messages = 1;
    output.firstMessage = text;
    output.wellFormed = 1;
    return output;
  }

  // The walk's lines, then the summary, which begins with a line break.
  size_t summaryStart = text.rfind("\n\n");
  if (summaryStart == std::string::npos) {
    if (!StartsWith(text, "\n")) return output;
    summaryStart = 0;
  } else {
    // The first of the two line breaks ends the last line of the walk, the second belongs to the
    // summary. Without a pair, the summary must be the whole text and the loop below has nothing
    // to read.
    summaryStart += 1;
  }
  if (!ReadSummary(text.substr(summaryStart), &output)) return output;

  size_t at = 0;
  while (at < summaryStart) {
    // A line break is sure to be found, as the character just before summaryStart is one.
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end + 1 - at);
    at = end + 1;
    if (line == "Out of memory!\n") {
      output.outOfMemoryLines++;
      continue;
    }
    std::string name;
    // The leading space keeps the two endings apart: "a decompressed." does not end with "
    // compressed."
    if (EndsWith(line, " compressed.\n")) {
      output.compressedLines++;
      name = line.substr(0, line.size() - strlen(" compressed.\n"));
    } else if (EndsWith(line, " decompressed.\n")) {
      output.decompressedLines++;
      name = line.substr(0, line.size() - strlen(" decompressed.\n"));
    } else {
      return output;
    }
    // A mismatch does not make the output ill-formed; the caller has to check this field too,
    // which keeps the last such name.
    if (!StartsWith(name, directoryPrefix) || name.size() == directoryPrefix.size())
      output.fileLinePrefixMismatch = name;
  }
  output.wellFormed = 1;
  return output;
}
