// The command line, run in-process through RunProgram and ParseCommandLine:
// the exact bytes printed, the exit status, the settings that result, and
// that nothing is touched before the arguments have been accepted.
#include "cli/cli.h"
#include "tests/support/expected_usage.h"
#include "tests/unit/program_test.h"

#include <cmath>
#include <cstring>

namespace {

using Arguments = std::vector<std::string>;
using Names = std::vector<std::string>;

// Checks argument handling against a simulated volume that logs drive queries, searches, opens,
// heap reservations and compression switches. The fixture fills that volume with a small tree.
// Tests then either run the whole program with RunCapturing or stop after parsing with
// ParseCapturing, and compare the output, the global runSettings and the logs. Most cases are
// table rows fed to a parameterized test that holds the assertions. Settings, totals and logs are
// shared state, so a failing reservation must be armed before the run it is meant for. A test that
// ends before the driver's own cleanup must release any -x list itself.
const char kNothingDone[] =
    "\n0 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.\n";

// The fixture shared by the tables below. Its file sizes are part of the expected summaries, so
// changing one changes the byte counts in the run table.
class CommandLineTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // File names without a directory resolve against this, which is why a.txt becomes
    // C:\work\a.txt in the accepted rows.
    testVolume.currentDirectory = "C:\\work";
    // The sizes sit on chosen sides of the default threshold of 0.75. C:\data\a.txt would take
    // 12288 of 16384 bytes, exactly 0.75, so it is compressed and frees 4096. b.dat is stored
    // compressed at 8192 of 10000 bytes, above the 7500 allowed, so -d decompresses it at a cost
    // of 1808.
    AddTree({
        {"C:\\work", kDirectory},
        {"C:\\work\\a.txt", kFile, 1000, 100},
        {"C:\\data", kDirectory},
        {"C:\\data\\a.txt", kFile, 16384, 12288},
        {"C:\\data\\b.dat", kCompressedFile, 10000, 8192},
    });
  }

  // Nothing was asked of the volume: no run got past the arguments.
  void ExpectVolumeUntouched() {
    // An empty log here also proves that the drive was not asked whether it supports compression,
    // a step that comes before the first search.
    EXPECT_TRUE(testVolume.volumeRoots.empty());
    EXPECT_TRUE(testVolume.searches.empty());
    EXPECT_TRUE(testVolume.opened.empty());
    // An empty string means the file's compression was never switched on or off.
    EXPECT_EQ(SwitchesOf("C:\\data\\a.txt"), "");
  }
};

TEST_F(CommandLineTest, NoArgumentsPrintsTheUsage) {
  // The status starts at a value no test expects, so a run that fails to set it can't pass by
  // accident.
  int status = -1;
  EXPECT_EQ(RunCapturing({}, &status), kExpectedUsage);
  EXPECT_EQ(status, 1);
  ExpectVolumeUntouched();
}

// Every argument vector that ends the run before any file is touched.
struct RejectedCase {
  const char* what;
  Arguments arguments;
  std::string output;
};

// Combines the fixture with a table row; GoogleTest builds a fresh fixture for each row, so one
// row's volume logs don't reach the next.
class RejectedTest : public CommandLineTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedTest, PrintsTheMessageAndEndsWithStatusOne) {
  const RejectedCase& row = GetParam();
  int status = -1;
  EXPECT_EQ(RunCapturing(row.arguments, &status), row.output);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(testVolume.searches.empty());
  EXPECT_TRUE(testVolume.opened.empty());
  // Rows such as OnlyManyOptions have already stored an -x value when the run is refused, and a
  // refused run can leave that list behind.
  ReleaseExclusionsLeftByParsing();
}

// Adding a char to a std::string appends it even when it is zero, so Invalid('\0') keeps the zero
// byte in the middle of the message. Building the text as a C string would cut it off after the
// dash.
std::string Invalid(char letter) {
  return std::string("The -") + letter + " option is not a valid option.\n";
}

// Takes the value as printed, with six decimals, because the printed form can hide the reason for
// the refusal: -t100.0000001 is above 100 yet prints as 100.000000, and -t-0.0000001 prints as
// -0.000000.
std::string Threshold(const char* value) {
  return std::string("Invalid compression threshold of ") + value + "% specified.\n";
}

