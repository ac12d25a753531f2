// Fixed-point text of the numbers in the messages: halves are rounded away
// from zero, and a minus sign stands only before a negative nonzero value.
#include "cli/cli.h"

#include <cmath>
#include <cstdio>

void FormatFixed(double value, int decimals, char* text, size_t capacity) {
  if (!std::isfinite(value)) {
    snprintf(text, capacity, decimals == 0 ? "%.0f" : "%f", value);
    return;
  }
  const char* sign = value < 0 ? "-" : "";
  double magnitude = std::fabs(value);
  double whole = std::floor(magnitude);
  double fraction = magnitude - whole;  // exact

  if (decimals == 0) {
    if (fraction >= 0.5) whole += 1;
    snprintf(text, capacity, "%s%.0f", sign, whole);
    return;
  }

  // A fraction that is a multiple of 1/128 has at most seven decimals, so it
  // may lie exactly halfway between two six-decimal texts: round it here.
  // Any other fraction is never a tie, and the C library rounds it right.
  double scaled = fraction * 128;
  if (scaled == std::floor(scaled)) {
    int millionths = (static_cast<int>(scaled) * 78125 + 5) / 10;
    if (millionths == 1000000) {
      whole += 1;
      millionths = 0;
    }
    snprintf(text, capacity, "%s%.0f.%06d", sign, whole, millionths);
    return;
  }
  snprintf(text, capacity, "%s%.6f", sign, magnitude);
}
