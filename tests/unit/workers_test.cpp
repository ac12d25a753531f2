// Several files in work at once: the lines, counts and final states are those
// of one file at a time, whatever order the files finish in.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

#include <algorithm>
#include <map>

namespace {

using Names = std::vector<std::string>;

class WorkersTest : public ProgramTest {
 protected:
  std::string Examine(const std::string& text, int* result) {
    fileSpec = SpecificationBuffer(text);
    return ExamineCapturing(fileSpec.data(), result);
  }

  std::vector<char> fileSpec;
};

TEST_F(WorkersTest, OneWorkerWorksOnOneFileAfterTheOther) {
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\a.txt", kFile, 1000, 400},
      {"C:\\data\\b.txt", kFile, 1000, 900},
  });

  int result = -1;
  std::string output = Examine("C:\\data\\*.txt", &result);

  EXPECT_EQ(output, "C:\\data\\a.txt compressed.\n");
  EXPECT_TRUE(testVolume.identitiesAsked.empty());
  // The size query and the switch of a, then of b, each released before the next begins.
  EXPECT_EQ(testVolume.opened, (Names{"C:\\data\\a.txt", "C:\\data\\a.txt", "C:\\data\\b.txt",
                                      "C:\\data\\b.txt", "C:\\data\\b.txt"}));
  EXPECT_EQ(testVolume.released, (Names{"C:\\data\\a.txt", "C:\\data\\b.txt"}));
  EXPECT_EQ(testVolume.mostFilesInWork, 1);
}

// Each file waits for all those after it, so they finish in reverse order.
TEST_F(WorkersTest, LinesAndCountsInWalkOrderWhenFilesFinishOutOfOrder) {
  testVolume.workerCount = 4;
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\a.txt", kFile, 1000, 400},
      {"C:\\data\\b.txt", kCompressedFile, 1000, 900},  // a misfit
      {"C:\\data\\c.txt", kFile, 1000, 900},            // misses the threshold
      {"C:\\data\\d.txt", kFile, 2000, 500},
  });
  FindName("C:\\data\\a.txt")->waitsForReleases = 3;
  FindName("C:\\data\\b.txt")->waitsForReleases = 2;
  FindName("C:\\data\\c.txt")->waitsForReleases = 1;
  runSettings.decompressMisfits = 1;

  int result = -1;
  std::string output = Examine("C:\\data\\*.txt", &result);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(testVolume.seekingDisksAsked, Names{"C:\\data\\*.txt"});
  EXPECT_EQ(testVolume.released,
            (Names{"C:\\data\\d.txt", "C:\\data\\c.txt", "C:\\data\\b.txt", "C:\\data\\a.txt"}));
  EXPECT_EQ(output,
            "C:\\data\\a.txt compressed.\nC:\\data\\b.txt decompressed.\n"
            "C:\\data\\d.txt compressed.\n");
  EXPECT_EQ(runTotals.filesCompressed, 2);
  EXPECT_EQ(runTotals.filesDecompressed, 1);
  EXPECT_EQ(runTotals.usedSpaceChange, -1000.0 + 400.0 - 900.0 + 1000.0 - 2000.0 + 500.0);
  EXPECT_EQ(SwitchesOf("C:\\data\\c.txt"), "on off");
}

