// The services over the platform: the compression switch, the full-path
// resolution and the volume check.
#include "tests/unit/program_test.h"

#include <cstring>

namespace {

using Names = std::vector<std::string>;

const char kName[] = "C:\\data\\a.txt";

// A row names only what differs from the defaults: a file stored
// uncompressed, compressed by a flag of 1, opened once and stored compressed
// at the end.
struct SwitchCase {
  const char* what;
  bool storedCompressed = false;
  FailingCall failingCall = kFailsNothing;
  int compress = 1;
  // Compared only as zero or nonzero, so a row's 1 stands for any success.
  int result = 1;
  // Requests count even when refused: the FileSystemRefuses row still expects "on".
  const char* switches = "on";  // asked of the file system
  // An attempt counts too: OpenFails keeps the default true although the open does not succeed.
  bool opened = true;
  bool endsCompressed = true;
};

class SwitchTest : public ProgramTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, SetFileCompression) {
  const SwitchCase& row = GetParam();
  VolumeEntry& file = AddFile(kName, 1000, 100);
  if (row.storedCompressed) file.attributes |= FILE_ATTRIBUTE_COMPRESSED;
  file.failingCall = row.failingCall;

  EXPECT_EQ(SetFileCompression(kName, row.compress) != 0, row.result != 0);
  EXPECT_EQ(SwitchesOf(kName), row.switches);
  EXPECT_EQ(testVolume.opened, row.opened ? Names{kName} : Names{});
  EXPECT_EQ((file.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0, row.endsCompressed);
  // The engine releases every file it worked on.
  MakeSwitchLastAndRelease(kName);
}

// The flag rows guard the meaning of "nonzero": 0x10000 has its low 16 bits clear, so a flag cut
// down to a short would read as 0 and decompress. The rows already in the wanted state combine
// with kFailsOpen to show that the attributes are asked first and that success then needs no open.
// If the attributes can't be read, the call fails before any open.
const SwitchCase kSwitchCases[] = {
    {.what = "Compress"},
    {.what = "Decompress",
     .storedCompressed = true,
     .compress = 0,
     .switches = "off",
     .endsCompressed = false},
    {.what = "AnyNonzeroFlagCompresses", .compress = 2},
    {.what = "NegativeFlagCompresses", .compress = -1},
    {.what = "HighBitFlagCompresses", .compress = 0x10000},
    // In the wanted state already: nothing is opened, even while another
    // process holds the file open for writing.
    {.what = "CompressedAlready", .storedCompressed = true, .switches = "", .opened = false},
    {.what = "UncompressedAlready",
     .compress = 0,
     .switches = "",
     .opened = false,
     .endsCompressed = false},
    {.what = "CompressedAlreadyWhileWritten",
     .storedCompressed = true,
     .failingCall = kFailsOpen,
     .switches = "",
     .opened = false},
    {.what = "UncompressedAlreadyWhileWritten",
     .failingCall = kFailsOpen,
     .compress = 0,
     .switches = "",
     .opened = false,
     .endsCompressed = false},
    {.what = "OpenFails",
     .failingCall = kFailsOpen,
     .result = 0,
     .switches = "",
     .endsCompressed = false},
    {.what = "FileSystemRefuses",
     .failingCall = kFailsCompress,
     .result = 0,
     .endsCompressed = false},
    {.what = "FileSystemRefusesDecompression",
     .storedCompressed = true,
     .failingCall = kFailsDecompress,
     .compress = 0,
     .result = 0,
     .switches = "off"},
    {.what = "AttributesUnknown",
     .failingCall = kFailsAttributes,
     .result = 0,
     .switches = "",
     .opened = false,
     .endsCompressed = false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest, ::testing::ValuesIn(kSwitchCases), NameAfterRow);

class ServicesTest : public ProgramTest {};

// The control code asks for write access too; where the file system holds a
// read-only handle to that, the switch asks once more on a handle that has it.
TEST_F(ServicesTest, ControlRefusedOnReadOnlyHandleIsAskedAgainWithWriteAccess) {
  VolumeEntry& file = AddFile(kName, 1000, 100);
  file.controlNeedsWriteAccess = true;

  EXPECT_NE(SetFileCompression(kName, 1), 0);
  EXPECT_EQ(SwitchesOf(kName), "on on");
  EXPECT_EQ(testVolume.openedForWriting, Names{kName});
  EXPECT_NE(file.attributes & FILE_ATTRIBUTE_COMPRESSED, 0u);

  EXPECT_NE(SetFileCompression(kName, 0), 0);
  EXPECT_EQ(SwitchesOf(kName), "on on off off");
  EXPECT_EQ(testVolume.opened, (Names{kName, kName, kName, kName}));
  EXPECT_EQ(file.attributes & FILE_ATTRIBUTE_COMPRESSED, 0u);
  MakeSwitchLastAndRelease(kName);
}

// The test volume holds the engine to one file at a time on a thread: a
// call on another name before the file in work is released, and a release
// that never comes, are misuse.
TEST_F(ServicesTest, CallOnAnotherFileBeforeTheReleaseIsMisuse) {
  const char kOther[] = "C:\\data\\b.txt";
  AddFile(kName, 1000, 100);
  AddFile(kOther, 1000, 100);
  DWORD high = 0;
  EXPECT_NE(SetFileCompression(kName, 1), 0);
  GetCompressedFileSizeA(kOther, &high);
  EXPECT_EQ(testVolume.misuse,
            std::vector<std::string>{"GetCompressedFileSizeA on " + std::string(kOther) +
                                     " while " + kName + " is in work on the same thread"});
  EXPECT_EQ(UnreleasedFiles(), (Names{kName, kOther}));
  MakeSwitchLastAndRelease(kOther);
  MakeSwitchLastAndRelease(kName);
  EXPECT_EQ(UnreleasedFiles(), Names{});
  testVolume.misuse.clear();
}

// Considering the file takes three opens: the refused read-only switch, the switch with write
// access, and the query for the compressed size. Just one of them may ask for writing, so the size
// query has to manage with read access.
TEST_F(ServicesTest, SizeQueryNeverOpensForWriting) {
  VolumeEntry& file = AddFile(kName, 1000, 100);
  file.controlNeedsWriteAccess = true;

  EXPECT_EQ(ConsiderCapturing(kName), std::string(kName) + " compressed.\n");
  EXPECT_EQ(testVolume.opened, (Names{kName, kName, kName}));
  EXPECT_EQ(testVolume.openedForWriting, Names{kName});
  EXPECT_EQ(runTotals.filesCompressed, 1);
}

// No entry is added for this name, so its attributes can't be had. Both directions must report
// failure; in particular, a missing file must not pass for one that is already uncompressed.
TEST_F(ServicesTest, DeletedFileSwitchesNothingAndOpensNothing) {
  EXPECT_EQ(SetFileCompression("C:\\data\\gone.txt", 1), 0);
  EXPECT_EQ(SetFileCompression("C:\\data\\gone.txt", 0), 0);
  EXPECT_TRUE(testVolume.opened.empty());
}

// ResolveFullPath with the capacity the parser gives it.
const DWORD kCapacity = 260;

TEST_F(ServicesTest, EmptyArgumentIsTheCurrentDirectory) {
  testVolume.currentDirectory = "C:\\work\\here";
  // The starting text shows that the call really wrote the result, and did not merely return the
  // pointer.
  char destination[kCapacity] = "unchanged";
  EXPECT_EQ(ResolveFullPath(destination, "", kCapacity), destination);
  EXPECT_STREQ(destination, "C:\\work\\here");
}

// The wildcards must come through untouched, since the pattern is still part of the path at this
// point.
TEST_F(ServicesTest, RelativeArgumentCompletedFromTheCurrentDirectory) {
  testVolume.currentDirectory = "C:\\work";
  char destination[kCapacity] = "";
  EXPECT_EQ(ResolveFullPath(destination, "sub\\*.t?t", kCapacity), destination);
  EXPECT_STREQ(destination, "C:\\work\\sub\\*.t?t");
}

struct LengthCase {
  const char* what;
  size_t fullLength;  // of the full path, without its terminator
  bool resolves;
};

class ResolveLengthTest : public ProgramTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ResolveLengthTest, FullPathMustFitWithItsTerminator) {
  const LengthCase& row = GetParam();
  testVolume.currentDirectory = "C:\\work";
  // The prefix "C:\work\" has 8 characters, so a full length of 259 needs an argument of 251.
  std::string argument(row.fullLength - strlen("C:\\work\\"), 'n');
  // The array is larger than the capacity passed on, so paths of 260 and 261 characters would fit
  // in it physically; the refusal has to come from the capacity argument. "before" must survive a
  // refusal, which shows that nothing partial is written.
  char destination[kCapacity + 8] = "before";