// Takes text rather than a number because the sign of a rounded zero matters: -0.4 is refused and
// prints as -0. Halves round away from zero, so -2.5 prints as -3.
std::string Minimum(const char* value) {
  return std::string("Invalid minimum file size of ") + value + " bytes specified.\n";
}

const char kNoFileName[] = "No file name was specified.\n";
const char kNoCompression[] = "The specified volume does not support file-level compression.\n";

// A threshold must be above 0 and at most 100, and a minimum must not be below 0. Text that
// doesn't start with a decimal number reads as 0, so -tabc and -tinf are refused as zero, and
// -t0x32 stops at the x. A rejected option is reported before a missing file name: -s -k names the
// k, although no file was given either.
const RejectedCase kRejectedCases[] = {
    {"QuestionMark", {"-?"}, Invalid('?')},
    {"DoubleDash", {"--"}, Invalid('-')},
    {"LoneDash", {"-"}, Invalid('\0')},
    {"UnknownLetter", {"C:\\data\\*.*", "-a"}, Invalid('a')},
    {"UnknownCapital", {"-Z", "C:\\data\\*.*"}, Invalid('Z')},
    {"LongOptionWord", {"-help"}, Invalid('h')},
    {"FirstRejectedCounts", {"-?", "-t0"}, Invalid('?')},
    {"RejectedHidesMissingSpecification", {"-s", "-k"}, Invalid('k')},
    {"RejectedAfterSpecificationAndGoodOptions",
     {"C:\\data\\*.*", "-s", "-xzip", "-t50", "-!"},
     Invalid('!')},
    {"ThresholdMissing", {"C:\\data\\*.*", "-t"}, Threshold("0.000000")},
    {"ThresholdZero", {"C:\\data\\*.*", "-t0"}, Threshold("0.000000")},
    {"ThresholdNotANumber", {"C:\\data\\*.*", "-tabc"}, Threshold("0.000000")},
    {"ThresholdNegativeZero", {"C:\\data\\*.*", "-t-0"}, Threshold("0.000000")},
    {"ThresholdTooLarge", {"C:\\data\\*.*", "-t150"}, Threshold("150.000000")},
    {"ThresholdJustAboveHundred", {"C:\\data\\*.*", "-t100.0000001"}, Threshold("100.000000")},
    {"ThresholdNegative", {"C:\\data\\*.*", "-T-12.5"}, Threshold("-12.500000")},
    {"ThresholdTiny", {"C:\\data\\*.*", "-t-0.0000001"}, Threshold("-0.000000")},
    {"ThresholdHex", {"C:\\data\\*.*", "-t0x32"}, Threshold("0.000000")},
    {"ThresholdInfinityWord", {"C:\\data\\*.*", "-tinf"}, Threshold("0.000000")},
    {"MinimumNegative", {"C:\\data\\*.*", "-m-1"}, Minimum("-1")},
    {"MinimumHalfRoundsAway", {"C:\\data\\*.*", "-m-2.5"}, Minimum("-3")},
    {"MinimumRoundsToMinusZero", {"C:\\data\\*.*", "-M-0.4"}, Minimum("-0")},
    {"MinimumLargeNegative", {"C:\\data\\*.*", "-m-1e6"}, Minimum("-1000000")},
    {"OnlyOptions", {"-s"}, kNoFileName},
    {"OnlyManyOptions", {"-s", "-d", "-q", "-t50", "-m10", "-xzip"}, kNoFileName},
    {"ValueAsOwnArgumentIsNoOption", {"-t", "50"}, Threshold("0.000000")},
};

// GoogleTest requires the generated names to be unique within the suite and to hold only letters,
// digits and underscores, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Arguments, RejectedTest, ::testing::ValuesIn(kRejectedCases),
                         NameAfterRow);

// The specification comes before the bad option here, so this shows that the drive is not queried
// as soon as a file name is seen but only after the arguments have been accepted.
TEST_F(CommandLineTest, RejectedOptionAsksTheVolumeNothing) {
  int status = -1;
  EXPECT_EQ(RunCapturing({"C:\\data\\*.*", "-?"}, &status), Invalid('?'));
  EXPECT_EQ(status, 1);
  ExpectVolumeUntouched();
}

