// FormatFixed with 0 and 6 decimals over any double. Each text is compared
// with a rounding of the value's exact decimal expansion done here digit by
// digit, parsed back, and checked for its sign; halves of whole numbers and
// ties at 1/128 are built on purpose, since random doubles rarely are one.
#include "cli/cli.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void Fail(const char* what, double value, int decimals, const char* text) {
  fprintf(stderr, "%s: FormatFixed(%a, %d) wrote \"%s\"\n", what, value, decimals, text);
  abort();
}

// The magnitude of value rounded to decimals places, halves away from zero,
// from its exact expansion (every double has at most 1074 fractional digits).
static std::string RoundedMagnitude(double value, int decimals) {
  static char exact[1600];
  snprintf(exact, sizeof exact, "%.1100f", std::fabs(value));
  std::string digits(exact);
  size_t point = digits.find('.');
  size_t keep = decimals == 0 ? point : point + 1 + decimals;
  int roundUp = digits[keep + (decimals == 0 ? 1 : 0)] >= '5';
  digits.resize(keep);

  for (size_t i = digits.size(); roundUp && i-- > 0;) {
    if (digits[i] == '.') continue;
    if (digits[i] == '9') {
      digits[i] = '0';
    } else {
      digits[i]++;
      roundUp = 0;
    }
  }
  if (roundUp) digits.insert(0, "1");
  return digits;
}

static void CheckFormat(double value, int decimals) {
  // One byte more than the formatter may use, so that a full buffer shows.
  char* text = static_cast<char*>(malloc(kFormattedNumberCapacity + 1));
  memset(text, 'X', kFormattedNumberCapacity + 1);
  FormatFixed(value, decimals, text, kFormattedNumberCapacity);
  if (text[kFormattedNumberCapacity] != 'X') Fail("wrote past its capacity", value, decimals, "");
  size_t length = strnlen(text, kFormattedNumberCapacity);
  if (length + 1 >= kFormattedNumberCapacity) Fail("filled its buffer", value, decimals, "");

  if ((text[0] == '-') != (value < 0)) Fail("wrong sign", value, decimals, text);
  if (std::isinf(value)) {
    if (strcmp(text + (value < 0), "inf") != 0) Fail("infinity", value, decimals, text);
    free(text);
    return;
  }

  std::string expected = (value < 0 ? "-" : "") + RoundedMagnitude(value, decimals);
  if (expected != text) {
    fprintf(stderr, "expected \"%s\"\n", expected.c_str());
    Fail("wrong digits", value, decimals, text);
  }

  // The text read back lies within half a unit of its last place (and the
  // rounding of strtod itself) from the value.
  double unit = decimals == 0 ? 1 : 1e-6;
  double readBack = strtod(text, nullptr);
  double slack = std::fabs(readBack) * 4 * 2.220446049250313e-16;
  if (std::fabs(readBack - value) > unit / 2 + slack)
    Fail("reads back too far", value, decimals, text);
  free(text);
}

// k + 1/2 with 0 decimals, and w + n/128 with 6 decimals for odd n (a tie at
// the seventh decimal), against digits worked out in integers.
static void CheckTies(uint64_t whole, unsigned n, int negative) {
  whole &= (uint64_t(1) << 44) - 1;
  n = (n % 64) * 2 + 1;
  double sign = negative ? -1 : 1;

  char text[kFormattedNumberCapacity];
  char expected[64];
  double half = sign * (static_cast<double>(whole) + 0.5);
  FormatFixed(half, 0, text, sizeof text);
  snprintf(expected, sizeof expected, "%s%" PRIu64, negative ? "-" : "", whole + 1);
  if (strcmp(text, expected) != 0) Fail("half not rounded away from zero", half, 0, text);

  double tie = sign * (static_cast<double>(whole) + n / 128.0);
  FormatFixed(tie, 6, text, sizeof text);
  uint64_t tenMillionths = uint64_t(n) * 78125;  // n/128 in units of 1e-7, ends in 5
  snprintf(expected, sizeof expected, "%s%" PRIu64 ".%06" PRIu64, negative ? "-" : "", whole,
           tenMillionths / 10 + 1);
  if (strcmp(text, expected) != 0) Fail("tie not rounded away from zero", tie, 6, text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t bytes[16] = {0};
  memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  double value = 0;
  memcpy(&value, bytes, sizeof value);
  uint64_t whole = 0;
  memcpy(&whole, bytes + 8, sizeof whole);

  if (!std::isnan(value)) {
    CheckFormat(value, 0);
    CheckFormat(value, 6);
  }
  CheckTies(whole, bytes[0], bytes[1] & 1);
  return 0;
}
