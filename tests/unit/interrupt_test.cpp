// Interrupted runs: the file under way when the signal comes is finished, no
// other file is opened and no further directory is searched, the summary
// tells what was done, and the status is 128 + the signal's number.
#include "cli/cli.h"
#include "engine/engine.h"
#include "tests/unit/program_test.h"

namespace {

using Names = std::vector<std::string>;

// The numbers of the POSIX signals (the Windows C runtime has no SIGHUP).
const int kHangup = 1;
const int kInterrupt = 2;
const int kTerminate = 15;

class InterruptTest : public ProgramTest {
 protected:
  // D holds A (which holds C) and B; the walk comes to c.txt, c2.txt, a.txt,
  // b.txt and d.txt in this order. a.txt misses the threshold and is switched
  // back.
  void SetUp() override {
    ProgramTest::SetUp();
    AddTree({
        {"C:\\d", kDirectory},
        {"C:\\d\\d.txt", kFile, 1000, 100},
        {"C:\\d\\a", kDirectory},
        {"C:\\d\\b", kDirectory},
        {"C:\\d\\a\\a.txt", kFile, 1000, 900},
        {"C:\\d\\a\\c", kDirectory},
        {"C:\\d\\a\\c\\c.txt", kFile, 1000, 100},
        {"C:\\d\\a\\c\\c2.txt", kFile, 1000, 100},
        {"C:\\d\\b\\b.txt", kFile, 1000, 100},
    });
  }
};

struct SignalArrival {
  int signalNumber;
  int atFile;  // it arrives while this file is opened first, counted from 1
};

struct InterruptCase {
  const char* what;
  SignalArrival signal;
  int status;
  Names opened;
  Names searches;
  const char* inFlightSwitches;  // what the file under way had done to it
  const char* output;
};

class StopRuleTest : public InterruptTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(StopRuleTest, FinishesTheFileUnderWayAndStartsNoOther) {
  const InterruptCase& row = GetParam();
  SendSignalAtFile(row.signal.signalNumber, row.signal.atFile);

  int status = -1;
  std::string output = RunCapturing({"C:\\d\\*.txt", "-s"}, &status);

  EXPECT_EQ(status, row.status);
  EXPECT_EQ(output, row.output);
  EXPECT_EQ(FilesOpened(), row.opened);
  EXPECT_EQ(testVolume.searches, row.searches);
  EXPECT_EQ(SwitchesOf(row.opened.back()), row.inFlightSwitches);
  EXPECT_EQ(testVolume.released.back(), row.opened.back()) << "the file under way was not released";
  EXPECT_EQ(testVolume.arrivingSignal, 0) << "the signal never arrived";
}

const InterruptCase kInterruptCases[] = {
    // Neither c2.txt beside it nor any file after it is opened; C's own file
    // search is made, A's, B's and D's are not.
    {"DuringTheFirstFile",
     {kInterrupt, 1},
     130,
     {"C:\\d\\a\\c\\c.txt"},
     {"C:\\d\\*.*", "C:\\d\\a\\*.*", "C:\\d\\a\\c\\*.*", "C:\\d\\a\\c\\*.txt"},
     "on",
     "C:\\d\\a\\c\\c.txt compressed.\n"
     "\n1 file(s) compressed, 0 file(s) decompressed, 900 bytes more free space.\n"},
    // The file under way misses the threshold: it is still switched back.
    {"DuringAFileThatIsSwitchedBack",
     {kTerminate, 3},
     143,
     {"C:\\d\\a\\c\\c.txt", "C:\\d\\a\\c\\c2.txt", "C:\\d\\a\\a.txt"},
     {"C:\\d\\*.*", "C:\\d\\a\\*.*", "C:\\d\\a\\c\\*.*", "C:\\d\\a\\c\\*.txt", "C:\\d\\a\\*.txt"},
     "on off",
     "C:\\d\\a\\c\\c.txt compressed.\nC:\\d\\a\\c\\c2.txt compressed.\n"
     "\n2 file(s) compressed, 0 file(s) decompressed, 1800 bytes more free space.\n"},
    {"DuringTheOnlyFileOfB",
     {kHangup, 4},
     129,
     {"C:\\d\\a\\c\\c.txt", "C:\\d\\a\\c\\c2.txt", "C:\\d\\a\\a.txt", "C:\\d\\b\\b.txt"},
     {"C:\\d\\*.*", "C:\\d\\a\\*.*", "C:\\d\\a\\c\\*.*", "C:\\d\\a\\c\\*.txt", "C:\\d\\a\\*.txt",
      "C:\\d\\b\\*.*", "C:\\d\\b\\*.txt"},
     "on",
     "C:\\d\\a\\c\\c.txt compressed.\nC:\\d\\a\\c\\c2.txt compressed.\nC:\\d\\b\\b.txt "
     "compressed.\n"
     "\n3 file(s) compressed, 0 file(s) decompressed, 2700 bytes more free space.\n"},
    // Nothing was left to stop, but the status still tells of the signal.
    {"DuringTheLastFile",
     {kInterrupt, 5},
     130,
     {"C:\\d\\a\\c\\c.txt", "C:\\d\\a\\c\\c2.txt", "C:\\d\\a\\a.txt", "C:\\d\\b\\b.txt",
      "C:\\d\\d.txt"},
     {"C:\\d\\*.*", "C:\\d\\a\\*.*", "C:\\d\\a\\c\\*.*", "C:\\d\\a\\c\\*.txt", "C:\\d\\a\\*.txt",
      "C:\\d\\b\\*.*", "C:\\d\\b\\*.txt", "C:\\d\\*.txt"},
     "on",
     "C:\\d\\a\\c\\c.txt compressed.\nC:\\d\\a\\c\\c2.txt compressed.\nC:\\d\\b\\b.txt "
     "compressed.\n"
     "C:\\d\\d.txt compressed.\n"
     "\n4 file(s) compressed, 0 file(s) decompressed, 3600 bytes more free space.\n"},
};

INSTANTIATE_TEST_SUITE_P(Signals, StopRuleTest, ::testing::ValuesIn(kInterruptCases), NameAfterRow);

TEST_F(InterruptTest, SignalOutranksRunningOutOfMemory) {
  // B's sub-specification can't be had (the 9th reservation): B is not
  // entered, and the signal comes with d.txt, the fourth file then.
  FailReservation(9, false);
  SendSignalAtFile(kTerminate, 4);

  int status = -1;
  std::string output = RunCapturing({"C:\\d\\*.txt", "-s"}, &status);

  EXPECT_EQ(status, 143);
  EXPECT_EQ(output,
            "C:\\d\\a\\c\\c.txt compressed.\nC:\\d\\a\\c\\c2.txt compressed.\nOut of memory!\n"
            "C:\\d\\d.txt compressed.\n"
            "\n3 file(s) compressed, 0 file(s) decompressed, 2700 bytes more free space.\n");
}

TEST_F(InterruptTest, WithoutSignalTheWalkFinishes) {
  int status = -1;
  std::string output = RunCapturing({"C:\\d\\*.txt", "-s", "-q"}, &status);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(output,
            "\n4 file(s) compressed, 0 file(s) decompressed, 3600 bytes more free space.\n");
  EXPECT_TRUE(testVolume.watchingForInterrupts);
  EXPECT_EQ(FilesOpened().size(), 5u);
}

}  // namespace
