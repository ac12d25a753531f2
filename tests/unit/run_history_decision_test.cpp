// The decision with the run history: two runs over one file, the
// file perhaps changed between them and the settings perhaps other. The
// second run must print, count and leave the file exactly as a second run
// without history does, and spare the switches only where the history knows
// how they would end.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

#include <tuple>

namespace {

const char kName[] = "C:\\data\\photo.jpg";

// What happens to the file between the two runs.
enum Change {
  kNoChange,
  kWritten,             // its data or attributes changed, and so its stamp
  kReplaced,            // deleted, and a new file made under its name: compresses well
  kGrown,               // written to a larger size, which compresses well
  kStampUnknown,        // the file system can't stamp it
  kRunHistoryUnusable,  // the second run finds no history to use
};

struct RunSettingsOfRow {
  double thresholdFraction = 0.75;
  double minimumSize = 0;
  int decompressMisfits = 0;
};

// A row names only what differs from these defaults: a file that does not
// pay at the default settings in both runs, unchanged between them, that the
// first run remembers and the second leaves alone without a switch.
struct RunHistoryCase {
  const char* what;
  uint64_t size = 16384;
  uint64_t compressedSizeOnDisk = 16000;
  FailingCall firstRunFails = kFailsNothing;
  RunSettingsOfRow first = {};
  Change change = kNoChange;
  RunSettingsOfRow second = {};
  bool remembered = true;           // after the first run
  const char* secondSwitches = "";  // asked in the second run
};

// What a second run ended in.
struct SecondRun {
  std::string output;
  std::string switches;
  int filesCompressed;
  int filesDecompressed;
  double usedSpaceChange;
  bool endsCompressed;
  bool remembered;
};

void ApplySettings(const RunSettingsOfRow& settings) {
  runSettings = RunSettings();
  runSettings.thresholdFraction = settings.thresholdFraction;
  runSettings.minimumSize = settings.minimumSize;
  runSettings.decompressMisfits = settings.decompressMisfits;
}

std::string RunOnce(const RunSettingsOfRow& settings) {
  ApplySettings(settings);
  runTotals = RunTotals();
  std::vector<char> fileSpec = SpecificationBuffer(kName);
  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(testVolume.runHistoryOpen, false) << "the run history was left open after the walk";
  return output;
}

void ChangeFile(VolumeEntry& file, Change change) {
  switch (change) {
    case kWritten:
      file.changes++;
      break;
    case kReplaced:
      file.generation++;
      file.compressedSizeOnDisk = file.size / 4;
      break;
    case kGrown:
      file.size = file.sizeOnDisk = file.size * 2;
      file.compressedSizeOnDisk = file.size / 4;
      break;
    case kStampUnknown:
      file.stampUnknown = true;
      break;
    case kRunHistoryUnusable:
      testVolume.runHistoryFails = true;
      break;
    case kNoChange:
      break;
  }
}

// Both runs over a fresh volume; the history of the first is kept for the
// second unless withRunHistory is false.
SecondRun RunTwice(const RunHistoryCase& row, int workers, bool withRunHistory) {
  ResetTestVolume();
  testVolume.workerCount = workers;
  testVolume.runHistoryFails = !withRunHistory;
  VolumeEntry& file = AddFile(kName, row.size, row.compressedSizeOnDisk);
  file.failingCall = row.firstRunFails;
  RunOnce(row.first);
  SecondRun second;
  second.remembered = !testVolume.runHistory.empty();
  file.failingCall = kFailsNothing;
  file.switches.clear();
  ChangeFile(file, row.change);
  second.output = RunOnce(row.second);
  second.switches = SwitchesOf(kName);
  second.filesCompressed = runTotals.filesCompressed;
  second.filesDecompressed = runTotals.filesDecompressed;
  second.usedSpaceChange = runTotals.usedSpaceChange;
  second.endsCompressed = (file.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  EXPECT_EQ(testVolume.runHistoryOpens, 2) << "the run history is opened once for each run";
  return second;
}

class RunHistoryDecisionTest
    : public ProgramTest,
      public ::testing::WithParamInterface<std::tuple<RunHistoryCase, int>> {};

TEST_P(RunHistoryDecisionTest, SecondRunEndsAsWithoutRunHistory) {
  const RunHistoryCase& row = std::get<0>(GetParam());
  int workers = std::get<1>(GetParam());

  SecondRun withRunHistory = RunTwice(row, workers, true);
  SecondRun withoutRunHistory = RunTwice(row, workers, false);

  EXPECT_EQ(withRunHistory.remembered, row.remembered);
  EXPECT_EQ(withRunHistory.switches, row.secondSwitches);
  EXPECT_EQ(withRunHistory.output, withoutRunHistory.output);
  EXPECT_EQ(withRunHistory.filesCompressed, withoutRunHistory.filesCompressed);
  EXPECT_EQ(withRunHistory.filesDecompressed, withoutRunHistory.filesDecompressed);
  EXPECT_EQ(withRunHistory.usedSpaceChange, withoutRunHistory.usedSpaceChange);
  EXPECT_EQ(withRunHistory.endsCompressed, withoutRunHistory.endsCompressed);
}

const RunSettingsOfRow kDefaults = {};

// Laid out by hand, as a table; clang-format would give every field a line of
// its own.
// clang-format off
const RunHistoryCase kRunHistoryTable[] = {
    // Unchanged, and the settings the same or asking no more of it: left alone.
    {.what = "UnchangedNotPayingLeftAlone"},
    {.what = "UnchangedJustMissingLeftAlone",  // by one byte: 12289 > 0.75 x 16384
     .compressedSizeOnDisk = 12289},
    {.what = "UnchangedNotPayingWithDecompress",
     .second = {.decompressMisfits = 1}},
    {.what = "ThresholdLowered",
     .second = {.thresholdFraction = 0.5}},
    {.what = "MinimumRaisedAbove",
     .second = {.minimumSize = 16385}},

    // A threshold that the remembered size meets: tried again, and kept.
    {.what = "ThresholdRaisedAbove",
     .second = {.thresholdFraction = 1},
     .secondSwitches = "on"},
    {.what = "ThresholdRaisedToExactly",  // 14336 = 0.875 x 16384
     .compressedSizeOnDisk = 14336, .second = {.thresholdFraction = 0.875},
     .secondSwitches = "on"},
    {.what = "ThresholdRaisedNotEnough",  // 14337 misses 0.875 x 16384 by one byte
     .compressedSizeOnDisk = 14337, .second = {.thresholdFraction = 0.875}},
    {.what = "RememberedAtLowThreshold",  // missed 0.5, meets 0.75
     .compressedSizeOnDisk = 10000, .first = {.thresholdFraction = 0.5},
     .secondSwitches = "on"},

    // Changed between the runs, or no history to ask: tried again.
    {.what = "WrittenTriedAgain",
     .change = kWritten,
     .secondSwitches = "on off"},
    {.what = "ReplacedTriedAgain",
     .change = kReplaced,
     .secondSwitches = "on"},
    {.what = "GrownTriedAgain",
     .change = kGrown,
     .secondSwitches = "on"},
    {.what = "StampUnknownTriedAgain",
     .change = kStampUnknown,
     .secondSwitches = "on off"},
    {.what = "RunHistoryUnusableTriedAgain",
     .change = kRunHistoryUnusable,
     .secondSwitches = "on off"},

    // Only a file tried, measured and switched back is remembered.
    {.what = "MinimumLoweredTriesOnce",  // never tried in the first run
     .first = {.minimumSize = 20000},
     .remembered = false, .secondSwitches = "on off"},
    {.what = "KeptNotRemembered",
     .compressedSizeOnDisk = 4096,
     .remembered = false},
    {.what = "SwitchOnFailedNotRemembered",
     .firstRunFails = kFailsCompress,
     .remembered = false, .secondSwitches = "on off"},
    {.what = "SizeUnknownNotRemembered",
     .firstRunFails = kFailsCompressedSizeOnDisk,
     .remembered = false, .secondSwitches = "on off"},
    {.what = "SwitchBackFailedNotRemembered",  // it stays compressed, and is not counted
     .firstRunFails = kFailsDecompress, .second = {.decompressMisfits = 1},
     .remembered = false, .secondSwitches = "off"},
    {.what = "PassedOverNotRemembered",
     .firstRunFails = kFailsOpen,
     .remembered = false, .secondSwitches = "on off"},
};
// clang-format on

// Another run switched the file while this one worked on it: what this one
// measured need not be what the file gives alone.
TEST_F(ProgramTest, NothingRememberedWhileAnotherRunBegins) {
  AddFile(kName, 16384, 16000);
  testVolume.anotherRunBegins = true;
  RunOnce(kDefaults);
  EXPECT_EQ(SwitchesOf(kName), "on off");
  EXPECT_TRUE(testVolume.runHistory.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryRow, RunHistoryDecisionTest,
                         ::testing::Combine(::testing::ValuesIn(kRunHistoryTable),
                                            ::testing::Values(1, 4)),
                         NameAfterRow);

}  // namespace