  char* result = ResolveFullPath(destination, argument.c_str(), kCapacity);

  if (row.resolves) {
    EXPECT_EQ(result, destination);
    EXPECT_EQ(std::string(destination), "C:\\work\\" + argument);
  } else {
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(destination, "before");
  }
}

// The same limits by the other route: an empty argument yields the current directory itself, with
// nothing appended. "C:\" takes 3 characters, so 259 leaves 256 for the name.
TEST_P(ResolveLengthTest, CurrentDirectoryMustFitWithItsTerminator) {
  const LengthCase& row = GetParam();
  testVolume.currentDirectory = "C:\\" + std::string(row.fullLength - 3, 'w');
  char destination[kCapacity + 8] = "before";

  char* result = ResolveFullPath(destination, "", kCapacity);

  if (row.resolves) {
    EXPECT_EQ(result, destination);
    EXPECT_EQ(std::string(destination), testVolume.currentDirectory);
  } else {
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(destination, "before");
  }
}

// With kCapacity = 260 a full path of 259 characters and its terminator just fit.
const LengthCase kLengthCases[] = {
    {"OneCharacterToSpare", 258, true},
    {"FillsTheCapacity", 259, true},
    {"NoRoomForTheTerminator", 260, false},
    {"LongerThanTheCapacity", 261, false},
    {"FarTooLong", 400, false},
};

// Both tests of the class run on every row, so a new length is tried as a completed argument and
// as a current directory.
INSTANTIATE_TEST_SUITE_P(Lengths, ResolveLengthTest, ::testing::ValuesIn(kLengthCases),
                         NameAfterRow);

struct VolumeCase {
  const char* what;
  const char* fullPath;
  // Compared exactly, so success must be 1 and not the masked flag bit, which would be 0x10.
  int supported;
  const char* root;
};

class VolumeCheckTest : public ProgramTest, public ::testing::WithParamInterface<VolumeCase> {};

// The root is cut from the path by position, without parsing it: "\\server\share" gives "\\s",
// which names no volume and so counts as unsupported. A path shorter than three characters, such
// as "C:", is used as far as it goes.
TEST_P(VolumeCheckTest, AsksTheRootOfTheThreeFirstCharacters) {
  const VolumeCase& row = GetParam();
  AddDrive("D:\\", 0x0001 | 0x0002);  // no FS_FILE_COMPRESSION
  // With every other bit set, a check of the wrong flag, or of any nonzero flags, would wrongly
  // report support here.
  AddDrive("F:\\", 0xFFFFFFFFu & ~FS_FILE_COMPRESSION);
  AddDrive("G:\\", FS_FILE_COMPRESSION | 0x0001);

  EXPECT_EQ(VolumeSupportsCompression(row.fullPath), row.supported);
  // Also proves that the volume is asked exactly once, with the drive letter's case kept as given
  // ("c:\").
  EXPECT_EQ(testVolume.volumeRoots, Names{row.root});
}

const VolumeCase kVolumeCases[] = {
    {"DriveWithCompression", "C:\\data\\*.*", 1, "C:\\"},
    {"LowerCaseDrive", "c:\\x", 1, "c:\\"},
    {"DriveWithoutCompression", "D:\\data\\*.*", 0, "D:\\"},
    {"EveryFlagButCompression", "F:\\*.*", 0, "F:\\"},
    {"CompressionAmongOtherFlags", "G:\\a\\b\\c", 1, "G:\\"},
    {"UnknownDrive", "E:\\data", 0, "E:\\"},
    {"UncPath", "\\\\server\\share\\*.*", 0, "\\\\s"},
    {"DriveWithoutRoot", "C:", 0, "C:"},
};

INSTANTIATE_TEST_SUITE_P(Paths, VolumeCheckTest, ::testing::ValuesIn(kVolumeCases), NameAfterRow);

}  // namespace
