// The subdirectory phase: which directories the walk enters, in which
// order, and what it does when memory runs out.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

#include <tuple>

namespace {

using Names = std::vector<std::string>;

class RecursionTest : public ProgramTest {
 protected:
  // D holds A (which holds C) and B; the listing of D delivers its own file
  // first, then A, then B.
  void AddTreeD() {
    AddTree({
        {"C:\\d", kDirectory},
        {"C:\\d\\d.txt", kFile, 1000, 100},
        {"C:\\d\\a", kDirectory},
        {"C:\\d\\b", kDirectory},
        {"C:\\d\\a\\a.txt", kFile, 1000, 100},
        {"C:\\d\\a\\c", kDirectory},
        {"C:\\d\\a\\c\\c.txt", kFile, 1000, 100},
        {"C:\\d\\b\\b.txt", kFile, 1000, 100},
    });
    runSettings.recurseSubdirectories = 1;
  }

  std::string Examine(const std::string& text, int* result) {
    fileSpec = SpecificationBuffer(text);
    return ExamineCapturing(fileSpec.data(), result);
  }

  std::vector<char> fileSpec;
};

// The number of workers.
class RecursionWorkersTest : public RecursionTest, public ::testing::WithParamInterface<int> {};

TEST_P(RecursionWorkersTest, DepthFirstSubdirectoriesBeforeTheirParent) {
  testVolume.workerCount = GetParam();
  AddTreeD();
  int result = -1;
  std::string output = Examine("C:\\d\\*.txt", &result);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(output,
            "C:\\d\\a\\c\\c.txt compressed.\nC:\\d\\a\\a.txt compressed.\n"
            "C:\\d\\b\\b.txt compressed.\nC:\\d\\d.txt compressed.\n");
  EXPECT_EQ(testVolume.searches,
            (Names{"C:\\d\\*.*", "C:\\d\\a\\*.*", "C:\\d\\a\\c\\*.*", "C:\\d\\a\\c\\*.txt",
                   "C:\\d\\a\\*.txt", "C:\\d\\b\\*.*", "C:\\d\\b\\*.txt", "C:\\d\\*.txt"}));
  EXPECT_STREQ(fileSpec.data(), "C:\\d\\*.txt");
}

INSTANTIATE_TEST_SUITE_P(Workers, RecursionWorkersTest, ::testing::Values(1, 4), NameAfterRow);

TEST_F(RecursionTest, WithoutRecursionNoListing) {
  AddTreeD();
  runSettings.recurseSubdirectories = 0;
  int result = -1;
  std::string output = Examine("C:\\d\\*.txt", &result);

  EXPECT_EQ(output, "C:\\d\\d.txt compressed.\n");
  EXPECT_EQ(testVolume.searches, Names{"C:\\d\\*.txt"});
}

TEST_F(RecursionTest, WhichSubdirectoriesAreEntered) {
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\.cache", kDirectory},
      {"C:\\data\\.cache\\x.txt", kFile, 1000, 100},
      {"C:\\data\\.cache\\deep", kDirectory},
      {"C:\\data\\.cache\\deep\\y.txt", kFile, 1000, 100},
      {"C:\\data\\logs", kDirectory},  // its name doesn't match *.txt
      {"C:\\data\\logs\\l.txt", kFile, 1000, 100},
      {"C:\\data\\logs\\l.log", kFile, 1000, 100},
      {"C:\\data\\hidden", kDirectory | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {"C:\\data\\hidden\\h.txt", kFile, 1000, 100},
      {"C:\\data\\empty", kDirectory},
      {"C:\\data\\notadirectory", kFile, 1000, 100},
  });
  runSettings.recurseSubdirectories = 1;

  int result = -1;
  std::string output = Examine("C:\\data\\*.txt", &result);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(output, "C:\\data\\logs\\l.txt compressed.\nC:\\data\\hidden\\h.txt compressed.\n");
  EXPECT_EQ(testVolume.searches,
            (Names{"C:\\data\\*.*", "C:\\data\\logs\\*.*", "C:\\data\\logs\\*.txt",
                   "C:\\data\\hidden\\*.*", "C:\\data\\hidden\\*.txt", "C:\\data\\empty\\*.*",
                   "C:\\data\\empty\\*.txt", "C:\\data\\*.txt"}));
}

// The pattern reaches every depth whole, however long or short it is.
struct PatternCase {
  const char* what;
  std::string pattern;
};

class PatternLengthTest : public RecursionTest,
                          public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PatternLengthTest, ReachesEverySubdirectoryWhole) {
  const std::string& pattern = GetParam().pattern;
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\logs", kDirectory},
      {"C:\\data\\logs\\x", kDirectory},
  });
  runSettings.recurseSubdirectories = 1;

  int result = -1;
  Examine("C:\\data\\" + pattern, &result);

  EXPECT_EQ(testVolume.searches, (Names{"C:\\data\\*.*", "C:\\data\\logs\\*.*",
                                        "C:\\data\\logs\\x\\*.*", "C:\\data\\logs\\x\\" + pattern,
                                        "C:\\data\\logs\\" + pattern, "C:\\data\\" + pattern}));
  EXPECT_EQ(std::string(fileSpec.data()), "C:\\data\\" + pattern);
}

const PatternCase kPatternCases[] = {
    {.what = "Empty", .pattern = ""},
    {.what = "Star", .pattern = "*"},
    {.what = "QuestionMark", .pattern = "?"},
    {.what = "Extension", .pattern = "*.document"},
    {.what = "Long", .pattern = std::string(60, 'p') + "*.text"},
};

INSTANTIATE_TEST_SUITE_P(Patterns, PatternLengthTest, ::testing::ValuesIn(kPatternCases),
                         NameAfterRow);

