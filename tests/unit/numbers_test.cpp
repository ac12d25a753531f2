// The numbers of -t and -m as read, and as the messages print them.
#include "cli/cli.h"
#include "tests/unit/program_test.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// One row of the reading table. `what` becomes the last part of the test's name, so each row needs
// its own, made of letters, digits or underscores, or GoogleTest rejects the suite.
struct ReadCase {
  const char* what;
  const char* text;
  double value;
};

class ReadNumberTest : public ::testing::TestWithParam<ReadCase> {};

// The value must match to the last bit, with no tolerance, so a reader that is off by one rounding
// step fails. Two zeros of opposite sign compare equal here, which is why the sign of zero has a
// test of its own below. A NaN would fail the comparison anyway; the separate check names that
// failure plainly.
TEST_P(ReadNumberTest, ReadsLikeAtof) {
  const ReadCase& row = GetParam();
  double value = ReadNumber(row.text);
  EXPECT_FALSE(std::isnan(value));
  EXPECT_EQ(value, row.value) << '"' << row.text << '"';
}

// What strtod returns on overflow: positive infinity where doubles are IEEE, so equality with it
// is exact.
const double kInfinity = HUGE_VAL;

// The longest numeric start of the text counts and the rest is ignored: "2ex" gives 2, since an
// exponent letter without digits is not part of the number. Unlike a C99 strtod, the reader must
// take D as an exponent letter ("1d3" is 1000) and must stop at the x of "0x10" and at words such
// as "inf", all of which give 0. In the tie rows 9007199254740993 is 2^53 + 1, halfway between two
// doubles; a single 1 far behind the point is enough to round it up to ...994.
const ReadCase kReadCases[] = {
    {"Empty", "", 0},
    {"Letters", "abc", 0},
    {"Integer", "50", 50},
    {"LeadingWhiteSpace", "  \t\n\v\f\r12", 12},
    {"PlusSign", "+7", 7},
    {"NegativeFraction", "-3.5", -3.5},
    {"NoWholeDigits", ".5", 0.5},
    {"NoFractionDigits", "5.", 5},
    {"PointAlone", ".", 0},
    {"MinusAlone", "-", 0},
    {"PlusAlone", "+", 0},
    {"SpaceAfterTheSign", "- 5", 0},
    {"Exponent", "1e3", 1000},
    {"CapitalExponent", "1E3", 1000},
    {"ExponentD", "1d3", 1000},
    {"CapitalExponentDNegative", "1D-2", 0.01},
    {"ExponentWithPlus", "2.5e+1", 25},
    {"ExponentLetterAlone", "2e", 2},
    {"ExponentSignAlone", "2e+", 2},
    {"ExponentLetterThenLetter", "2ex", 2},
    {"ExponentDSignAlone", "2d-", 2},
    {"LetterAfterTheExponent", "1.5e1x", 15},
    {"PointInTheExponent", "1e3.5", 1000},
    {"SecondPoint", "1.2.3", 1.2},
    {"SpaceInside", "1 2", 1},
    {"CommaInside", "1,5", 1},
    {"TrailingLetters", "50abc", 50},
    {"ExponentOfFifty", "5e1", 50},
    {"ExponentWithoutDigits", "e5", 0},
    {"PointThenExponent", ".e5", 0},
    {"HexInteger", "0x10", 0},
    {"HexFloat", "0x1p3", 0},
    {"InfWord", "inf", 0},
    {"NegativeInfWord", "-INF", 0},
    {"InfinityWord", "infinity", 0},
    {"NanWord", "nan", 0},
    {"NanWithPayload", "NAN(1)", 0},
    {"OneTenth", "0.1", 0.1},
    {"Hundred", "100", 100},
    {"NearTheLargest", "1e308", 1e308},
    {"Overflow", "1e309", kInfinity},
    {"NegativeOverflow", "-1e400", -kInfinity},
    {"Underflow", "1e-400", 0},
    {"SmallestSubnormal", "4.9406564584124654e-324", 4.9406564584124654e-324},
    {"SmallestNormal", "2.2250738585072014e-308", 2.2250738585072014e-308},
    {"LongFractionScaledUp",
     "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000001e84",
     1},
    {"ThirtyDigits", "123456789012345678901234567890", 123456789012345678901234567890.0},
    {"TieRoundsToEven", "9007199254740993", 9007199254740992.0},  // ties to even, as strtod rounds
    {"AboveTheTieRoundsUp", "9007199254740993.0000000000000000000000001", 9007199254740994.0},
    {"HugeExponent", "1e99999999999999999999", kInfinity},
    {"HugeNegativeExponent", "1e-99999999999999999999", 0},
};

// Yields names such as Texts/ReadNumberTest.ReadsLikeAtof/Empty, which a test filter can pick out.
INSTANTIATE_TEST_SUITE_P(Texts, ReadNumberTest, ::testing::ValuesIn(kReadCases), NameAfterRow);

