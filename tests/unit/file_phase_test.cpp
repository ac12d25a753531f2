// The file phase of ExamineFiles: which entries reach the decision, under
// which full names.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

#include <cstring>

namespace {

using Names = std::vector<std::string>;

class FilePhaseTest : public ProgramTest {};

TEST_F(FilePhaseTest, DirectoriesNeverReachTheDecision) {
  // The directory old.txt matches the pattern, so only its attribute can keep it from being
  // opened. Hidden, system and read-only files are ordinary candidates, and b.log fails the
  // pattern.
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\old.txt", kDirectory},
      {"C:\\data\\a.txt", kFile, 1000, 100},
      {"C:\\data\\hidden.txt", kFile | FILE_ATTRIBUTE_HIDDEN, 1000, 100},
      {"C:\\data\\system.txt", kFile | FILE_ATTRIBUTE_SYSTEM, 1000, 100},
      {"C:\\data\\locked.txt", kFile | FILE_ATTRIBUTE_READONLY, 1000, 100},
      {"C:\\data\\b.log", kFile, 1000, 100},
  });
  std::vector<char> fileSpec = SpecificationBuffer("C:\\data\\*.txt");

  // Starts at a value the walk is not expected to give, so a result that was never stored fails
  // the check for 0.
  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(result, 0);
  // Without -s the specification itself is the one search made; no *.* listing looks for
  // subdirectories.
  EXPECT_EQ(testVolume.searches, Names{"C:\\data\\*.txt"});
  EXPECT_EQ(FilesOpened(), (Names{"C:\\data\\a.txt", "C:\\data\\hidden.txt", "C:\\data\\system.txt",
                                  "C:\\data\\locked.txt"}));
  EXPECT_EQ(output,
            "C:\\data\\a.txt compressed.\nC:\\data\\hidden.txt compressed.\n"
            "C:\\data\\system.txt compressed.\nC:\\data\\locked.txt compressed.\n");
  EXPECT_STREQ(fileSpec.data(), "C:\\data\\*.txt");
}

// The number of workers.
class FilePhaseWorkersTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

// Runs with one worker and with four, and expects the same lines, switches and totals from both,
// so the order in which workers finish must not show.
TEST_P(FilePhaseWorkersTest, EveryEntryOfTheSearchIsDecidedInListingOrder) {
  testVolume.workerCount = GetParam();
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\z.txt", kFile, 1000, 900},  // misses the threshold
      {"C:\\data\\m.txt", kFile, 1000, 100},
      {"C:\\data\\a.txt", kCompressedFile, 1000, 900},  // a misfit, left alone without -d
      {"C:\\data\\k.txt", kFile, 2000, 1000},
  });
  std::vector<char> fileSpec = SpecificationBuffer("C:\\data\\*.txt");

  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(output, "C:\\data\\m.txt compressed.\nC:\\data\\k.txt compressed.\n");
  // The saving is known only after compressing, so a file that misses the threshold is switched
  // on, measured and switched off again, and no line is printed for it.
  EXPECT_EQ(SwitchesOf("C:\\data\\z.txt"), "on off");
  EXPECT_EQ(SwitchesOf("C:\\data\\a.txt"), "");
  EXPECT_EQ(runTotals.filesCompressed, 2);
  // A negative change means space gained: m.txt goes from 1000 to 100 bytes and k.txt from 2000 to
  // 1000. z.txt is back at its old size and adds nothing. These whole numbers are exact in a
  // double, so plain equality holds.
  EXPECT_EQ(runTotals.usedSpaceChange, -900.0 - 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Workers, FilePhaseWorkersTest, ::testing::Values(1, 4), NameAfterRow);

TEST_F(FilePhaseTest, ExcludedFilesAreNeverOpened) {
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\a.zip", kFile, 1000, 100},
      {"C:\\data\\b.ZIP", kCompressedFile, 1000, 990},
      {"C:\\data\\c.txt", kFile, 1000, 100},
  });
  SetExclusionList("zip");
  // Makes b.ZIP, at 990 of 1000 bytes, a file that would be switched off if the exclusion did not
  // come first.
  runSettings.decompressMisfits = 1;
  std::vector<char> fileSpec = SpecificationBuffer("C:\\data\\*.*");

  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(FilesOpened(), Names{"C:\\data\\c.txt"});
  EXPECT_EQ(output, "C:\\data\\c.txt compressed.\n");
  EXPECT_EQ(SwitchesOf("C:\\data\\b.ZIP"), "");
  EXPECT_STREQ(runSettings.exclusionList, "zip");
  ReleaseExclusionsLeftByParsing();
}

// How a file specification splits into directory prefix and name pattern, and
// which separator joins a subdirectory to the pattern.
struct SplitCase {
  const char* what;
  const char* fileSpec;
  const char* file;          // found by the search
  const char* subdirectory;  // found by the listing
  // In the order they are made: the listing of the top directory, the listing of the subdirectory,
  // the subdirectory's file search, and last the top directory's own file search.
  Names searches;            // with -s
};

class SplitTest : public ProgramTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, FullNamesAndSubSpecifications) {
  const SplitCase& row = GetParam();
  // Both names are written exactly as prefix plus found name, so a prefix split at the wrong place
  // yields a name that differs from the row's.
  AddTree({{row.file, kFile, 1000, 100}, {row.subdirectory, kDirectory}});
  runSettings.recurseSubdirectories = 1;
  std::vector<char> fileSpec = SpecificationBuffer(row.fileSpec);

  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(FilesOpened(), Names{row.file});
  EXPECT_EQ(output, std::string(row.file) + " compressed.\n");
  EXPECT_EQ(testVolume.searches, row.searches);
  // The walk gets a writable buffer; whatever it does to it on the way, the caller must find the
  // specification unchanged.
  EXPECT_STREQ(fileSpec.data(), row.fileSpec);
}

