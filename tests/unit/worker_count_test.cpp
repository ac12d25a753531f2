// The rule for the number of files worked on at once, over the facts that the
// platform reports: the processors that the process may use, and whether a
// disk of the volume seeks.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

namespace {

using Names = std::vector<std::string>;

const char kFullPath[] = "C:\\data\\*.txt";

struct WorkerCountCase {
  const char* what;
  int processors;
  bool diskSeeks;
  int workers;
  bool diskAsked;  // with two processors or fewer the disk makes no difference
};

class WorkerCountTest : public ProgramTest,
                        public ::testing::WithParamInterface<WorkerCountCase> {};

TEST_P(WorkerCountTest, ChooseWorkerCount) {
  const WorkerCountCase& row = GetParam();
  testVolume.workerCount = row.processors;
  testVolume.diskSeeks = row.diskSeeks;

  EXPECT_EQ(ChooseWorkerCount(kFullPath), row.workers);
  EXPECT_EQ(testVolume.seekingDisksAsked, row.diskAsked ? Names{kFullPath} : Names{});
}

// A row: its name; the processors, whether a disk seeks; the workers, whether the disk was
// asked.
const WorkerCountCase kWorkerCountCases[] = {
    {"OneProcessor", 1, false, 1, false},
    {"OneProcessorSeekingDisk", 1, true, 1, false},
    {"TwoProcessors", 2, false, 2, false},
    {"TwoProcessorsSeekingDisk", 2, true, 2, false},
    // The fewest processors for which the disk counts.
    {"ThreeProcessors", 3, false, 3, true},
    {"ThreeProcessorsSeekingDisk", 3, true, 2, true},
    {"FourProcessors", 4, false, 4, true},
    {"FourProcessorsSeekingDisk", 4, true, 2, true},
    {"EightProcessors", 8, false, 8, true},  // kMostWorkers
    {"EightProcessorsSeekingDisk", 8, true, 2, true},
    {"NineProcessors", 9, false, 8, true},
    {"FifteenProcessors", 15, false, 8, true},
    // More than the affinity mask of Linux holds.
    {"ManyProcessors", 1024, false, 8, true},
    {"ManyProcessorsSeekingDisk", 1024, true, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Table, WorkerCountTest, ::testing::ValuesIn(kWorkerCountCases),
                         NameAfterRow);

}  // namespace