// a is held back until b and c are done. Were z, its second name, worked on
// meanwhile, z would be compressed and reported in a's place; since that
// would show only where z began while a was held, the run is made a few times.
TEST_F(WorkersTest, SecondNameOfAFileFindsWhatTheFirstLeft) {
  for (int round = 0; round < 20; round++) {
    ResetTestVolume();
    runTotals = RunTotals();
    testVolume.workerCount = 4;
    AddTree({
        {"C:\\data", kDirectory},
        {"C:\\data\\a.txt", kFile, 1000, 400},
        {"C:\\data\\b.txt", kFile, 1000, 400},
        {"C:\\data\\c.txt", kFile, 1000, 400},
    });
    VolumeEntry& file = *FindName("C:\\data\\a.txt");
    file.waitsForReleases = 2;
    AddHardLink("C:\\data\\z.txt", file);

    int result = -1;
    std::string output = Examine("C:\\data\\*.txt", &result);

    ASSERT_EQ(output,
              "C:\\data\\a.txt compressed.\nC:\\data\\b.txt compressed.\n"
              "C:\\data\\c.txt compressed.\n")
        << "round " << round;
    EXPECT_EQ(runTotals.filesCompressed, 3);
    EXPECT_EQ(SwitchesOf("C:\\data\\a.txt"), "on");
    // Measured, found stored compressed, and left so.
    EXPECT_EQ(
        CallsOf("C:\\data\\z.txt"),
        "CreateFileA GetFileSize CloseHandle GetCompressedFileSizeA MakeSwitchLastAndRelease");
    EXPECT_EQ(file.mostNamesInWork, 1);
    EXPECT_EQ(testVolume.identitiesAsked.size(), 4u);
  }
}

// A file whose identity can't be told may be any other: it is worked on
// with no other file in work, and not before those handed over ahead of it are done.
TEST_F(WorkersTest, FileOfUnknownIdentityIsWorkedOnAlone) {
  testVolume.workerCount = 4;
  AddTree({
      {"C:\\data", kDirectory},
      {"C:\\data\\1.txt", kFile, 1000, 400},
      {"C:\\data\\2.txt", kFile, 1000, 400},
      {"C:\\data\\3.txt", kFile, 1000, 400},
      {"C:\\data\\x.txt", kFile, 1000, 400},
      {"C:\\data\\y.txt", kFile, 1000, 400},
      {"C:\\data\\z.txt", kFile, 1000, 400},
  });
  FindName("C:\\data\\1.txt")->waitsForReleases = 2;
  FindName("C:\\data\\x.txt")->identityUnknown = true;

  int result = -1;
  std::string output = Examine("C:\\data\\*.txt", &result);

  EXPECT_EQ(FindName("C:\\data\\x.txt")->mostFilesInWorkWithIt, 1);
  std::string expected;
  for (const char* name : {"1", "2", "3", "x", "y", "z"})
    expected += std::string("C:\\data\\") + name + ".txt compressed.\n";
  EXPECT_EQ(output, expected);
}

// The first file is held back until every other file that may be in flight
// beside it is done: by then the walk must have handed over no more files.
class BoundTest : public WorkersTest, public ::testing::WithParamInterface<int> {};

TEST_P(BoundTest, NoMoreFilesInFlightThanTheBound) {
  int workers = GetParam();
  int bound = workers * kFilesInFlightPerWorker;
  testVolume.workerCount = workers;
  AddDirectory("C:\\data");
  std::string expected;
  for (int i = 0; i < 3 * bound; i++) {
    std::string name = "C:\\data\\f" + std::to_string(100 + i) + ".txt";
    AddFile(name, 1000, 400);
    expected += name + " compressed.\n";
  }
  VolumeEntry* first = FindName("C:\\data\\f100.txt");
  first->waitsForReleases = bound - 1;

  int result = -1;
  std::string output = Examine("C:\\data\\*.txt", &result);

  EXPECT_EQ(first->filesStartedWhenLetGo, bound);
  EXPECT_LE(testVolume.mostFilesInWork, workers);
  EXPECT_EQ(output, expected);
  EXPECT_EQ(runTotals.filesCompressed, 3 * bound);
}

INSTANTIATE_TEST_SUITE_P(Workers, BoundTest,
                         ::testing::Values(2, 4, static_cast<int>(kMostWorkers)), NameAfterRow);

