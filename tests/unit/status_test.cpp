// The status of a run on standard error: the status line fitted to the
// terminal's width, the line redrawn in place while a file is in work, and
// the lines of the files not switched and passed over, by reason.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

#include <algorithm>
#include <tuple>

namespace {

// One status line: the figures, the columns it may take (0: any number) and
// the line expected.
struct StatusLineCase {
  const char* what;
  StatusFigures figures;
  int columns;
  const char* line;
};

// A run well under way, whose line is too long for most terminals.
const StatusFigures kBusyRun = {
    .filesExamined = 1234,
    .bytesExamined = 5678.94e6,
    .bytesRewritten = 1234.56e6,
    .filesCompressed = 1200,
    .filesDecompressed = 3,
    .bytesFreed = 2345.6e6,
    .filesNotSwitched = 2,
    .filesPassedOver = 30,
    .seconds = 754.9,
};

// A run that changed nothing so far: the bytes freed are minus zero.
const StatusFigures kNothingYet = {
    .filesExamined = 0,
    .bytesExamined = 0,
    .bytesRewritten = 0,
    .filesCompressed = 0,
    .filesDecompressed = 0,
    .bytesFreed = -0.0,
    .filesNotSwitched = 0,
    .filesPassedOver = 0,
    .seconds = 0.2,
};

StatusFigures Freed(double bytes) {
  StatusFigures figures = kNothingYet;
  figures.bytesFreed = bytes;
  return figures;
}

class StatusLineTest : public ::testing::TestWithParam<StatusLineCase> {};

TEST_P(StatusLineTest, ShowsTheFiguresThatFit) {
  const StatusLineCase& row = GetParam();
  char line[320];
  WriteStatusLine(&row.figures, row.columns, line, sizeof line);
  EXPECT_EQ(std::string(line), row.line);
}

const StatusLineCase kStatusLineTable[] = {
    {"EveryFigureOnRequest", kBusyRun, 0,
     "zoplex: 1234 file(s), 5678.9 MB examined, 1234.6 MB rewritten, 1200 compressed, "
     "3 decompressed, 2345.6 MB freed, 12:34, 7.5 MB/s, 2 not switched, 30 passed over"},
    // The weightiest figures that fit in 79 columns, in their places: the
    // time so far would take 82.
    {"EightyColumns", kBusyRun, 79,
     "zoplex: 1234 file(s), 1234.6 MB rewritten, 1200 compressed, 2345.6 MB freed"},
    // The bytes rewritten take 41 columns with the file count: in 40 the
    // next figure that fits stands alone.
    {"ExactlyTheBytesRewritten", kBusyRun, 41, "zoplex: 1234 file(s), 1234.6 MB rewritten"},
    {"OneColumnLess", kBusyRun, 40, "zoplex: 1234 file(s), 2345.6 MB freed"},
    // The shortest figure, the time so far, takes 27 columns with the file count.
    {"TheShortestFigure", kBusyRun, 27, "zoplex: 1234 file(s), 12:34"},
    {"OnlyTheFileCount", kBusyRun, 26, "zoplex: 1234 file(s)"},
    {"CutWhereNotEvenTheFileCountFits", kBusyRun, 10, "zoplex: 12"},
    // Nothing decompressed, not switched or passed over: not shown.
    {"NothingChangedYet", kNothingYet, 0,
     "zoplex: 0 file(s), 0.0 MB examined, 0.0 MB rewritten, 0 compressed, 0.0 MB freed, 0:00, "
     "0.0 MB/s"},
    {"LessThanATwentiethOfAMegabyteTaken", Freed(-49999), 0,
     "zoplex: 0 file(s), 0.0 MB examined, 0.0 MB rewritten, 0 compressed, 0.0 MB freed, 0:00, "
     "0.0 MB/s"},
    {"MoreRoomTaken", Freed(-1.5e6), 0,
     "zoplex: 0 file(s), 0.0 MB examined, 0.0 MB rewritten, 0 compressed, -1.5 MB freed, 0:00, "
     "0.0 MB/s"},
};

INSTANTIATE_TEST_SUITE_P(Table, StatusLineTest, ::testing::ValuesIn(kStatusLineTable),
                         NameAfterRow);

// However narrow the terminal, the line fits, and holds the file count as
// far as it can.
TEST(StatusLine, NeverTakesMoreThanTheColumnsGiven) {
  const char full[] = "zoplex: 1234 file(s)";
  for (int columns = 1; columns <= 200; columns++) {
    char line[320];
    WriteStatusLine(&kBusyRun, columns, line, sizeof line);
    std::string shown = line;
    EXPECT_LE(shown.size(), static_cast<size_t>(columns)) << columns;
    EXPECT_EQ(shown.substr(0, sizeof full - 1), std::string(full).substr(0, shown.size()))
        << columns;
  }
}

// A line cut to the room of its buffer.
TEST(StatusLine, KeepsToTheRoomOfItsBuffer) {
  char line[16];
  WriteStatusLine(&kBusyRun, 0, line, sizeof line);
  EXPECT_EQ(std::string(line), "zoplex: 1234 fi");
}

// The run's last lines on standard error: the files that could not be
// switched and those passed over, by reason, after the summary; the exit
// status and standard output as without them.
struct CountsCase {
  const char* what;
  std::vector<TreeEntry> tree;
  std::vector<std::string> options = {};
  const char* summary = "";
  const char* errors = "";
};

const char kNoneSwitched[] =
    "\n0 file(s) compressed, 0 file(s) decompressed, 0 bytes more free space.\n";
class CountsTest : public ProgramTest,
                   public ::testing::WithParamInterface<std::tuple<CountsCase, int>> {};

TEST_P(CountsTest, ByReasonAfterTheSummary) {
  const CountsCase& row = std::get<0>(GetParam());
  testVolume.workerCount = std::get<1>(GetParam());
  AddTree(row.tree);
  std::vector<std::string> arguments = {"C:\\d\\*.*"};
  arguments.insert(arguments.end(), row.options.begin(), row.options.end());

  int status = -1;
  ::testing::internal::CaptureStderr();
  std::string output = RunCapturing(arguments, &status);
  std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(output.substr(output.rfind("\n\n") + 1), row.summary);
  EXPECT_EQ(errors, row.errors);
}

// clang-format off
const CountsCase kCountsTable[] = {
    {.what = "NothingToTell",
     .tree = {{"C:\\d", kDirectory}, {"C:\\d\\a.txt", kFile, 1000, 400}},
     .summary = "\n1 file(s) compressed, 0 file(s) decompressed, 600 bytes more free space.\n",
     .errors = ""},
    {.what = "SharedData",
     .tree = {{"C:\\d", kDirectory},
              {"C:\\d\\a.txt", kFile, 1000, 400, kFailsSharedData},
              {"C:\\d\\b.txt", kFile, 1000, 400, kFailsSharedData}},
     .summary = kNoneSwitched,
     .errors = "zoplex: 2 file(s) passed over: 2 whose data is shared with a snapshot or another "
               "file (switching would take more room while it is shared).\n"},
    // A misfit decompressed with -d shares its data as well.
    {.what = "SharedDataOfAMisfit",
     .tree = {{"C:\\d", kDirectory}, {"C:\\d\\a.txt", kCompressedFile, 1000, 900, kFailsSharedData}},
     .options = {"-d"},
     .summary = kNoneSwitched,
     .errors = "zoplex: 1 file(s) passed over: 1 whose data is shared with a snapshot or another "
               "file (switching would take more room while it is shared).\n"},
    // Never switched, below the minimum: not passed over for its data.
    {.what = "SharedDataBelowTheMinimum",
     .tree = {{"C:\\d", kDirectory}, {"C:\\d\\a.txt", kFile, 1000, 400, kFailsSharedData}},
     .options = {"-m2000"},
     .summary = kNoneSwitched,
     .errors = ""},
    {.what = "FailedAndShared",
     .tree = {{"C:\\d", kDirectory},
              {"C:\\d\\a.txt", kFile, 1000, 400, kFailsOpen},
              {"C:\\d\\b.txt", kFile, 1000, 400, kFailsSharedData},
              {"C:\\d\\c.txt", kFile, 1000, 400, kFailsCompress},
              {"C:\\d\\d.txt", kFile, 1000, 400}},
     .summary = "\n1 file(s) compressed, 0 file(s) decompressed, 600 bytes more free space.\n",
     .errors = "zoplex: 2 file(s) could not be switched: 1 in use, 1 for want of room.\n"
               "zoplex: 1 file(s) passed over: 1 whose data is shared with a snapshot or another "
               "file (switching would take more room while it is shared).\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, CountsTest,
                         ::testing::Combine(::testing::ValuesIn(kCountsTable),
                                            ::testing::Values(1, 4)),
                         NameAfterRow);

// On a terminal the line is redrawn in place, in the width asked before each
// redraw, while a file is in work: here b, held until two redraws came.
// Every draw fits, and the line is erased at the end.
class LiveStatusTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

// The texts drawn in place ("\r" text "\033[K"), and whether stderr held only
// those and erasures.
std::vector<std::string> Draws(const std::string& errors, bool* onlyDrawsAndErasures) {
  std::vector<std::string> draws;
  *onlyDrawsAndErasures = true;
  size_t at = 0;
  while (at < errors.size()) {
    size_t end = errors.find("\033[K", at);
    if (errors[at] != '\r' || end == std::string::npos) {
      *onlyDrawsAndErasures = false;
      break;
    }
    if (end > at + 1) draws.push_back(errors.substr(at + 1, end - at - 1));
    at = end + 3;
  }
  return draws;
}

TEST_P(LiveStatusTest, IsRedrawnInTheTerminalsWidth) {
  testVolume.workerCount = GetParam();
  testVolume.standardErrorIsTerminal = true;
  testVolume.standardErrorWidth = 40;
  AddTree({
      {"C:\\d", kDirectory},
      {"C:\\d\\a.txt", kFile, 1000000, 500000},
      {"C:\\d\\b.txt", kFile, 1000, 400},
  });
  FindName("C:\\d\\b.txt")->waitsForReleases = 1;
  FindName("C:\\d\\b.txt")->waitsForWidthQueries = 2;

  int status = -1;
  ::testing::internal::CaptureStderr();
  std::string output = RunCapturing({"C:\\d\\*.*"}, &status);
  std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(output,
            "C:\\d\\a.txt compressed.\nC:\\d\\b.txt compressed.\n\n"
            "2 file(s) compressed, 0 file(s) decompressed, 500600 bytes more free space.\n");
  bool onlyDrawsAndErasures = false;
  std::vector<std::string> draws = Draws(errors, &onlyDrawsAndErasures);
  EXPECT_TRUE(onlyDrawsAndErasures) << errors;
  ASSERT_GE(draws.size(), 2u) << errors;
  for (const std::string& draw : draws) EXPECT_LE(draw.size(), 39u) << draw;
  // While b was held, a was done: in 39 columns its bytes rewritten alone
  // fit beside the file count.
  EXPECT_NE(std::find(draws.begin(), draws.end(), "zoplex: 1 file(s), 1.0 MB rewritten"),
            draws.end())
      << errors;
  EXPECT_EQ(errors.substr(errors.size() - 4), "\r\033[K") << "the line was left standing";
}

INSTANTIATE_TEST_SUITE_P(Workers, LiveStatusTest, ::testing::Values(1, 4), NameAfterRow);

}  // namespace
