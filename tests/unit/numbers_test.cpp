// The numbers of -t and -m as read, and as the messages print them.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

struct ReadCase {
  const char* text;
  double value;
};

// Names the row in failure messages.
void PrintTo(const ReadCase& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class ReadNumberTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadNumberTest, ReadsLikeAtof) {
  const ReadCase& row = GetParam();
  double value = ReadNumber(row.text);
  EXPECT_FALSE(std::isnan(value));
  EXPECT_EQ(value, row.value) << '"' << row.text << '"';
}

const double kInfinity = HUGE_VAL;

const ReadCase kReadCases[] = {
    {"", 0},
    {"abc", 0},
    {"50", 50},
    {"  \t\n\v\f\r12", 12},
    {"+7", 7},
    {"-3.5", -3.5},
    {".5", 0.5},
    {"5.", 5},
    {".", 0},
    {"-", 0},
    {"+", 0},
    {"- 5", 0},
    {"1e3", 1000},
    {"1E3", 1000},
    {"1d3", 1000},
    {"1D-2", 0.01},
    {"2.5e+1", 25},
    {"2e", 2},
    {"2e+", 2},
    {"2ex", 2},
    {"2d-", 2},
    {"1.5e1x", 15},
    {"1e3.5", 1000},
    {"1.2.3", 1.2},
    {"1 2", 1},
    {"1,5", 1},
    {"50abc", 50},
    {"5e1", 50},
    {"e5", 0},
    {".e5", 0},
    {"0x10", 0},
    {"0x1p3", 0},
    {"inf", 0},
    {"-INF", 0},
    {"infinity", 0},
    {"nan", 0},
    {"NAN(1)", 0},
    {"0.1", 0.1},
    {"100", 100},
    {"1e308", 1e308},
    {"1e309", kInfinity},
    {"-1e400", -kInfinity},
    {"1e-400", 0},
    {"4.9406564584124654e-324", 4.9406564584124654e-324},
    {"2.2250738585072014e-308", 2.2250738585072014e-308},
    {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000001e84",
     1},
    {"123456789012345678901234567890", 123456789012345678901234567890.0},
    {"9007199254740993", 9007199254740992.0},  // ties to even, as strtod rounds
    {"9007199254740993.0000000000000000000000001", 9007199254740994.0},
    {"1e99999999999999999999", kInfinity},
    {"1e-99999999999999999999", 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, ReadNumberTest, ::testing::ValuesIn(kReadCases));

TEST(ReadNumberLongTest, ManyDigitsOverflowAndUnderflow) {
  EXPECT_EQ(ReadNumber(("1" + std::string(400, '0')).c_str()), kInfinity);
  EXPECT_EQ(ReadNumber(("-1" + std::string(400, '0')).c_str()), -kInfinity);
  EXPECT_EQ(ReadNumber(("0." + std::string(400, '0') + "1").c_str()), 0);
  EXPECT_EQ(ReadNumber(("1" + std::string(400, '0') + "e-400").c_str()), 1);
  EXPECT_EQ(ReadNumber(("0." + std::string(1000, '0') + "5e1001").c_str()), 5);
}

TEST(ReadNumberLongTest, NegativeZeroKeepsItsSign) {
  EXPECT_TRUE(std::signbit(ReadNumber("-0")));
  EXPECT_TRUE(std::signbit(ReadNumber("-0.000")));
  EXPECT_FALSE(std::signbit(ReadNumber("0")));
}

struct FormatCase {
  double value;
  int decimals;
  const char* text;
};

void PrintTo(const FormatCase& row, std::ostream* os) {
  *os << row.value << " with " << row.decimals << " decimals";
}

class FormatFixedTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatFixedTest, RoundsHalvesAwayFromZero) {
  const FormatCase& row = GetParam();
  char text[kFormattedNumberCapacity];
  FormatFixed(row.value, row.decimals, text, sizeof text);
  EXPECT_STREQ(text, row.text) << row.value;
}

// The C library rounds exact halves to even; these texts follow the rule of
// the messages instead.
const FormatCase kFormatCases[] = {
    {0, 0, "0"},
    {-0.0, 0, "0"},
    {0.4, 0, "0"},
    {0.5, 0, "1"},
    {1.5, 0, "2"},
    {2.5, 0, "3"},
    {-2.5, 0, "-3"},
    {-0.5, 0, "-1"},
    {-0.4, 0, "-0"},
    {-1e-300, 0, "-0"},
    {0.49999999999999994, 0, "0"},
    {1808, 0, "1808"},
    {-1, 0, "-1"},
    {4294967296.0, 0, "4294967296"},
    {2251799813685248.5, 0, "2251799813685249"},
    {1e20, 0, "100000000000000000000"},
    {0, 6, "0.000000"},
    {-0.0, 6, "0.000000"},
    {150, 6, "150.000000"},
    {-12.5, 6, "-12.500000"},
    {0.0078125, 6, "0.007813"},
    {-0.0078125, 6, "-0.007813"},
    {0.0390625, 6, "0.039063"},
    {0.0234375, 6, "0.023438"},
    {2.9999995, 6, "2.999999"},  // a little below the half in binary
    {0.9999999, 6, "1.000000"},
    {99.99999949999999, 6, "99.999999"},
    {-0.0000001, 6, "-0.000000"},
    {1e-7, 6, "0.000000"},
    {70 * 0.01 * 100, 6, "70.000000"},
    {1.0000005, 6, "1.000001"},
};

INSTANTIATE_TEST_SUITE_P(Values, FormatFixedTest, ::testing::ValuesIn(kFormatCases));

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
