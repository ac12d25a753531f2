#include "tests/unit/program_test.h"

#include "cli/cli.h"
#include "engine/engine.h"
#include "tests/support/argument_vector.h"

#include <algorithm>
#include <cstring>

void ProgramTest::SetUp() {
  ResetTestVolume();
  runSettings = RunSettings();
  runTotals = RunTotals();
}

void ProgramTest::ReleaseExclusionsLeftByParsing() {
  ReleaseMemory(runSettings.exclusionScratch);
  ReleaseMemory(runSettings.exclusionList);
  runSettings.exclusionScratch = nullptr;
  runSettings.exclusionList = nullptr;
}

void ProgramTest::TearDown() {
  EXPECT_TRUE(testVolume.openFiles.empty()) << "a file handle was left open";
  EXPECT_TRUE(testVolume.openSearches.empty()) << "a search was left open";
  for (const std::string& misuse : testVolume.misuse) ADD_FAILURE() << misuse;
  for (const std::string& name : UnreleasedFiles()) ADD_FAILURE() << "never released: " << name;
  EXPECT_TRUE(testVolume.heapBlocks.empty())
      << testVolume.heapBlocks.size() << " heap block(s) not released";
  ResetTestVolume();
}

// Calls must not be nested, as GoogleTest allows only one capture of standard output at a time.
template <typename Action>
static std::string Capturing(Action action) {
  ::testing::internal::CaptureStdout();
  action();
  return ::testing::internal::GetCapturedStdout();
}

std::string RunCapturing(const std::vector<std::string>& arguments, int* status) {
  ArgumentVector vector;
  BuildArguments(arguments, &vector);
  std::string output =
      Capturing([&] { *status = RunProgram(vector.count, vector.arguments.data()); });
  ReleaseArguments(&vector);
  return output;
}

std::string ParseCapturing(const std::vector<std::string>& arguments, int* goesOn) {
  ArgumentVector vector;
  BuildArguments(arguments, &vector);
  std::string output =
      Capturing([&] { *goesOn = ParseCommandLine(vector.count, vector.arguments.data()); });
  ReleaseArguments(&vector);
  return output;
}

std::string ExamineCapturing(char* fileSpec, int* result) {
  return Capturing([&] { *result = ExamineFiles(fileSpec); });
}

std::string ConsiderCapturing(const char* fileName) {
  return Capturing([&] { ConsiderFile(fileName); });
}

// For "C:\d\*" the pattern starts at 5 and is 1 long, so the buffer gets 5 + 3 + 1 = 9 bytes, just
// enough for "C:\d\*.*" and its terminator.
std::vector<char> SpecificationBuffer(const std::string& fileSpec) {
  size_t patternStart = fileSpec.find_last_of(kPathSeparators);
  patternStart = patternStart == std::string::npos ? 0 : patternStart + 1;
  size_t patternLength = fileSpec.size() - patternStart;
  std::vector<char> buffer(patternStart + std::max<size_t>(patternLength, 3) + 1, '\0');
  memcpy(buffer.data(), fileSpec.c_str(), fileSpec.size() + 1);
  return buffer;
}

void SetExclusionList(const char* list) {
  size_t size = strlen(list) + 1;
  runSettings.exclusionList = static_cast<char*>(ReserveMemory(size));
  runSettings.exclusionScratch = static_cast<char*>(ReserveMemory(size));
  memcpy(runSettings.exclusionList, list, size);
}

std::string RowName(int workers) { return "Workers" + std::to_string(workers); }