// A name without wildcards that names a directory: the files of that name
// in every directory below, the directory itself passed over.
TEST_F(RecursionTest, DirectoryNamedWithoutWildcards) {
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\logs", kDirectory},
      {"C:\\data\\logs\\logs", kFile, 1000, 100},
      {"C:\\data\\logs\\other.txt", kFile, 1000, 100},
      {"C:\\data\\x", kDirectory},
      {"C:\\data\\x\\logs", kFile, 1000, 100},
  });
  runSettings.recurseSubdirectories = 1;

  int result = -1;
  std::string output = Examine("C:\\data\\logs", &result);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(FilesOpened(), (Names{"C:\\data\\logs\\logs", "C:\\data\\x\\logs"}));
  EXPECT_EQ(output, "C:\\data\\logs\\logs compressed.\nC:\\data\\x\\logs compressed.\n");
  EXPECT_STREQ(fileSpec.data(), "C:\\data\\logs");
}

TEST_F(RecursionTest, UnlistableSubdirectoryLeavesItsSiblings) {
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\locked", kDirectory, 0, 0, kFailsListing},
      {"C:\\data\\locked\\l.txt", kFile, 1000, 100},
      {"C:\\data\\open", kDirectory},
      {"C:\\data\\open\\o.txt", kFile, 1000, 100},
  });
  runSettings.recurseSubdirectories = 1;

  int result = -1;
  std::string output = Examine("C:\\data\\*.txt", &result);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(output, "C:\\data\\open\\o.txt compressed.\n");
}

// The reservations of a run over the tree D, in the order it makes them.
enum Reservation {
  kFindRecordOfD = 1,
  kSavedPatternOfD,
  kSubSpecificationOfA,
  kFindRecordOfA,
  kSavedPatternOfA,
  kSubSpecificationOfC,
  kFindRecordOfC,
  kSavedPatternOfC,
  kSubSpecificationOfB,
  kFindRecordOfB,
  kSavedPatternOfB,
};

// The lines a run over the tree D can print.
const std::string kLineOfC = "C:\\d\\a\\c\\c.txt compressed.\n";
const std::string kLineOfA = "C:\\d\\a\\a.txt compressed.\n";
const std::string kLineOfB = "C:\\d\\b\\b.txt compressed.\n";
const std::string kLineOfD = "C:\\d\\d.txt compressed.\n";
const std::string kOutOfMemory = "Out of memory!\n";

// Running out of memory at one reservation, and what the run prints and
// returns. A row names only what differs from these defaults: the
// reservation fails once, and the run returns 1.
struct MemoryCase {
  const char* what;
  Reservation failingReservation;
  bool fromThereOn = false;  // every reservation after it fails too
  int result = 1;
  std::string output;
};

// A row and the number of workers.
class OutOfMemoryTest : public RecursionTest,
                        public ::testing::WithParamInterface<std::tuple<MemoryCase, int>> {};

TEST_P(OutOfMemoryTest, PrintsOnceAndFinishesWhatWasEntered) {
  const MemoryCase& row = std::get<0>(GetParam());
  testVolume.workerCount = std::get<1>(GetParam());
  AddTreeD();
  // With several workers c.txt finishes only after a.txt, which the walk
  // hands to a worker after it: both may still be in work when memory runs out.
  if (testVolume.workerCount > 1) FindEntry("C:\\d\\a\\c\\c.txt")->waitsForReleases = 1;
  FailReservation(row.failingReservation, row.fromThereOn);

  int result = -1;
  std::string output = Examine("C:\\d\\*.txt", &result);

  EXPECT_EQ(result, row.result);
  EXPECT_EQ(output, row.output);
  EXPECT_STREQ(fileSpec.data(), "C:\\d\\*.txt");
}

const MemoryCase kMemoryCases[] = {
    // A saved pattern that can't be had only skips that directory's
    // subdirectories: nothing is printed about it.
    {.what = "SavedPatternOfTheTop",
     .failingReservation = kSavedPatternOfD,
     .result = 0,
     .output = kLineOfD},
    {.what = "SavedPatternOfA",
     .failingReservation = kSavedPatternOfA,
     .result = 0,
     .output = kLineOfA + kLineOfB + kLineOfD},

    // Any other reservation that fails once: the run says once that it is out
    // of memory and finishes the directories it had entered.
    {.what = "FindRecordOfTheTop", .failingReservation = kFindRecordOfD, .output = kOutOfMemory},
    {.what = "SubSpecificationOfA",
     .failingReservation = kSubSpecificationOfA,
     .output = kOutOfMemory + kLineOfD},
    {.what = "SubSpecificationOfB",
     .failingReservation = kSubSpecificationOfB,
     .output = kLineOfC + kLineOfA + kOutOfMemory + kLineOfD},
    {.what = "FindRecordOfB",
     .failingReservation = kFindRecordOfB,
     .output = kLineOfC + kLineOfA + kOutOfMemory + kLineOfD},

    // While C is examined, and from then on: B is never entered.
    {.what = "FindRecordOfCOnwards",
     .failingReservation = kFindRecordOfC,
     .fromThereOn = true,
     .output = kOutOfMemory + kLineOfA + kLineOfD},
    {.what = "SavedPatternOfCOnwards",
     .failingReservation = kSavedPatternOfC,
     .fromThereOn = true,
     .output = kLineOfC + kLineOfA + kOutOfMemory + kLineOfD},
};

INSTANTIATE_TEST_SUITE_P(Reservations, OutOfMemoryTest,
                         ::testing::Combine(::testing::ValuesIn(kMemoryCases),
                                            ::testing::Values(1, 4)),
                         NameAfterRow);

}  // namespace
