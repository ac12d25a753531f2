// The decision for one file: what ConsiderFile switches, prints and books,
// with the file considered on the walk's thread and on a worker alike.
#include "engine/engine.h"
#include "tests/unit/program_test.h"

#include <tuple>

namespace {

const char kName[] = "C:\\data\\report.dat";
const uint64_t kGiB4 = 4294967296ull;

// The file as the walk finds it.
struct FileBefore {
  uint64_t size;
  uint64_t sizeOnDisk;
  uint64_t compressedSizeOnDisk;  // once compressed
  bool storedCompressed;          // its FILE_ATTRIBUTE_COMPRESSED
  FailingCall failingCall;
};

struct DecisionSettings {
  double thresholdFraction;
  double minimumSize;
  int decompressMisfits;
  int quiet;
};

// What the walk does with the file.
struct DecisionOutcome {
  const char* switches;
  const char* line;  // after the full name, or "" for none
  int filesCompressed;
  int filesDecompressed;
  double usedSpaceChange;
  bool endsCompressed;
};

struct DecisionCase {
  const char* what;
  FileBefore file;
  DecisionSettings settings;
  DecisionOutcome expected;
};

// A row and the number of workers.
class DecisionTest : public ProgramTest,
                     public ::testing::WithParamInterface<std::tuple<DecisionCase, int>> {};

TEST_P(DecisionTest, SwitchesPrintsAndBooks) {
  const DecisionCase& row = std::get<0>(GetParam());
  testVolume.workerCount = std::get<1>(GetParam());
  VolumeEntry& file = AddFile(kName, row.file.size, row.file.compressedSizeOnDisk);
  file.sizeOnDisk = row.file.sizeOnDisk;
  if (row.file.storedCompressed) file.attributes |= FILE_ATTRIBUTE_COMPRESSED;
  file.failingCall = row.file.failingCall;
  runSettings.thresholdFraction = row.settings.thresholdFraction;
  runSettings.minimumSize = row.settings.minimumSize;
  runSettings.decompressMisfits = row.settings.decompressMisfits;
  runSettings.quiet = row.settings.quiet;

  // The walk over a file specification (fileSpec) that names just this file.
  std::vector<char> fileSpec = SpecificationBuffer(kName);
  int result = -1;
  std::string output = ExamineCapturing(fileSpec.data(), &result);

  const DecisionOutcome& expected = row.expected;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(SwitchesOf(kName), expected.switches);
  EXPECT_EQ(output, expected.line[0] ? std::string(kName) + expected.line : std::string());
  EXPECT_EQ(runTotals.filesCompressed, expected.filesCompressed);
  EXPECT_EQ(runTotals.filesDecompressed, expected.filesDecompressed);
  EXPECT_EQ(runTotals.usedSpaceChange, expected.usedSpaceChange);
  EXPECT_EQ((file.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0, expected.endsCompressed);
}

// A row: its name; the file {S, D now, N once compressed, stored compressed, the call that
// fails}; the settings {t, m, -d, -q}; and what is expected {switches, line, files compressed,
// files decompressed, used space change, stored compressed at the end}.
const DecisionCase kDecisionTable[] = {
    // Case 1: stored uncompressed and below the minimum.
    {"BelowMinimum",
     {16383, 16383, 100, false, kFailsNothing},
     {0.75, 16384, 0, 0},
     {"", "", 0, 0, 0, false}},
    // The minimum is missed only when m > S: a file of exactly m bytes goes on.
    {"AtMinimum",
     {16384, 16384, 8192, false, kFailsNothing},
     {0.75, 16384, 0, 0},
     {"on", " compressed.\n", 1, 0, -8192, true}},
    // Case 2.
    {"SwitchingOnFails",
     {10000, 10000, 4000, false, kFailsCompress},
     {0.75, 0, 0, 0},
     {"on", "", 0, 0, 0, false}},
    // Case 3.
    {"SizeOnceCompressedUnknown",
     {10000, 10000, 4000, false, kFailsCompressedSizeOnDisk},
     {0.75, 0, 0, 0},
     {"on off", "", 0, 0, 0, false}},
    // Case 4: one byte above 0.75 x 16384.
    {"JustMissesThreshold",
     {16384, 16384, 12289, false, kFailsNothing},
     {0.75, 0, 0, 0},
     {"on off", "", 0, 0, 0, false}},
    // Case 4, and undoing it fails too: the file stays compressed, unbooked.
    {"MissesThresholdUndoFails",
     {16384, 16384, 16000, false, kFailsDecompress},
     {0.75, 0, 0, 0},
     {"on off", "", 0, 0, 0, true}},
    // Case 5, but the compression can't be made to last for the file's
    // later writes: a failed switch, switched back.
    {"CompressionDoesNotLast",
     {16384, 16384, 8192, false, kFailsLastingCompression},
     {0.75, 0, 0, 0},
     {"on off", "", 0, 0, 0, false}},
    // Case 5: 12288 = 0.75 x 16384 exactly.
    {"MeetsThresholdExactly",
     {16384, 16384, 12288, false, kFailsNothing},
     {0.75, 0, 0, 0},
     {"on", " compressed.\n", 1, 0, -4096, true}},
    {"MeetsThresholdQuietly",
     {16384, 16384, 12288, false, kFailsNothing},
     {0.75, 0, 0, 1},
     {"on", "", 1, 0, -4096, true}},
    {"SavesNothingAtFullThreshold",
     {10000, 10000, 10000, false, kFailsNothing},
     {1, 0, 0, 0},
     {"on", " compressed.\n", 1, 0, 0, true}},
    {"EmptyFileFirstRun",
     {0, 0, 0, false, kFailsNothing},
     {0.75, 0, 0, 0},
     {"on", " compressed.\n", 1, 0, 0, true}},
    {"EmptyFileFirstRunWithDecompress",
     {0, 0, 0, false, kFailsNothing},
     {0.75, 0, 1, 0},
     {"on", " compressed.\n", 1, 0, 0, true}},
    // Compressed already: the switch succeeds without asking the file system.
    {"EmptyFileLaterRun",
     {0, 0, 0, true, kFailsNothing},
     {0.75, 0, 1, 0},
     {"", " compressed.\n", 1, 0, 0, true}},
    {"EmptyFileBelowMinimum",
     {0, 0, 0, true, kFailsNothing},
     {0.75, 1, 1, 0},
     {"", "", 0, 0, 0, true}},
    // Stored compressed but D = S: it counts as uncompressed.
    {"CompressedWithoutSaving",
     {10000, 10000, 10000, true, kFailsNothing},
     {0.75, 0, 0, 0},
     {"off", "", 0, 0, 0, false}},
    {"CompressedWithoutSavingAndDecompress",
     {10000, 10000, 10000, true, kFailsNothing},
     {0.75, 0, 1, 0},
     {"off", "", 0, 0, 0, false}},
    {"CompressedWithoutSavingAtFullThreshold",
     {10000, 10000, 10000, true, kFailsNothing},
     {1, 0, 0, 0},
     {"", " compressed.\n", 1, 0, 0, true}},
    // Case 6.
    {"MisfitWithoutDecompress",
     {10000, 8192, 8192, true, kFailsNothing},
     {0.75, 0, 0, 0},
     {"", "", 0, 0, 0, true}},
    // Case 7: 8192 > 7500.
    {"MisfitDecompressed",
     {10000, 8192, 8192, true, kFailsNothing},
     {0.75, 0, 1, 0},
     {"off", " decompressed.\n", 0, 1, 1808, false}},
    {"MisfitDecompressedQuietly",
     {10000, 8192, 8192, true, kFailsNothing},
     {0.75, 0, 1, 1},
     {"off", "", 0, 1, 1808, false}},
    // Case 8.
    {"MisfitSwitchFails",
     {10000, 8192, 8192, true, kFailsDecompress},
     {0.75, 0, 1, 0},
     {"off", "", 0, 0, 0, true}},
    {"MisfitAttributesFail",
     {10000, 8192, 8192, true, kFailsAttributes},
     {0.75, 0, 1, 0},
     {"", "", 0, 0, 0, true}},
    // Case 9.
    {"FitButBelowMinimum",
     {10000, 4096, 4096, true, kFailsNothing},
     {0.75, 20000, 1, 0},
     {"off", "", 0, 0, 0, false}},
    // Case 10, also with a file of exactly m bytes.
    {"FitAtMinimum",
     {10000, 4096, 4096, true, kFailsNothing},
     {0.75, 10000, 1, 0},
     {"", "", 0, 0, 0, true}},
    {"FitLeftAlone",
     {10000, 4096, 4096, true, kFailsNothing},
     {0.75, 0, 1, 0},
     {"", "", 0, 0, 0, true}},
    // D = t x S is not a misfit.
    {"FitAtThreshold",
     {10000, 7500, 7500, true, kFailsNothing},
     {0.75, 0, 1, 0},
     {"", "", 0, 0, 0, true}},
    // 70 x 0.01 is a little more than 0.7, and 63 <= 0.7000000000000001 x 90.
    {"ThresholdAsProduct",
     {90, 90, 63, false, kFailsNothing},
     {70 * 0.01, 0, 0, 0},
     {"on", " compressed.\n", 1, 0, -27, true}},
    // Sizes of 4 GiB and more arrive with a high half.
    {"HighHalf",
     {kGiB4, kGiB4, kGiB4 / 2, false, kFailsNothing},
     {0.75, 0, 0, 0},
     {"on", " compressed.\n", 1, 0, -2147483648.0, true}},
    {"HighAndLowHalves",
     {3 * kGiB4 + 5, 3 * kGiB4 + 5, kGiB4 + 7, false, kFailsNothing},
     {0.75, 0, 0, 0},
     {"on", " compressed.\n", 1, 0, -2.0 * kGiB4 + 2, true}},
    // A low half of all ones with the last error zero is a size.
    {"LowHalfAllOnes",
     {0xFFFFFFFFull, 0xFFFFFFFFull, 1000, false, kFailsNothing},
     {0.75, 0, 0, 0},
     {"on", " compressed.\n", 1, 0, -4294966295.0, true}},
    {"CompressedLowHalfAllOnes",
     {2 * kGiB4, 2 * kGiB4, 0xFFFFFFFFull, false, kFailsNothing},
     {0.75, 0, 0, 0},
     {"on", " compressed.\n", 1, 0, -4294967297.0, true}},
    {"MisfitLowHalfAllOnes",
     {0x1FFFFFFFFull, 0xFFFFFFFFull, 0xFFFFFFFFull, true, kFailsNothing},
     {0.4, 0, 1, 0},
     {"off", " decompressed.\n", 0, 1, 4294967296.0, false}},
    // A file that can't be opened or measured is passed over.
    {"OpenFails",
     {10000, 10000, 4000, false, kFailsOpen},
     {0.75, 0, 1, 0},
     {"", "", 0, 0, 0, false}},
    {"FileSizeFails",
     {10000, 10000, 4000, false, kFailsFileSize},
     {0.75, 0, 1, 0},
     {"", "", 0, 0, 0, false}},
    {"SizeOnDiskFails",
     {10000, 8192, 8192, true, kFailsSizeOnDisk},
     {0.75, 0, 1, 0},
     {"", "", 0, 0, 0, true}},
    {"AttributesFail",
     {10000, 10000, 4000, false, kFailsAttributes},
     {0.75, 0, 1, 0},
     {"", "", 0, 0, 0, false}},
};

INSTANTIATE_TEST_SUITE_P(EveryRow, DecisionTest,
                         ::testing::Combine(::testing::ValuesIn(kDecisionTable),
                                            ::testing::Values(1, 4)),
                         NameAfterRow);

}  // namespace