TEST_F(CommandLineTest, LoneDashPrintsAZeroByte) {
  int status = -1;
  // The expected bytes are spelled out without the Invalid helper, so a mistake there can't hide.
  // The length comes from sizeof less the terminator, because strlen would stop at the embedded
  // zero after five characters.
  static const char expected[] = "The -\0 option is not a valid option.\n";
  EXPECT_EQ(RunCapturing({"-"}, &status), std::string(expected, sizeof expected - 1));
  EXPECT_EQ(status, 1);
}

// A volume that can't compress single files, or can't be asked.
struct VolumeCase {
  const char* what;
  const char* fileSpec;
  // The root strings the volume is expected to be asked about, in order. The root is the first
  // three characters of the full path, so a UNC path yields two backslashes and the first letter
  // of the server, which names no drive.
  Names roots;
};

class VolumeTest : public CommandLineTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeTest, RefusedBeforeAnyFileIsTouched) {
  const VolumeCase& row = GetParam();
  AddDrive("D:\\", 0x0002 | 0x0004);  // case-preserving names, but no per-file compression
  int status = -1;
  EXPECT_EQ(RunCapturing({row.fileSpec, "-xzip"}, &status), kNoCompression);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(testVolume.volumeRoots, row.roots);
  EXPECT_TRUE(testVolume.searches.empty());
  EXPECT_TRUE(testVolume.opened.empty());
  // The scratch copy is reserved only after the volume has been accepted, so at this point at most
  // the list itself remains to be released.
  EXPECT_EQ(runSettings.exclusionScratch, nullptr);
  ReleaseExclusionsLeftByParsing();
}

// A drive that lacks the feature and a root that can't be queried end the same way, with the same
// message and status.
const VolumeCase kVolumeCases[] = {
    {"DriveWithoutCompression", "D:\\data\\*.*", {"D:\\"}},
    {"UnknownDrive", "E:\\*.*", {"E:\\"}},
    {"UncPath", "\\\\server\\share\\*.*", {"\\\\s"}},
};

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeTest, ::testing::ValuesIn(kVolumeCases), NameAfterRow);

// Settings that parsing accepts. A row names only what differs from the
// defaults: the default settings, and a.txt as the file specification.
struct AcceptedCase {
  // The rows use designated initializers, which must follow the order of declaration, so a field
  // inserted or moved here has to keep to the order used in the table.
  const char* what;
  Arguments arguments;
  // The -t percentage times 0.01, the share of its size that a file may take on disk and still
  // count as worth compressing.
  double thresholdFraction = 0.75;
  double minimumSize = 0;
  int recurseSubdirectories = 0;
  int decompressMisfits = 0;
  int quiet = 0;
  const char* fileSpec = "C:\\work\\a.txt";
};

class AcceptedTest : public CommandLineTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedTest, FillsTheSettings) {
  const AcceptedCase& row = GetParam();
  // ParseCapturing reports through this whether the run should continue: nonzero after accepted
  // arguments, 0 after a refusal.
  int goesOn = -1;
  EXPECT_EQ(ParseCapturing(row.arguments, &goesOn), "");
  EXPECT_NE(goesOn, 0);
  // An exact comparison of doubles, so the rows must write the expected value with the same
  // arithmetic as the parser, as in 70 * 0.01.
  EXPECT_EQ(runSettings.thresholdFraction, row.thresholdFraction);
  EXPECT_EQ(runSettings.minimumSize, row.minimumSize);
  // The flags are set to 1, not counted: -s -s -S still expects 1.
  EXPECT_EQ(runSettings.recurseSubdirectories, row.recurseSubdirectories);
  EXPECT_EQ(runSettings.decompressMisfits, row.decompressMisfits);
  EXPECT_EQ(runSettings.quiet, row.quiet);
  EXPECT_STREQ(runSettings.fileSpec, row.fileSpec);
  // No row here gives -x a value of its own. This is what shows that -dxzip ignores everything
  // after the d, and that in -x zip the second argument is a file name. It also means there is no
  // list to release.
  EXPECT_EQ(runSettings.exclusionList, nullptr);
  EXPECT_TRUE(testVolume.opened.empty());
}

// 1e999 is beyond the range of a double and reads as infinity, which is accepted as a minimum.
const double kInfinity = HUGE_VAL;

