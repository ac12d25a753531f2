// The decision with the memory of earlier runs: two runs over one file, the
// file perhaps changed between them and the settings perhaps other. The
// second run must print, count and leave the file exactly as a second run
// without memory does, and spare the switches only where the memory knows
// how they would end.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

#include <tuple>

namespace {

const char kName[] = "C:\\data\\photo.jpg";

// What happens to the file between the two runs.
enum Change {
  kNoChange,
  kWritten,         // its data or attributes changed, and so its stamp
  kReplaced,        // deleted, and a new file made under its name: compresses well
  kGrown,           // written to a larger size, which compresses well
  kStampUnknown,    // the file system can't stamp it
  kMemoryUnusable,  // the second run finds no memory to use
};

struct RunSettingsOfRow {
  double thresholdFraction;
  double minimumSize;
  int decompressMisfits;
};

struct MemoryCase {
  const char* what;
  uint64_t size;
  uint64_t compressedSizeOnDisk;
  FailingCall firstRunFails;
  RunSettingsOfRow first;
  Change change;
  RunSettingsOfRow second;
  bool remembered;             // after the first run
  const char* secondSwitches;  // asked in the second run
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
  EXPECT_EQ(testVolume.memoryOpen, false) << "the memory was left open after the walk";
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
    case kMemoryUnusable:
      testVolume.memoryFails = true;
      break;
    case kNoChange:
      break;
  }
}

