// The -x filter: which found names IsExcludedExtension passes over, for
// which lists.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

namespace {

struct ExclusionCase {
  const char* list;  // as parsing leaves it
  const char* name;
  int excluded;
};

// Names the row in failure messages.
void PrintTo(const ExclusionCase& row, std::ostream* os) {
  *os << '"' << row.list << "\" against \"" << row.name << '"';
}

class ExclusionTest : public ProgramTest, public ::testing::WithParamInterface<ExclusionCase> {};

TEST_P(ExclusionTest, ComparesTheExtensionWithWholeTokens) {
  const ExclusionCase& row = GetParam();
  SetExclusionList(row.list);
  std::string name = row.name;

  EXPECT_EQ(IsExcludedExtension(name.c_str()) != 0, row.excluded != 0);
  EXPECT_STREQ(runSettings.exclusionList, row.list);
  EXPECT_EQ(name, row.name);
  ReleaseExclusionsLeftByParsing();
}

const ExclusionCase kExclusionCases[] = {
    {"zip,gif", "REPORT.ZIP", 1},
    {"zip,gif", "photo.Gif", 1},
    {"zip,gif", "Report.TXT", 0},
    {"zip,gif", "archive.zip.bak", 0},
    {"zip,gif", "archive.tar.gz", 0},
    {"zip,gif", ".zip", 1},
    {"zip,gif", "README", 0},
    {"zip,gif", "notes.", 0},
    {"zip,gif", "zip", 0},
    {"gz", "archive.tar.gz", 1},
    {"tar.gz", "archive.tar.gz", 0},
    {".zip", "a.zip", 0},
    {"zi", "a.zip", 0},
    {"zipx", "a.zip", 0},
    {"zip", "a.zipx", 0},
    {"zip, gif", "a.gif", 1},
    {"zip, gif", "a.zip", 1},
    {",,zip,,", "a.zip", 1},
    {"  zip  ", "a.zip", 1},
    {",", "a.zip", 0},
    {", ,", "a.", 0},
    {"txt,zip", "a.zip", 1},
    // Only the space and the comma separate; a tab belongs to the token.
    {"zip\t", "a.zip", 0},
    {"zip\t", "a.zip\t", 1},
    // An extension holding a separator can never equal a token.
    {"b c,b,c", "a.b c", 0},
    {"b,c", "a.b,c", 0},
    // Bytes outside A to Z are compared unchanged.
    {"\xc9t\xc9", "a.\xc9T\xc9", 1},
    {"\xc9t\xc9", "a.\xe9t\xe9", 0},
    {"profile", ".profile", 1},
    {"zip", "a.b.ZiP", 1},
};

INSTANTIATE_TEST_SUITE_P(Lists, ExclusionTest, ::testing::ValuesIn(kExclusionCases));

class ExclusionRunTest : public ProgramTest {};

// The filter applies to files only and in every directory; the list reads
// the same after the walk.
TEST_F(ExclusionRunTest, FilesExcludedInEveryDirectoryDirectoriesEntered) {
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
  ASSERT_NE(goesOn, 0);

  int result = -1;
  std::string output = ExamineCapturing(runSettings.fileSpec, &result);

  EXPECT_EQ(output, "C:\\data\\old.zip\\inner.txt compressed.\nC:\\data\\Report.TXT compressed.\n");
  EXPECT_EQ(FilesOpened(),
            (std::vector<std::string>{"C:\\data\\old.zip\\inner.txt", "C:\\data\\Report.TXT"}));
  EXPECT_EQ(SwitchesOf("C:\\data\\packed.ZIP"), "");
  EXPECT_EQ(runTotals.filesDecompressed, 0);
  EXPECT_STREQ(runSettings.exclusionList, "zip");
  ReleaseExclusionsLeftByParsing();
}

}  // namespace
