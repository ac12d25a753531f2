// ReadNumber on any text: never NaN, and always the value that strtod gives
// for the same number written out plainly (d and D as e), found here by a
// scan of its own. The text sits in a block of exactly its size, so a read
// past the terminator is caught.
#include "cli/cli.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static int IsDigit(char c) { return c >= '0' && c <= '9'; }

static int IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static int IsExponentLetter(char c) { return c == 'e' || c == 'E' || c == 'd' || c == 'D'; }

// The longest prefix of text that is a number, as strtod would accept it with
// e for the exponent; empty when text does not start with a number.
static std::string PlainNumber(const char* text) {
  size_t at = 0;
  while (IsSpace(text[at])) at++;
  std::string plain;
  if (text[at] == '+' || text[at] == '-') plain += text[at++];
  size_t digitCount = 0;
  for (; IsDigit(text[at]); at++, digitCount++) plain += text[at];
  if (text[at] == '.') {
    plain += text[at++];
    for (; IsDigit(text[at]); at++, digitCount++) plain += text[at];
  }
  if (digitCount == 0) return std::string();

  if (IsExponentLetter(text[at])) {
    size_t signLength = text[at + 1] == '+' || text[at + 1] == '-' ? 1 : 0;
    if (IsDigit(text[at + 1 + signLength])) {
      plain += 'e';
      plain.append(text + at + 1, signLength);
      for (at += 1 + signLength; IsDigit(text[at]); at++) plain += text[at];
    }
  }
  return plain;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';

  double value = ReadNumber(text);
  if (std::isnan(value)) {
    fprintf(stderr, "ReadNumber gave NaN\n");
    abort();
  }

  std::string plain = PlainNumber(text);
  double expected = 0;
  if (!plain.empty()) {
    char* end = nullptr;
    expected = strtod(plain.c_str(), &end);
    if (end != plain.c_str() + plain.size()) {
      fprintf(stderr, "strtod stopped early in \"%s\"\n", plain.c_str());
      abort();
    }
  }
  // The sign of a zero counts as well, except for a text without a number,
  // which reads as a zero of either sign.
  int agrees = plain.empty() ? value == 0
                             : value == expected && std::signbit(value) == std::signbit(expected);
  if (!agrees) {
    fprintf(stderr, "ReadNumber gave %a where \"%s\" is %a\n", value, plain.c_str(), expected);
    abort();
  }
  free(text);
  return 0;
}
