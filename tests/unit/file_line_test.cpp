// The line printed for each file switched: every byte below 0x20 and the
// byte 0x7F of a name is written as a backslash and three octal digits, so
// that no byte of a name acts on a terminal and each file takes one line.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

namespace {

struct FileLineCase {
  const char* what;
  std::string name;
  std::string outcome;
  std::string line;
};

class FileLineTest : public ::testing::TestWithParam<FileLineCase> {};

TEST_P(FileLineTest, ControlBytesAreWrittenInOctal) {
  const FileLineCase& row = GetParam();
  ::testing::internal::CaptureStdout();
  PrintFileLine(row.name.c_str(), row.outcome.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.line);
}

const FileLineCase kFileLineCases[] = {
    {"PlainName", "C:\\data\\a b.txt", "compressed", "C:\\data\\a b.txt compressed.\n"},
    {"LineBreak", "/x/two\nlines", "decompressed", "/x/two\\012lines decompressed.\n"},
    {"EscapeSequence", "/x/\x1b[31mred", "compressed", "/x/\\033[31mred compressed.\n"},
    // The ends of the range: 0x01 and 0x1F are escaped, 0x20 is not.
    {"LowestAndHighestControlBytes", "/x/\x01\x1f ", "compressed", "/x/\\001\\037  compressed.\n"},
    {"TabAndCarriageReturn", "/x/\t\r", "compressed", "/x/\\011\\015 compressed.\n"},
    {"Delete", "/x/\x7f", "compressed", "/x/\\177 compressed.\n"},
    // Bytes from 0x80 on are written as they are, and so is a backslash.
    {"HighBytes", "/x/caf\xc3\xa9\x80\xff", "compressed", "/x/caf\xc3\xa9\x80\xff compressed.\n"},
    {"Backslash", "/x/back\\012slash", "compressed", "/x/back\\012slash compressed.\n"},
    // A name longer than the pieces the line is written in, with an escape
    // across the first boundary and one in the last piece.
    {"LongName", std::string(1022, 'a') + "\n" + std::string(2000, 'b') + "\x1b", "decompressed",
     std::string(1022, 'a') + "\\012" + std::string(2000, 'b') + "\\033 decompressed.\n"},
    {"LongOutcome", "/x/\n", std::string(1500, 'o'), "/x/\\012 " + std::string(1500, 'o') + ".\n"},
};

INSTANTIATE_TEST_SUITE_P(Names, FileLineTest, ::testing::ValuesIn(kFileLineCases), NameAfterRow);

// The walk prints both kinds of line through the same escaping.
class EscapedWalkTest : public ProgramTest {};

TEST_F(EscapedWalkTest, BothLinesOfTheDecisionAreEscaped) {
  AddTree({
      {"C:\\e", kDirectory},
      {"C:\\e\\new\nline.txt", kFile, 1000, 100},
      {"C:\\e\\bell\a.txt", kCompressedFile, 1000, 900},  // a misfit for -d
  });
  runSettings.decompressMisfits = 1;
  std::vector<char> fileSpec = SpecificationBuffer("C:\\e\\*.txt");

  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(output, "C:\\e\\new\\012line.txt compressed.\nC:\\e\\bell\\007.txt decompressed.\n");
}

}  // namespace