const SplitCase kSplitCases[] = {
    {"DriveAndColon",
     "C:*.txt",
     "C:report.txt",
     "C:logs",
     {"C:*.*", "C:logs\\*.*", "C:logs\\*.txt", "C:*.txt"}},
    {"LeadingSlashOnly",
     "/notes.txt",
     "/notes.txt",
     "/logs",
     {"/*.*", "/logs/*.*", "/logs/notes.txt", "/notes.txt"}},
    {"NoSeparator", "*.txt", "report.txt", "logs", {"*.*", "logs\\*.*", "logs\\*.txt", "*.txt"}},
    {"LastSeparatorSlash",
     "C:\\data/*.txt",
     "C:\\data/report.txt",
     "C:\\data/logs",
     {"C:\\data/*.*", "C:\\data/logs/*.*", "C:\\data/logs/*.txt", "C:\\data/*.txt"}},
    {"LastSeparatorBackslash",
     "C:/data\\*.txt",
     "C:/data\\report.txt",
     "C:/data\\logs",
     {"C:/data\\*.*", "C:/data\\logs\\*.*", "C:/data\\logs\\*.txt", "C:/data\\*.txt"}},
};

INSTANTIATE_TEST_SUITE_P(Specifications, SplitTest, ::testing::ValuesIn(kSplitCases), NameAfterRow);

TEST_F(FilePhaseTest, NothingMatchesNothingPrinted) {
  AddTree({{"C:\\data", kDirectory}, {"C:\\data\\a.log", kFile, 1000, 100}});
  std::vector<char> fileSpec = SpecificationBuffer("C:\\data\\*.txt");

  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  // A search that finds nothing is a normal end, not a failure.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(testVolume.opened.empty());
}

TEST_F(FilePhaseTest, FindRecordOutOfMemory) {
  AddTree({{"C:\\data", kDirectory}, {"C:\\data\\a.txt", kFile, 1000, 100}});
  // Makes the first reservation of the walk fail, which is the one for the find record.
  FailReservation(1, false);
  std::vector<char> fileSpec = SpecificationBuffer("C:\\data\\*.txt");

  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(output, "Out of memory!\n");
  // The record is reserved before the search starts, so a failure here leaves no search made and
  // no file touched.
  EXPECT_TRUE(testVolume.searches.empty());
  EXPECT_TRUE(testVolume.opened.empty());
}

// A name too long to be joined to its prefix within MAX_PATH is never opened
// under a cut-off name.
TEST_F(FilePhaseTest, OverlongFullNameIsNotCutShort) {
  // The prefix is MAX_PATH - 16 characters long. Adding the 44 of the long name passes the limit
  // by 28, while a.txt, with 5, still fits.
  std::string prefix = "C:\\" + std::string(MAX_PATH - 20, 'd') + "\\";
  std::string longName = prefix + std::string(40, 'n') + ".txt";
  AddTree({
      {prefix.substr(0, prefix.size() - 1), kDirectory},
      {longName, kFile, 1000, 100},
      {prefix + "a.txt", kFile, 1000, 100},
  });
  std::vector<char> fileSpec = SpecificationBuffer(prefix + "*.txt");

  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(result, 0);
  // Passing over the long file and opening it under its full name are both accepted. A shortened
  // name has no entry in the tree and fails here.
  for (const std::string& name : testVolume.opened) EXPECT_NE(FindEntry(name), nullptr) << name;
  // Looks for the one line instead of comparing the whole output, since the long file may or may
  // not have a line of its own. The overlong name must not end the search before a.txt is reached.
  EXPECT_NE(output.find(prefix + "a.txt compressed.\n"), std::string::npos);
}

// Where the search takes specifications beyond MAX_PATH, the walk can reach
// a directory whose prefix alone fills the buffer of the full name.
TEST_F(FilePhaseTest, PrefixLongerThanTheFullNameBuffer) {
  // Raises the longest specification that the test volume's search takes, so that the deep
  // directories below can be listed at all.
  testVolume.longestSearch = 4 * static_cast<size_t>(MAX_PATH);
  AddDirectory("C:\\top");
  std::string prefix = "C:\\top";
  // Each round adds a separator and MAX_PATH / 4 characters, so no single component is long. With
  // MAX_PATH at 260 the prefix grows from 6 by 66 a round and stops at 270 after four. Every level
  // is added as a directory, because the walk descends one at a time.
  while (prefix.size() < MAX_PATH + 10) {
    prefix += "\\" + std::string(MAX_PATH / 4, 'd');
    AddDirectory(prefix);
  }
  AddFile(prefix + "\\deep.txt", 1000, 100);
  AddFile("C:\\top\\top.txt", 1000, 100);
  runSettings.recurseSubdirectories = 1;
  std::vector<char> fileSpec = SpecificationBuffer("C:\\top\\*.txt");

  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(result, 0);
  // As above, deep.txt may be passed over, but no file may be opened under a name that the tree
  // does not hold.
  for (const std::string& name : FilesOpened()) EXPECT_NE(FindEntry(name), nullptr) << name;
  // top.txt is decided only after the walk has come back from the deepest directory, so its line
  // shows that the overlong prefix did not end the run or spoil the outer specification.
  EXPECT_NE(output.find("C:\\top\\top.txt compressed.\n"), std::string::npos);
}

}  // namespace