// Digits and exponent must be weighed together before the range is judged. A 1 with 400 zeros is
// 1e400 and overflows, yet with "e-400" behind it the result is exactly 1. Likewise the 5 after
// 1000 zeros stands at decimal place 1001, and "e1001" brings it back to 5.
TEST(ReadNumberLongTest, ManyDigitsOverflowAndUnderflow) {
  EXPECT_EQ(ReadNumber(("1" + std::string(400, '0')).c_str()), kInfinity);
  EXPECT_EQ(ReadNumber(("-1" + std::string(400, '0')).c_str()), -kInfinity);
  EXPECT_EQ(ReadNumber(("0." + std::string(400, '0') + "1").c_str()), 0);
  EXPECT_EQ(ReadNumber(("1" + std::string(400, '0') + "e-400").c_str()), 1);
  EXPECT_EQ(ReadNumber(("0." + std::string(1000, '0') + "5e1001").c_str()), 5);
}

// Uses signbit because -0.0 == 0.0 holds, so an equality check could not tell the two apart.
TEST(ReadNumberLongTest, NegativeZeroKeepsItsSign) {
  EXPECT_TRUE(std::signbit(ReadNumber("-0")));
  EXPECT_TRUE(std::signbit(ReadNumber("-0.000")));
  EXPECT_FALSE(std::signbit(ReadNumber("0")));
}

struct FormatCase {
  const char* what;
  double value;
  int decimals;
  const char* text;
};

class FormatFixedTest : public ::testing::TestWithParam<FormatCase> {};

// The rule applies to the double as stored, not to the decimal text in the source. 0.0078125 is
// exactly 2^-7, a true half at six decimals, and becomes 0.007813; 2.9999995 is stored slightly
// below the half and becomes 2.999999. A negative value that rounds to zero keeps its minus ("-0"
// for -0.4), while negative zero itself prints without one.
TEST_P(FormatFixedTest, RoundsHalvesAwayFromZero) {
  const FormatCase& row = GetParam();
  char text[kFormattedNumberCapacity];
  FormatFixed(row.value, row.decimals, text, sizeof text);
  EXPECT_STREQ(text, row.text) << row.value;
}

// The C library rounds exact halves to even; these texts follow the rule of
// the messages instead.
const FormatCase kFormatCases[] = {
    {"Zero", 0, 0, "0"},
    {"NegativeZero", -0.0, 0, "0"},
    {"BelowHalf", 0.4, 0, "0"},
    {"Half", 0.5, 0, "1"},
    {"OneAndAHalf", 1.5, 0, "2"},
    {"TwoAndAHalf", 2.5, 0, "3"},
    {"NegativeTwoAndAHalf", -2.5, 0, "-3"},
    {"NegativeHalf", -0.5, 0, "-1"},
    {"NegativeBelowHalf", -0.4, 0, "-0"},
    {"TinyNegative", -1e-300, 0, "-0"},
    {"JustBelowHalf", 0.49999999999999994, 0, "0"},
    {"Whole", 1808, 0, "1808"},
    {"NegativeWhole", -1, 0, "-1"},
    {"TwoToThe32", 4294967296.0, 0, "4294967296"},
    {"LargeHalf", 2251799813685248.5, 0, "2251799813685249"},
    {"TwentyOneDigits", 1e20, 0, "100000000000000000000"},
    {"ZeroWithDecimals", 0, 6, "0.000000"},
    {"NegativeZeroWithDecimals", -0.0, 6, "0.000000"},
    {"WholeWithDecimals", 150, 6, "150.000000"},
    {"NegativeWithDecimals", -12.5, 6, "-12.500000"},
    {"HalfAfterAnEvenDigit", 0.0078125, 6, "0.007813"},
    {"NegativeHalfAfterAnEvenDigit", -0.0078125, 6, "-0.007813"},
    {"AnotherHalfAfterAnEvenDigit", 0.0390625, 6, "0.039063"},
    {"HalfAfterAnOddDigit", 0.0234375, 6, "0.023438"},
    {"JustBelowHalfInBinary", 2.9999995, 6, "2.999999"},
    {"RoundsUpToOne", 0.9999999, 6, "1.000000"},
    {"JustBelowHalfNearHundred", 99.99999949999999, 6, "99.999999"},
    {"TinyNegativeWithDecimals", -0.0000001, 6, "-0.000000"},
    {"TinyWithDecimals", 1e-7, 6, "0.000000"},
    {"SeventyPercent", 70 * 0.01 * 100, 6, "70.000000"},
    {"HalfAboveOne", 1.0000005, 6, "1.000001"},
};

INSTANTIATE_TEST_SUITE_P(Values, FormatFixedTest, ::testing::ValuesIn(kFormatCases), NameAfterRow);

// Checks that the capacity holds a very long text: -1e300 with six decimals takes a sign, 301
// digits, a point, six zeros and the terminator, 310 bytes in all. A double of this size has no
// fraction, so snprintf can serve as the reference.
TEST(FormatFixedLargeTest, EveryDigitOfALargeValue) {
  char text[kFormattedNumberCapacity];
  FormatFixed(-1e300, 6, text, sizeof text);
  char expected[kFormattedNumberCapacity];
  snprintf(expected, sizeof expected, "%f", -1e300);  // no rounding at stake here
  EXPECT_STREQ(text, expected);
  FormatFixed(1e300, 0, text, sizeof text);
  snprintf(expected, sizeof expected, "%.0f", 1e300);
  EXPECT_STREQ(text, expected);
}

}  // namespace
