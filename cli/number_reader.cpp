// Reading the numbers of the -t and -m options.
//
// The accepted text is gathered into a plain "digits e exponent" form and
// converted by strtod, which rounds correctly. Only the leading significant
// digits are kept, enough for any double; a nonzero digit beyond them is
// stood in for by one trailing 1, so that rounding still sees it.
#include "cli/cli.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

enum { kKeptDigits = 800 };

// Beyond this power of ten, up or down, the kept digits give an infinity or a
// zero whatever they are.
static const long long kExponentLimit = 100000;

// The written exponent stops growing far beyond the length of any text, so
// the shift that the digits themselves add (one per digit) never overflows the
// sum or hides a written exponent that would bring the value back in range.
static const long long kExponentSaturation = LLONG_MAX / 4;

static int IsDigit(char c) { return c >= '0' && c <= '9'; }

static int IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static long long ClampExponent(long long exponent) {
  if (exponent > kExponentLimit) return kExponentLimit;
  if (exponent < -kExponentLimit) return -kExponentLimit;
  return exponent;
}

// The exponent after e, E, d or D, or 0 when no digit follows the letter (the
// letter then ends the number). Values are read as atof of Microsoft's C
// runtimes before Visual Studio 2015 read them, which took d and D (Fortran's
// exponent letters for double precision) beside e and E. Neither glibc nor
// the later runtimes do, so the reader is the program's own, and the Linux
// and Windows programs read every value alike.
static long long ReadExponent(const char* text) {
  if (*text != 'e' && *text != 'E' && *text != 'd' && *text != 'D') return 0;
  text++;
  int negative = 0;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long exponent = 0;
  for (; IsDigit(*text); text++)
    exponent =
        exponent < kExponentSaturation / 10 ? exponent * 10 + (*text - '0') : kExponentSaturation;
  return negative ? -exponent : exponent;
}

double ReadNumber(const char* text) {
  while (IsWhiteSpace(*text)) text++;
  int negative = 0;
  if (*text == '+' || *text == '-') negative = *text++ == '-';

  char digits[kKeptDigits + 2];
  int kept = 0;
  int droppedNonzero = 0;
  int sawDigit = 0;
  long long exponent = 0;  // value = digits x 10^exponent
  for (; IsDigit(*text); text++) {
    sawDigit = 1;
    if (kept == 0 && *text == '0') continue;
    if (kept < kKeptDigits) {
      digits[kept++] = *text;
    } else {
      droppedNonzero |= *text != '0';
      exponent++;
    }
  }
  if (*text == '.') {
    for (text++; IsDigit(*text); text++) {
      sawDigit = 1;
      if (kept == 0 && *text == '0') {
        exponent--;
      } else if (kept < kKeptDigits) {
        digits[kept++] = *text;
        exponent--;
      } else {
        droppedNonzero |= *text != '0';
      }
    }
  }
  if (!sawDigit) return 0;
  if (kept == 0) return negative ? -0.0 : 0.0;
  if (droppedNonzero) {
    digits[kept++] = '1';
    exponent--;
  }
  digits[kept] = '\0';

  exponent = ClampExponent(exponent + ReadExponent(text));
  char plain[1 + kKeptDigits + 2 + 24];
  snprintf(plain, sizeof plain, "%s%se%lld", negative ? "-" : "", digits, exponent);
  return strtod(plain, nullptr);
}