// Numbers are read from the start of the value as far as they make sense: leading space is
// skipped, trailing letters are dropped, and D works as an exponent letter like E, so 2D3 is 2000.
// A minimum of -0 passes because it compares equal to 0. When an option or a specification is
// repeated, the last one wins.
const AcceptedCase kAcceptedCases[] = {
    {.what = "Defaults", .arguments = {"a.txt"}},
    {.what = "HundredPercent", .arguments = {"a.txt", "-t100"}, .thresholdFraction = 1},
    {.what = "ExponentPercent", .arguments = {"a.txt", "-t5e1"}, .thresholdFraction = 0.5},
    {.what = "TrailingLetters", .arguments = {"a.txt", "-t50abc"}, .thresholdFraction = 0.5},
    {.what = "LeadingSpace", .arguments = {"a.txt", "-t 50"}, .thresholdFraction = 0.5},
    {.what = "Capital",
     .arguments = {"a.txt", "-T50", "-M100"},
     .thresholdFraction = 0.5,
     .minimumSize = 100},
    // A product with 0.01, which differs from 70 / 100 in the last bit.
    {.what = "SeventyPercent", .arguments = {"a.txt", "-t70"}, .thresholdFraction = 70 * 0.01},
    {.what = "SmallPercent", .arguments = {"a.txt", "-t0.001"}, .thresholdFraction = 0.001 * 0.01},
    {.what = "LastThresholdCounts",
     .arguments = {"-t50", "a.txt", "-t60"},
     .thresholdFraction = 60 * 0.01},
    {.what = "MinimumAlone", .arguments = {"a.txt", "-m"}},
    {.what = "MinimumExponent", .arguments = {"a.txt", "-m1e3"}, .minimumSize = 1000},
    {.what = "MinimumExponentD", .arguments = {"a.txt", "-m2D3"}, .minimumSize = 2000},
    {.what = "MinimumFraction", .arguments = {"a.txt", "-m2.5"}, .minimumSize = 2.5},
    {.what = "MinimumNegativeZero", .arguments = {"a.txt", "-m-0"}},
    {.what = "MinimumInfinite", .arguments = {"a.txt", "-m1e999"}, .minimumSize = kInfinity},
    {.what = "LastMinimumCounts", .arguments = {"-m5", "-m7", "a.txt"}, .minimumSize = 7},
    {.what = "Flags",
     .arguments = {"-s", "-d", "-q", "a.txt"},
     .recurseSubdirectories = 1,
     .decompressMisfits = 1,
     .quiet = 1},
    {.what = "CapitalFlags",
     .arguments = {"-S", "-D", "-Q", "a.txt"},
     .recurseSubdirectories = 1,
     .decompressMisfits = 1,
     .quiet = 1},
    {.what = "RepeatedFlags", .arguments = {"-s", "-s", "a.txt", "-S"}, .recurseSubdirectories = 1},
    // The rest of a flag's argument is ignored.
    {.what = "SecondLetterIgnored", .arguments = {"-sq", "a.txt"}, .recurseSubdirectories = 1},
    {.what = "DecompressThenX", .arguments = {"-dxzip", "a.txt"}, .decompressMisfits = 1},
    // A value in an argument of its own is a file specification.
    {.what = "MinimumValueApart", .arguments = {"-m", "1000"}, .fileSpec = "C:\\work\\1000"},
    {.what = "ExclusionValueApart", .arguments = {"-x", "zip"}, .fileSpec = "C:\\work\\zip"},
    {.what = "LastSpecificationCounts",
     .arguments = {"a.txt", "C:\\data\\*.*"},
     .fileSpec = "C:\\data\\*.*"},
    {.what = "SlashLedIsASpecification",
     .arguments = {"/data/*.txt"},
     .fileSpec = "C:\\data\\*.txt"},
    {.what = "EmptyIsTheCurrentDirectory",
     .arguments = {"C:\\data\\*.*", ""},
     .fileSpec = "C:\\work"},
    {.what = "DriveRelative", .arguments = {"C:*.txt"}, .fileSpec = "C:\\work\\*.txt"},
};

INSTANTIATE_TEST_SUITE_P(Arguments, AcceptedTest, ::testing::ValuesIn(kAcceptedCases),
                         NameAfterRow);