// Both runs over a fresh volume; the memory of the first is kept for the
// second unless withMemory is false.
SecondRun RunTwice(const MemoryCase& row, int workers, bool withMemory) {
  ResetTestVolume();
  testVolume.workerCount = workers;
  testVolume.memoryFails = !withMemory;
  VolumeEntry& file = AddFile(kName, row.size, row.compressedSizeOnDisk);
  file.failingCall = row.firstRunFails;
  RunOnce(row.first);
  SecondRun second;
  second.remembered = !testVolume.memory.empty();
  file.failingCall = kFailsNothing;
  file.switches.clear();
  ChangeFile(file, row.change);
  second.output = RunOnce(row.second);
  second.switches = SwitchesOf(kName);
  second.filesCompressed = runTotals.filesCompressed;
  second.filesDecompressed = runTotals.filesDecompressed;
  second.usedSpaceChange = runTotals.usedSpaceChange;
  second.endsCompressed = (file.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  EXPECT_EQ(testVolume.memoryOpens, 2) << "the memory is opened once for each run";
  return second;
}

class MemoryDecisionTest : public ProgramTest,
                           public ::testing::WithParamInterface<std::tuple<MemoryCase, int>> {};

TEST_P(MemoryDecisionTest, SecondRunEndsAsWithoutMemory) {
  const MemoryCase& row = std::get<0>(GetParam());
  int workers = std::get<1>(GetParam());

  SecondRun withMemory = RunTwice(row, workers, true);
  SecondRun withoutMemory = RunTwice(row, workers, false);

  EXPECT_EQ(withMemory.remembered, row.remembered);
  EXPECT_EQ(withMemory.switches, row.secondSwitches);
  EXPECT_EQ(withMemory.output, withoutMemory.output);
  EXPECT_EQ(withMemory.filesCompressed, withoutMemory.filesCompressed);
  EXPECT_EQ(withMemory.filesDecompressed, withoutMemory.filesDecompressed);
  EXPECT_EQ(withMemory.usedSpaceChange, withoutMemory.usedSpaceChange);
  EXPECT_EQ(withMemory.endsCompressed, withoutMemory.endsCompressed);
}

const RunSettingsOfRow kDefaults = {0.75, 0, 0};

// A row: its name; the file {S, N once compressed}; the call that fails in
// the first run; the first run's settings {t, m, -d}; the change between the
// runs; the second run's settings; whether the first run left the file in
// the memory, and the switches that the second run asks.
const MemoryCase kMemoryTable[] = {
    {"UnchangedMisfitLeftAlone", 16384, 16000, kFailsNothing, kDefaults, kNoChange, kDefaults, true,
     ""},
    // 12289 > 0.75 x 16384 by one byte.
    {"UnchangedJustMissingLeftAlone", 16384, 12289, kFailsNothing, kDefaults, kNoChange, kDefaults,
     true, ""},
    {"UnchangedMisfitWithDecompress",
     16384,
     16000,
     kFailsNothing,
     kDefaults,
     kNoChange,
     {0.75, 0, 1},
     true,
     ""},
    {"ThresholdRaisedAbove",
     16384,
     16000,
     kFailsNothing,
     kDefaults,
     kNoChange,
     {1, 0, 0},
     true,
     "on"},
    // 14336 = 0.875 x 16384: met exactly, so tried again and kept.
    {"ThresholdRaisedToExactly",
     16384,
     14336,
     kFailsNothing,
     kDefaults,
     kNoChange,
     {0.875, 0, 0},
     true,
     "on"},
    {"ThresholdRaisedNotEnough",
     16384,
     14337,
     kFailsNothing,
     kDefaults,
     kNoChange,
     {0.875, 0, 0},
     true,
     ""},
    {"ThresholdLowered", 16384, 16000, kFailsNothing, kDefaults, kNoChange, {0.5, 0, 0}, true, ""},
    {"MinimumRaisedAbove",
     16384,
     16000,
     kFailsNothing,
     kDefaults,
     kNoChange,
     {0.75, 16385, 0},
     true,
     ""},
    // Missed 0.5 and meets 0.75: tried again and kept.
    {"RememberedAtLowThreshold",
     16384,
     10000,
     kFailsNothing,
     {0.5, 0, 0},
     kNoChange,
     kDefaults,
     true,
     "on"},
    {"MinimumLoweredTriesOnce",
     16384,
     16000,
     kFailsNothing,
     {0.75, 20000, 0},
     kNoChange,
     kDefaults,
     false,
     "on off"},
    {"WrittenTriedAgain", 16384, 16000, kFailsNothing, kDefaults, kWritten, kDefaults, true,
     "on off"},
    {"ReplacedTriedAgain", 16384, 16000, kFailsNothing, kDefaults, kReplaced, kDefaults, true,
     "on"},
    {"GrownTriedAgain", 16384, 16000, kFailsNothing, kDefaults, kGrown, kDefaults, true, "on"},
    {"StampUnknownTriedAgain", 16384, 16000, kFailsNothing, kDefaults, kStampUnknown, kDefaults,
     true, "on off"},
    {"MemoryUnusableTriedAgain", 16384, 16000, kFailsNothing, kDefaults, kMemoryUnusable, kDefaults,
     true, "on off"},
    // Only a file tried, measured and switched back is remembered.
    {"KeptNotRemembered", 16384, 4096, kFailsNothing, kDefaults, kNoChange, kDefaults, false, ""},
    {"SwitchOnFailedNotRemembered", 16384, 16000, kFailsCompress, kDefaults, kNoChange, kDefaults,
     false, "on off"},
    {"SizeUnknownNotRemembered", 16384, 16000, kFailsCompressedSizeOnDisk, kDefaults, kNoChange,
     kDefaults, false, "on off"},
    // The switch back failed: the file stays compressed and unbooked.
    {"SwitchBackFailedNotRemembered",
     16384,
     16000,
     kFailsDecompress,
     kDefaults,
     kNoChange,
     {0.75, 0, 1},
     false,
     "off"},
    {"PassedOverNotRemembered", 16384, 16000, kFailsOpen, kDefaults, kNoChange, kDefaults, false,
     "on off"},
};

// Another run switched the file while this one worked on it: what this one
// measured need not be what the file gives alone.
TEST_F(ProgramTest, NothingRememberedWhileAnotherRunBegins) {
  AddFile(kName, 16384, 16000);
  testVolume.anotherRunBegins = true;
  RunOnce(kDefaults);
  EXPECT_EQ(SwitchesOf(kName), "on off");
  EXPECT_TRUE(testVolume.memory.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryRow, MemoryDecisionTest,
                         ::testing::Combine(::testing::ValuesIn(kMemoryTable),
                                            ::testing::Values(1, 4)),
                         NameAfterRow);

}  // namespace