// The signal comes as the first file goes on, when every other file in flight
// is done and the walk waits for room for the next: the files in flight are
// finished and reported, and no other is started.
TEST_F(WorkersTest, InterruptFinishesTheFilesInFlightAndStartsNoOther) {
  int bound = 2 * kFilesInFlightPerWorker;
  testVolume.workerCount = 2;
  AddDirectory("C:\\data");
  Names inFlight;
  std::string lines;
  for (int i = 0; i < 3 * bound; i++) {
    std::string name = "C:\\data\\f" + std::to_string(100 + i) + ".txt";
    AddFile(name, 1000, 400);
    if (i >= bound) continue;
    inFlight.push_back(name);
    lines += name + " compressed.\n";
  }
  VolumeEntry* first = FindName(inFlight.front());
  first->waitsForReleases = bound - 1;
  first->signalAsItGoesOn = 15;

  int status = -1;
  std::string output = RunCapturing({"C:\\data\\*.txt"}, &status);

  EXPECT_EQ(status, 128 + 15);
  EXPECT_EQ(output, lines + "\n" + std::to_string(bound) +
                        " file(s) compressed, 0 file(s) decompressed, " +
                        std::to_string(600 * bound) + " bytes more free space.\n");
  Names opened = FilesOpened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, inFlight);
}

// The signal comes as the second file begins, while the first waits for it:
// the two workers are busy until then, so every other file handed over is
// taken up only after the signal, and is left alone.
TEST_F(WorkersTest, InterruptLeavesTheFilesNotBegunAlone) {
  testVolume.workerCount = 2;
  AddDirectory("C:\\data");
  Names names;
  for (int i = 0; i < 4 * kFilesInFlightPerWorker; i++) {
    names.push_back("C:\\data\\f" + std::to_string(100 + i) + ".txt");
    AddFile(names.back(), 1000, 400);
  }
  FindName(names[0])->waitsForSignal = true;
  FindName(names[1])->signalAsItGoesOn = 15;

  int status = -1;
  std::string output = RunCapturing({"C:\\data\\*.txt"}, &status);

  EXPECT_EQ(status, 128 + 15);
  EXPECT_EQ(output, names[0] + " compressed.\n" + names[1] +
                        " compressed.\n\n2 file(s) compressed, 0 file(s) decompressed, "
                        "1200 bytes more free space.\n");
  Names opened = FilesOpened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, Names(names.begin(), names.begin() + 2));
}

// What a run leaves: its output and totals, and for every name the calls made
// under it and how the file is stored at the end.
struct RunRecord {
  int result = -1;
  std::string output;
  int filesCompressed = 0;
  int filesDecompressed = 0;
  double usedSpaceChange = 0;
  std::map<std::string, std::string> calls;
  std::map<std::string, DWORD> attributes;
  int mostFilesInWork = 0;
};

// Everything a run leaves but how many files it had in work at once.
void ExpectSameRun(const RunRecord& run, const RunRecord& alone, const std::string& label) {
  EXPECT_EQ(run.result, alone.result) << label;
  EXPECT_EQ(run.output, alone.output) << label;
  EXPECT_EQ(run.filesCompressed, alone.filesCompressed) << label;
  EXPECT_EQ(run.filesDecompressed, alone.filesDecompressed) << label;
  EXPECT_EQ(run.usedSpaceChange, alone.usedSpaceChange) << label;
  EXPECT_EQ(run.calls, alone.calls) << label;
  EXPECT_EQ(run.attributes, alone.attributes) << label;
}