TEST_F(CommandLineTest, ThresholdIsAProductNotAQuotient) {
  int goesOn = -1;
  ParseCapturing({"a.txt", "-t70"}, &goesOn);
  // In doubles 70 * 0.01 lands just above 0.7, while 70 / 100.0 lands just below. The difference
  // decides real files: 63 of 90 bytes passes with the product, but the quotient times 90 comes
  // out slightly under 63 and would refuse it.
  EXPECT_NE(runSettings.thresholdFraction, 70 / 100.0);
}

// A full path that doesn't fit is not taken; the last one that did stays.
TEST_F(CommandLineTest, UnresolvableSpecificationKeepsTheLastResolved) {
  std::string tooLong(MAX_PATH, 'n');
  int goesOn = -1;
  EXPECT_EQ(ParseCapturing({"a.txt", tooLong}, &goesOn), "");
  EXPECT_NE(goesOn, 0);
  EXPECT_STREQ(runSettings.fileSpec, "C:\\work\\a.txt");

  // Both resets are needed for the second half. The a.txt resolved by the first parse would
  // otherwise still be in the settings, and the drive query it caused would still be in the log.
  runSettings = RunSettings();
  testVolume.volumeRoots.clear();
  EXPECT_EQ(ParseCapturing({tooLong}, &goesOn), kNoFileName);
  EXPECT_EQ(goesOn, 0);
  EXPECT_TRUE(testVolume.volumeRoots.empty());
}

TEST_F(CommandLineTest, VolumeIsAskedOnceByTheDriveRoot) {
  int goesOn = -1;
  ParseCapturing({"C:\\data\\*.*"}, &goesOn);
  EXPECT_NE(goesOn, 0);
  // Comparing the whole log also fixes the number of queries: a second one, even for the same
  // root, fails the test.
  EXPECT_EQ(testVolume.volumeRoots, Names{"C:\\"});
  EXPECT_TRUE(testVolume.opened.empty());
  EXPECT_TRUE(testVolume.searches.empty());
}

// The -x values joined by commas and lower-cased, and what happens when
// their storage can't be had.
struct ListCase {
  const char* what;
  Arguments arguments;
  int failingReservation;  // 0 for none
  const char* list;        // null for absent
};

class ListTest : public CommandLineTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, BuildsTheExclusionList) {
  const ListCase& row = GetParam();
  // False makes this one reservation fail and lets later ones succeed. In GrowthFails, zip takes
  // the first, adding gif fails on the second and drops that value alone, and txt succeeds on the
  // third, leaving zip,txt.
  if (row.failingReservation) FailReservation(row.failingReservation, false);
  int goesOn = -1;
  EXPECT_EQ(ParseCapturing(row.arguments, &goesOn), "");
  EXPECT_NE(goesOn, 0);
  // After an accepted parse the list and its scratch copy are either both present or both absent.
  // If the scratch copy can't be reserved, the finished list is given up too and the run goes on
  // without exclusions, as ScratchCopyFails expects.
  if (row.list == nullptr) {
    EXPECT_EQ(runSettings.exclusionList, nullptr);
    EXPECT_EQ(runSettings.exclusionScratch, nullptr);
  } else {
    // An assertion that ends the test, because without a list there is no block whose size could
    // be looked up below.
    ASSERT_NE(runSettings.exclusionList, nullptr);
    EXPECT_STREQ(runSettings.exclusionList, row.list);
    // Each block has exactly the room of the text and its terminator.
    EXPECT_EQ(testVolume.heapBlocks[runSettings.exclusionList], strlen(row.list) + 1);
    ASSERT_NE(runSettings.exclusionScratch, nullptr);
    // The scratch block matches the list in size: zip,gif,txt needs 12 bytes in both.
    EXPECT_EQ(testVolume.heapBlocks[runSettings.exclusionScratch], strlen(row.list) + 1);
  }
  ReleaseExclusionsLeftByParsing();
}

