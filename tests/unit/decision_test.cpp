// The decision for one file: what ConsiderFile switches, prints and counts,
// with the file worked on by the walk's thread and by a worker alike.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

#include <tuple>

namespace {

const char kName[] = "C:\\data\\report.dat";
const uint64_t kGiB4 = 4294967296ull;
const char kCompressed[] = " compressed.\n";
const char kDecompressed[] = " decompressed.\n";

// One file, the settings, and what the walk does with the file. A row names
// only what differs from these defaults: a file of no size stored
// uncompressed, the default settings, and nothing switched, printed or
// counted, the file ending as it was stored.
struct DecisionCase {
  const char* what;
  // The file as the walk finds it.
  uint64_t size = 0;
  uint64_t sizeOnDisk = size;                  // equal to the size: stored uncompressed
  uint64_t compressedSizeOnDisk = sizeOnDisk;  // once compressed
  uint64_t leastCompressedSize = 0;            // the file system's floor, 0 for none
  bool storedCompressed = false;               // its FILE_ATTRIBUTE_COMPRESSED
  uint64_t roomBeforeFinishedSwitch = 0;       // its open finished a cut-off switch
  FailingCall failingCall = kFailsNothing;
  // The settings.
  double thresholdFraction = 0.75;
  double minimumSize = 0;
  int decompressMisfits = 0;
  int quiet = 0;
  // What the walk does.
  const char* switches = "";
  const char* line = "";  // after the full name, or "" for none
  int filesCompressed = 0;
  int filesDecompressed = 0;
  double usedSpaceChange = 0;
  bool endsCompressed = storedCompressed;
};

// A row and the number of workers.
class DecisionTest : public ProgramTest,
                     public ::testing::WithParamInterface<std::tuple<DecisionCase, int>> {};

TEST_P(DecisionTest, SwitchesPrintsAndCounts) {
  const DecisionCase& row = std::get<0>(GetParam());
  testVolume.workerCount = std::get<1>(GetParam());
  VolumeEntry& file = AddFile(kName, row.size, row.compressedSizeOnDisk);
  file.sizeOnDisk = row.sizeOnDisk;
  file.leastCompressedSize = row.leastCompressedSize;
  if (row.storedCompressed) file.attributes |= FILE_ATTRIBUTE_COMPRESSED;
  file.failingCall = row.failingCall;
  file.roomBeforeFinishedSwitch = row.roomBeforeFinishedSwitch;
  runSettings.thresholdFraction = row.thresholdFraction;
  runSettings.minimumSize = row.minimumSize;
  runSettings.decompressMisfits = row.decompressMisfits;
  runSettings.quiet = row.quiet;

  // The walk over a file specification (fileSpec) that names just this file.
  std::vector<char> fileSpec = SpecificationBuffer(kName);
  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(SwitchesOf(kName), row.switches);
  EXPECT_EQ(output, row.line[0] ? std::string(kName) + row.line : std::string());
  EXPECT_EQ(runTotals.filesCompressed, row.filesCompressed);
  EXPECT_EQ(runTotals.filesDecompressed, row.filesDecompressed);
  EXPECT_EQ(runTotals.usedSpaceChange, row.usedSpaceChange);
  EXPECT_EQ((file.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0, row.endsCompressed);
}

// Laid out by hand, as a table: the file and the settings on a row's first
// lines, what is expected on its last; clang-format would give every field a
// line of its own.
// clang-format off
const DecisionCase kDecisionTable[] = {
    // Stored uncompressed: compressed, and kept only where it pays.
    {.what = "BelowMinimum",  // one byte below the minimum: never switched
     .size = 16383, .compressedSizeOnDisk = 100, .minimumSize = 16384},
    {.what = "AtMinimum",  // a file of exactly the minimum goes on
     .size = 16384, .compressedSizeOnDisk = 8192, .minimumSize = 16384,
     .switches = "on", .line = kCompressed, .filesCompressed = 1, .usedSpaceChange = -8192,
     .endsCompressed = true},
    {.what = "SwitchingOnFails",
     .size = 10000, .compressedSizeOnDisk = 4000, .failingCall = kFailsCompress,
     .switches = "on"},
    {.what = "SizeOnceCompressedUnknown",  // switched back
     .size = 10000, .compressedSizeOnDisk = 4000, .failingCall = kFailsCompressedSizeOnDisk,
     .switches = "on off"},
    {.what = "JustMissesThreshold",  // by one byte: 12289 > 0.75 x 16384
     .size = 16384, .compressedSizeOnDisk = 12289,
     .switches = "on off"},
    {.what = "MissesThresholdUndoFails",  // it stays compressed, and is not counted
     .size = 16384, .compressedSizeOnDisk = 16000, .failingCall = kFailsDecompress,
     .switches = "on off", .endsCompressed = true},
    {.what = "CompressionDoesNotLast",  // later writes would not be compressed: switched back
     .size = 16384, .compressedSizeOnDisk = 8192, .failingCall = kFailsLastingCompression,
     .switches = "on off"},
    {.what = "MeetsThresholdExactly",  // 12288 = 0.75 x 16384
     .size = 16384, .compressedSizeOnDisk = 12288,
     .switches = "on", .line = kCompressed, .filesCompressed = 1, .usedSpaceChange = -4096,
     .endsCompressed = true},
    {.what = "FloorMissesThreshold",  // 4096 > 0.75 x 5000: never switched
     .size = 5000, .compressedSizeOnDisk = 100, .leastCompressedSize = 4096},
    {.what = "FloorMeetsThresholdExactly",  // 12288 = 0.75 x 16384: tried
     .size = 16384, .compressedSizeOnDisk = 8192, .leastCompressedSize = 12288,
     .switches = "on", .line = kCompressed, .filesCompressed = 1, .usedSpaceChange = -8192,
     .endsCompressed = true},
    {.what = "FloorMeetsHigherThreshold",  // 4096 <= 0.9 x 5000
     .size = 5000, .compressedSizeOnDisk = 4096, .leastCompressedSize = 4096,
     .thresholdFraction = 0.9,
     .switches = "on", .line = kCompressed, .filesCompressed = 1, .usedSpaceChange = -904,
     .endsCompressed = true},
    {.what = "MeetsThresholdQuietly",
     .size = 16384, .compressedSizeOnDisk = 12288, .quiet = 1,
     .switches = "on", .filesCompressed = 1, .usedSpaceChange = -4096, .endsCompressed = true},
    {.what = "SavesNothingAtFullThreshold",
     .size = 10000, .thresholdFraction = 1,
     .switches = "on", .line = kCompressed, .filesCompressed = 1, .endsCompressed = true},
    {.what = "EmptyFileFirstRun",
     .switches = "on", .line = kCompressed, .filesCompressed = 1, .endsCompressed = true},
    {.what = "EmptyFileFirstRunWithDecompress",
     .decompressMisfits = 1,
     .switches = "on", .line = kCompressed, .filesCompressed = 1, .endsCompressed = true},

    // Stored compressed but taking its whole size on disk: it counts as stored
    // uncompressed. Switching on succeeds without asking the file system.
    {.what = "EmptyFileLaterRun",
     .storedCompressed = true, .decompressMisfits = 1,
     .line = kCompressed, .filesCompressed = 1},
    {.what = "EmptyFileBelowMinimum",
     .storedCompressed = true, .minimumSize = 1, .decompressMisfits = 1},
    {.what = "CompressedWithoutSaving",
     .size = 10000, .storedCompressed = true,
     .switches = "off", .endsCompressed = false},
    {.what = "CompressedWithoutSavingAndDecompress",
     .size = 10000, .storedCompressed = true, .decompressMisfits = 1,
     .switches = "off", .endsCompressed = false},
    {.what = "CompressedWithoutSavingAtFullThreshold",
     .size = 10000, .storedCompressed = true, .thresholdFraction = 1,
     .line = kCompressed, .filesCompressed = 1},

    // Stored compressed: with -d a misfit is decompressed, a file that fits
    // is left alone.
    {.what = "MisfitWithoutDecompress",
     .size = 10000, .sizeOnDisk = 8192, .storedCompressed = true},
    {.what = "MisfitDecompressed",  // 8192 > 0.75 x 10000
     .size = 10000, .sizeOnDisk = 8192, .storedCompressed = true, .decompressMisfits = 1,
     .switches = "off", .line = kDecompressed, .filesDecompressed = 1, .usedSpaceChange = 1808,
     .endsCompressed = false},
    {.what = "MisfitDecompressedQuietly",
     .size = 10000, .sizeOnDisk = 8192, .storedCompressed = true, .decompressMisfits = 1,
     .quiet = 1,
     .switches = "off", .filesDecompressed = 1, .usedSpaceChange = 1808, .endsCompressed = false},
    {.what = "MisfitSwitchFails",
     .size = 10000, .sizeOnDisk = 8192, .storedCompressed = true, .failingCall = kFailsDecompress,
     .decompressMisfits = 1,
     .switches = "off"},
    {.what = "MisfitAttributesFail",
     .size = 10000, .sizeOnDisk = 8192, .storedCompressed = true, .failingCall = kFailsAttributes,
     .decompressMisfits = 1},
    {.what = "FitButBelowMinimum",  // switched off without a line or a count
     .size = 10000, .sizeOnDisk = 4096, .storedCompressed = true, .minimumSize = 20000,
     .decompressMisfits = 1,
     .switches = "off", .endsCompressed = false},
    {.what = "FitAtMinimum",  // a file of exactly the minimum stays compressed
     .size = 10000, .sizeOnDisk = 4096, .storedCompressed = true, .minimumSize = 10000,
     .decompressMisfits = 1},
    {.what = "FitLeftAlone",
     .size = 10000, .sizeOnDisk = 4096, .storedCompressed = true, .decompressMisfits = 1},
    {.what = "FitAtThreshold",  // 7500 = 0.75 x 10000 is not a misfit
     .size = 10000, .sizeOnDisk = 7500, .storedCompressed = true, .decompressMisfits = 1},

    // Numbers at their edges.
    {.what = "ThresholdAsProduct",  // 70 x 0.01 is a little more than 0.7: 63 <= it x 90
     .size = 90, .compressedSizeOnDisk = 63, .thresholdFraction = 70 * 0.01,
     .switches = "on", .line = kCompressed, .filesCompressed = 1, .usedSpaceChange = -27,
     .endsCompressed = true},
    {.what = "HighHalf",  // sizes of 4 GiB and more arrive with a high half
     .size = kGiB4, .compressedSizeOnDisk = kGiB4 / 2,
     .switches = "on", .line = kCompressed, .filesCompressed = 1,
     .usedSpaceChange = -2147483648.0, .endsCompressed = true},
    {.what = "HighAndLowHalves",
     .size = 3 * kGiB4 + 5, .compressedSizeOnDisk = kGiB4 + 7,
     .switches = "on", .line = kCompressed, .filesCompressed = 1,
     .usedSpaceChange = -2.0 * kGiB4 + 2, .endsCompressed = true},
    {.what = "LowHalfAllOnes",  // with the last error zero, a size
     .size = 0xFFFFFFFFull, .compressedSizeOnDisk = 1000,
     .switches = "on", .line = kCompressed, .filesCompressed = 1,
     .usedSpaceChange = -4294966295.0, .endsCompressed = true},
    {.what = "CompressedLowHalfAllOnes",
     .size = 2 * kGiB4, .compressedSizeOnDisk = 0xFFFFFFFFull,
     .switches = "on", .line = kCompressed, .filesCompressed = 1,
     .usedSpaceChange = -4294967297.0, .endsCompressed = true},
    {.what = "MisfitLowHalfAllOnes",
     .size = 0x1FFFFFFFFull, .sizeOnDisk = 0xFFFFFFFFull, .storedCompressed = true,
     .thresholdFraction = 0.4, .decompressMisfits = 1,
     .switches = "off", .line = kDecompressed, .filesDecompressed = 1,
     .usedSpaceChange = 4294967296.0, .endsCompressed = false},

    // A switch that an earlier run began and a cut stopped, finished as the
    // file was opened: reported as this run's, by the room it changed, and
    // not decided again.
    {.what = "FinishedCompression",
     .size = 10000, .sizeOnDisk = 3000, .storedCompressed = true,
     .roomBeforeFinishedSwitch = 9000, .thresholdFraction = 0.1, .decompressMisfits = 1,
     .line = kCompressed, .filesCompressed = 1, .usedSpaceChange = -6000},
    {.what = "FinishedDecompression",
     .size = 10000, .roomBeforeFinishedSwitch = 7000,
     .line = kDecompressed, .filesDecompressed = 1, .usedSpaceChange = 3000},

    // A file that can't be opened or measured is passed over.
    {.what = "OpenFails",
     .size = 10000, .compressedSizeOnDisk = 4000, .failingCall = kFailsOpen,
     .decompressMisfits = 1},
    {.what = "FileSizeFails",
     .size = 10000, .compressedSizeOnDisk = 4000, .failingCall = kFailsFileSize,
     .decompressMisfits = 1},
    {.what = "SizeOnDiskFails",
     .size = 10000, .sizeOnDisk = 8192, .storedCompressed = true, .failingCall = kFailsSizeOnDisk,
     .decompressMisfits = 1},
    {.what = "AttributesFail",
     .size = 10000, .compressedSizeOnDisk = 4000, .failingCall = kFailsAttributes,
     .decompressMisfits = 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(EveryRow, DecisionTest,
                         ::testing::Combine(::testing::ValuesIn(kDecisionTable),
                                            ::testing::Values(1, 4)),
                         NameAfterRow);

}  // namespace