// A tree with a file for most ways a decision can go, a second name of a
// file met before the first, and an excluded file; run with -s -d -xzip.
RunRecord RunMixedTree(int workers, int threadsAllowed = kMostWorkers) {
  ResetTestVolume();
  runSettings = RunSettings();
  runTotals = RunTotals();
  testVolume.workerCount = workers;
  testVolume.threadsAllowed = threadsAllowed;
  AddTree({
      {"C:\\m", kDirectory},
      {"C:\\m\\sub", kDirectory},
      {"C:\\m\\sub\\s1.txt", kFile, 5000, 1000},
      {"C:\\m\\sub\\s2.txt", kCompressedFile, 1000, 900},
      {"C:\\m\\sub\\s3.txt", kFile, 1000, 100, kFailsOpen},
      {"C:\\m\\a.txt", kFile, 3000, 1500},
      {"C:\\m\\b.txt", kFile, 1000, 990},
      {"C:\\m\\c.zip", kFile, 1000, 100},
      {"C:\\m\\d.txt", kFile, 1000, 100, kFailsCompress},
      {"C:\\m\\e.txt", kCompressedFile, 1000, 300},
      {"C:\\m\\f.txt", kFile, 1000, 100, kFailsCompressedSizeOnDisk},
      {"C:\\m\\g.txt", kCompressedFile, 1000, 800, kFailsDecompress},
  });
  // Last in C:\m\sub, and walked before C:\m's own files.
  AddHardLink("C:\\m\\sub\\link.txt", *FindName("C:\\m\\a.txt"));
  for (int i = 0; i < 12; i++) AddFile("C:\\m\\n" + std::to_string(i) + ".txt", 100 + i, 50);
  runSettings.recurseSubdirectories = 1;
  runSettings.decompressMisfits = 1;
  SetExclusionList("zip");

  RunRecord record;
  std::vector<char> fileSpec = SpecificationBuffer("C:\\m\\*.*");
  record.output = ExamineCapturing(fileSpec.data(), &record.result);
  record.filesCompressed = runTotals.filesCompressed;
  record.filesDecompressed = runTotals.filesDecompressed;
  record.usedSpaceChange = runTotals.usedSpaceChange;
  record.mostFilesInWork = testVolume.mostFilesInWork;
  for (const VolumeEntry& entry : testVolume.entries) {
    record.calls[entry.name] = CallsOf(entry.name);
    record.attributes[entry.name] = FindEntry(entry.name)->attributes;
  }
  for (const std::string& misuse : testVolume.misuse) ADD_FAILURE() << misuse;
  ReleaseMemory(runSettings.exclusionScratch);
  ReleaseMemory(runSettings.exclusionList);
  runSettings.exclusionScratch = nullptr;
  runSettings.exclusionList = nullptr;
  return record;
}

TEST_F(WorkersTest, SameRunAsOneFileAtATime) {
  RunRecord alone = RunMixedTree(1);
  std::string expected =
      "C:\\m\\sub\\s1.txt compressed.\nC:\\m\\sub\\s2.txt decompressed.\n"
      "C:\\m\\sub\\link.txt compressed.\n";
  for (int i = 0; i < 12; i++) expected += "C:\\m\\n" + std::to_string(i) + ".txt compressed.\n";
  EXPECT_EQ(alone.output, expected);
  EXPECT_EQ(alone.calls["C:\\m\\a.txt"],
            "CreateFileA GetFileSize CloseHandle GetCompressedFileSizeA MakeSwitchLastAndRelease");

  for (int workers : {2, 4, static_cast<int>(kMostWorkers)}) {
    RunRecord together = RunMixedTree(workers);
    ExpectSameRun(together, alone, std::to_string(workers) + " workers");
  }
}

// The system makes fewer threads than the walk asks for: the run goes on
// with those it made, or on the walk's thread alone, with the same results.
TEST_F(WorkersTest, SameRunWhenThreadsCannotBeMade) {
  RunRecord alone = RunMixedTree(1);
  for (int allowed : {0, 1, 2, 3}) {
    RunRecord limited = RunMixedTree(4, allowed);
    EXPECT_EQ(testVolume.threadsStarted, allowed) << allowed << " threads";
    ExpectSameRun(limited, alone, std::to_string(allowed) + " threads");
    EXPECT_LE(limited.mostFilesInWork, allowed < 2 ? 1 : allowed) << allowed << " threads";
  }
}

}  // namespace