// Reservations while parsing: one for the first value, one for each further
// value (a growth), and one for the scratch list at the end.
const ListCase kListCases[] = {
    {"None", {"a.txt"}, 0, nullptr},
    {"JoinedAndLowerCased", {"-xZIP", "-xgif,TXT", "-x", "a.txt"}, 0, "zip,gif,txt"},
    {"CapitalLetter", {"-XZIP", "a.txt"}, 0, "zip"},
    {"OnlyAsciiLowerCased", {"-x\xc9Z\xc9", "a.txt"}, 0, "\xc9z\xc9"},
    {"SpacesKept", {"-xzip, gif", "a.txt"}, 0, "zip, gif"},
    {"SeparatorsKept", {"-x,,zip,,", "a.txt"}, 0, ",,zip,,"},
    {"DotKept", {"-x.zip", "a.txt"}, 0, ".zip"},
    {"EmptyValuesIgnored", {"-x", "-X", "a.txt"}, 0, nullptr},
    {"FirstValueStorageFails", {"-xzip", "-xgif", "a.txt"}, 1, "gif"},
    {"GrowthFails", {"-xzip", "-xgif", "-xtxt", "a.txt"}, 2, "zip,txt"},
    {"LastGrowthFails", {"-xzip", "-xGIF", "a.txt"}, 2, "zip"},
    {"ScratchListFails", {"-xzip", "-xgif", "a.txt"}, 3, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Arguments, ListTest, ::testing::ValuesIn(kListCases), NameAfterRow);

TEST_F(CommandLineTest, ScratchListOnlyAfterTheVolumeCheck) {
  AddDrive("D:\\", 0);
  int goesOn = -1;
  ParseCapturing({"-xzip", "D:\\*.*"}, &goesOn);
  EXPECT_EQ(goesOn, 0);
  EXPECT_STREQ(runSettings.exclusionList, "zip");
  EXPECT_EQ(runSettings.exclusionScratch, nullptr);
  EXPECT_EQ(testVolume.reservations, 1);
  ReleaseExclusionsLeftByParsing();
}

// Whole runs: the per-file lines, the summary and the exit status.
struct RunStart {
  Arguments arguments;
  int failingReservation;  // and every one after it; 0 for none
};

struct RunEnd {
  int status;
  std::string output;
};

struct RunCase {
  const char* what;
  RunStart start;
  RunEnd end;
};

class RunTest : public CommandLineTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunTest, PrintsLinesAndSummary) {
  const RunCase& row = GetParam();
  // True makes this reservation and all later ones fail, unlike in the list test, so the program
  // can't recover by trying again.
  if (row.start.failingReservation) FailReservation(row.start.failingReservation, true);
  int status = -1;
  EXPECT_EQ(RunCapturing(row.start.arguments, &status), row.end.output);
  EXPECT_EQ(status, row.end.status);
  // The driver gives back the list and its scratch list.
  EXPECT_EQ(runSettings.exclusionList, nullptr);
  EXPECT_EQ(runSettings.exclusionScratch, nullptr);
}

