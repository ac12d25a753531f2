// The -x filter: which found names IsExcludedExtension passes over, for
// which lists.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

namespace {

// One row is one call of the filter. The lists hold no capital A to Z, so the rows vary only the
// case of the name's letters.
struct ExclusionCase {
  const char* what;
  const char* list;  // as parsing leaves it
  const char* name;
  // Compared by truth value only, so any nonzero answer counts as excluded.
  int excluded;
};

class ExclusionTest : public ProgramTest, public ::testing::WithParamInterface<ExclusionCase> {};

TEST_P(ExclusionTest, ComparesTheExtensionWithWholeTokens) {
  const ExclusionCase& row = GetParam();
  SetExclusionList(row.list);
  std::string name = row.name;

  EXPECT_EQ(IsExcludedExtension(name.c_str()) != 0, row.excluded != 0);
  // The list is consulted again for the next name, so a filter that cut it into tokens in place
  // would lose the later ones: "zip,gif" would read "zip" from then on.
  EXPECT_STREQ(runSettings.exclusionList, row.list);
  // The name is handed over as a copy and compared afterwards, which shows up a filter that lowers
  // "REPORT.ZIP" in place before comparing.
  EXPECT_EQ(name, row.name);
  ReleaseExclusionsLeftByParsing();
}

// The extension is what follows the last period: "archive.tar.gz" gives "gz", which equals the
// token "gz" but not "tar.gz". It can therefore hold no period, and a token with one matches
// nothing.
const ExclusionCase kExclusionCases[] = {
    {"CapitalExtension", "zip,gif", "REPORT.ZIP", 1},
    {"MixedCaseSecondToken", "zip,gif", "photo.Gif", 1},
    {"ExtensionNotListed", "zip,gif", "Report.TXT", 0},
    {"ListedExtensionNotLast", "zip,gif", "archive.zip.bak", 0},
    {"TwoExtensionsNeitherListed", "zip,gif", "archive.tar.gz", 0},
    {"NameIsOnlyAnExtension", "zip,gif", ".zip", 1},
    {"NoPeriod", "zip,gif", "README", 0},
    {"EmptyExtension", "zip,gif", "notes.", 0},
    {"NameEqualsAToken", "zip,gif", "zip", 0},
    {"LastOfTwoExtensions", "gz", "archive.tar.gz", 1},
    {"TokenWithAPeriod", "tar.gz", "archive.tar.gz", 0},
    {"TokenWithALeadingPeriod", ".zip", "a.zip", 0},
    {"TokenIsAPrefix", "zi", "a.zip", 0},
    {"TokenIsLonger", "zipx", "a.zip", 0},
    {"ExtensionIsLonger", "zip", "a.zipx", 0},
    {"CommaAndSpaceSecondToken", "zip, gif", "a.gif", 1},
    {"CommaAndSpaceFirstToken", "zip, gif", "a.zip", 1},
    {"RepeatedCommas", ",,zip,,", "a.zip", 1},
    {"SurroundingSpaces", "  zip  ", "a.zip", 1},
    {"OnlyAComma", ",", "a.zip", 0},
    {"OnlySeparatorsAndEmptyExtension", ", ,", "a.", 0},
    {"SecondToken", "txt,zip", "a.zip", 1},
    // Only the space and the comma separate; a tab belongs to the token.
    {"TabBelongsToTheToken", "zip\t", "a.zip", 0},
    {"TabInTokenAndExtension", "zip\t", "a.zip\t", 1},
    // An extension holding a separator can never equal a token.
    {"ExtensionWithASpace", "b c,b,c", "a.b c", 0},
    {"ExtensionWithAComma", "b,c", "a.b,c", 0},
    // Bytes outside A to Z are compared unchanged.
    {"HighBytesEqual", "\xc9t\xc9", "a.\xc9T\xc9", 1},
    {"HighBytesNotFolded", "\xc9t\xc9", "a.\xe9t\xe9", 0},
    {"DotFile", "profile", ".profile", 1},
    {"MixedCaseLastOfTwoExtensions", "zip", "a.b.ZiP", 1},
};

INSTANTIATE_TEST_SUITE_P(Lists, ExclusionTest, ::testing::ValuesIn(kExclusionCases), NameAfterRow);

class ExclusionRunTest : public ProgramTest {};

// The filter applies to files only and in every directory; the list reads
// the same after the walk.
TEST_F(ExclusionRunTest, FilesExcludedInEveryDirectoryDirectoriesEntered) {
  // packed.ZIP is compressed but saves only 10 of 1000 bytes, so under -d it would be switched off
  // if the filter let it through. The directory old.zip carries a listed extension and must be
  // entered all the same.
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\old.zip", kDirectory},
      {"C:\\data\\old.zip\\inner.txt", kFile, 1000, 100},
      {"C:\\data\\old.zip\\inner.zip", kFile, 1000, 100},
      {"C:\\data\\packed.ZIP", kCompressedFile, 1000, 990},
      {"C:\\data\\Report.TXT", kFile, 1000, 100},
  });
  int goesOn = -1;
  ParseCapturing({"C:\\data\\*.*", "-s", "-d", "-xzip"}, &goesOn);
  // Stops the test here, because the walk below takes its specification from what parsing stored.
  ASSERT_NE(goesOn, 0);

  int result = -1;
  std::string output = ExamineCapturing(runSettings.fileSpec, &result);

  // inner.txt comes first because a directory's subdirectories are walked before its own files.
  EXPECT_EQ(output, "C:\\data\\old.zip\\inner.txt compressed.\nC:\\data\\Report.TXT compressed.\n");
  EXPECT_EQ(FilesOpened(),
            (std::vector<std::string>{"C:\\data\\old.zip\\inner.txt", "C:\\data\\Report.TXT"}));
  EXPECT_EQ(SwitchesOf("C:\\data\\packed.ZIP"), "");
  EXPECT_EQ(runTotals.filesDecompressed, 0);
  EXPECT_STREQ(runSettings.exclusionList, "zip");
  ReleaseExclusionsLeftByParsing();
}

}  // namespace