// The byte figure is the net change over all files: with both files switched, 4096 freed less 1808
// taken gives 2288 more free space. Running out of memory sets the status to 1, but the summary is
// still printed after the message. In OutOfMemoryBelow the third reservation is the first one
// needed to enter a subdirectory, and the root itself holds no matching file, so the counts stay
// 0.
const RunCase kRunCases[] = {
    {"NothingMatches", {{"C:\\data\\*.none"}, 0}, {0, kNothingDone}},
    {"MoreFreeSpace",
     {{"C:\\data\\*.txt"}, 0},
     {0,
      "C:\\data\\a.txt compressed.\n"
      "\n1 file(s) compressed, 0 file(s) decompressed, 4096 bytes more free space.\n"}},
    {"LessFreeSpace",
     {{"C:\\data\\*.dat", "-d"}, 0},
     {0,
      "C:\\data\\b.dat decompressed.\n"
      "\n0 file(s) compressed, 1 file(s) decompressed, 1808 bytes less free space.\n"}},
    {"Both",
     {{"-d", "C:\\data\\*.*"}, 0},
     {0,
      "C:\\data\\a.txt compressed.\nC:\\data\\b.dat decompressed.\n"
      "\n1 file(s) compressed, 1 file(s) decompressed, 2288 bytes more free space.\n"}},
    {"Quiet",
     {{"-d", "-q", "C:\\data\\*.*"}, 0},
     {0, "\n1 file(s) compressed, 1 file(s) decompressed, 2288 bytes more free space.\n"}},
    // -sq is -s alone: the lines are printed.
    {"RecurseNotQuiet",
     {{"-sq", "C:\\data\\*.txt"}, 0},
     {0,
      "C:\\data\\a.txt compressed.\n"
      "\n1 file(s) compressed, 0 file(s) decompressed, 4096 bytes more free space.\n"}},
    {"ExcludedEverywhere",
     {{"-xTXT", "-s", "-d", "C:\\*.*"}, 0},
     {0,
      "C:\\data\\b.dat decompressed.\n"
      "\n0 file(s) compressed, 1 file(s) decompressed, 1808 bytes less free space.\n"}},
    // Only the last file specification is examined.
    {"LastSpecification",
     {{"C:\\data\\*.dat", "C:\\data\\*.txt", "-d"}, 0},
     {0,
      "C:\\data\\a.txt compressed.\n"
      "\n1 file(s) compressed, 0 file(s) decompressed, 4096 bytes more free space.\n"}},
    // The current directory itself: the directory named, passed over.
    {"EmptyArgument", {{""}, 0}, {0, kNothingDone}},
    {"OutOfMemory", {{"C:\\data\\*.*"}, 1}, {1, std::string("Out of memory!\n") + kNothingDone}},
    // The -x list takes the first two reservations; the walk's find record is the third.
    {"OutOfMemoryWithList",
     {{"-xzip", "C:\\data\\*.*"}, 3},
     {1, std::string("Out of memory!\n") + kNothingDone}},
    {"OutOfMemoryBelow",
     {{"-s", "C:\\*.txt"}, 3},
     {1,
      "Out of memory!\n"
      "\n0 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.\n"}},
};

INSTANTIATE_TEST_SUITE_P(Runs, RunTest, ::testing::ValuesIn(kRunCases), NameAfterRow);

TEST_F(CommandLineTest, EmptyArgumentSearchesTheCurrentDirectoryByName) {
  int status = -1;
  RunCapturing({""}, &status);
  // The search is for the directory's own name without a wildcard, so it finds the directory entry
  // and not the files inside; a.txt in it is never opened.
  EXPECT_EQ(testVolume.searches, Names{"C:\\work"});
  EXPECT_TRUE(testVolume.opened.empty());
}

TEST_F(CommandLineTest, OutOfMemoryAfterSomeFilesStillSummarises) {
  // The walk has to reach sub before zzz, since the reservation numbers below are counted in that
  // order.
  AddTree({
      {"C:\\data\\sub", kDirectory},
      {"C:\\data\\sub\\s.txt", kFile, 1000, 100},
      {"C:\\data\\zzz", kDirectory},
      {"C:\\data\\zzz\\z.txt", kFile, 1000, 100},
  });
  // 1 and 2: find record and saved pattern of C:\data; 3, 4, 5: sub-specification,
  // find record and saved pattern of sub; 6: the sub-specification of zzz.
  FailReservation(6, false);
  int status = -1;
  // The order of the lines shows that subdirectories are walked before the directory's own files.
  // Failing to enter zzz costs only that branch: a.txt in C:\data is still compressed afterwards.
  // The total is 900 bytes from s.txt plus 4096 from a.txt, which makes 4996.
  EXPECT_EQ(RunCapturing({"C:\\data\\*.txt", "-s"}, &status),
            "C:\\data\\sub\\s.txt compressed.\nOut of memory!\nC:\\data\\a.txt compressed.\n"
            "\n2 file(s) compressed, 0 file(s) decompressed, 4996 bytes more free space.\n");
  // One failed branch is enough for status 1, even though files were compressed.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(SwitchesOf("C:\\data\\zzz\\z.txt"), "");
}

TEST_F(CommandLineTest, SummaryNeverPrintsMinusZero) {
  // The total is negative when space was freed, and the summary prints the opposite sign as more
  // free space. Plainly negating 0.0 gives -0.0, which printf shows as -0, so both zeros are tried
  // and must print alike.
  runTotals.usedSpaceChange = 0.0;
  ::testing::internal::CaptureStdout();
  PrintSummary();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kNothingDone);

  runTotals.usedSpaceChange = -0.0;
  ::testing::internal::CaptureStdout();
  PrintSummary();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kNothingDone);
}

}  // namespace
