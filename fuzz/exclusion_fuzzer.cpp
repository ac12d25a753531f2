// The -x list and the filter. The input's first byte says how many of the
// pieces after it (cut at zero bytes) are -x values and which heap
// reservation fails; the other pieces are file names. The list that parsing
// builds is held against the plain rule, every name is tested directly and
// then as a file in a directory of its own, where an excluded file must never
// be opened and every other file must be; no test changes the list.
#include "cli/cli.h"
#include "cli/settings.h"
#include "engine/engine.h"
#include "fuzz/exclusion_reference.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/walk_fixture.h"
#include "tests/support/argument_vector.h"
#include "tests/support/test_volume.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

static const char kNamesDirectory[] = "C:\\names\\";

// The list as parsing left it, empty when it is absent.
static std::string ListText() {
  return runSettings.exclusionList != nullptr ? runSettings.exclusionList : "";
}

static void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s: \"%s\" (list \"%s\")\n", what, detail.c_str(), ListText().c_str());
  abort();
}

// The list that parsing should leave when the given reservation fails:
// reservation k is the k-th non-empty value, and the one after the last value
// is the scratch list, without which the list is dropped.
static std::string ExpectedList(const std::vector<std::string>& values, int failing,
                                bool fromThereOn) {
  auto fails = [&](int n) {
    return failing != 0 && (n == failing || (fromThereOn && n > failing));
  };
  std::vector<std::string> stored;
  int reservation = 0;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    if (!fails(++reservation)) stored.push_back(value);
  }
  std::string list = ReferenceExclusionList(stored);
  if (!list.empty() && fails(reservation + 1)) list.clear();
  return list;
}

static void CheckNameDirectly(const std::string& expectedList, const std::string& name) {
  std::string found = name.substr(0, MAX_PATH - 1);
  char* heapName = static_cast<char*>(malloc(found.size() + 1));
  memcpy(heapName, found.c_str(), found.size() + 1);
  bool excluded = IsExcludedExtension(heapName) != 0;
  if (excluded != ReferenceIsExcluded(expectedList, found))
    Fail(excluded ? "excluded wrongly" : "not excluded", found);
  if (found != heapName) Fail("the name was changed", found);
  if (expectedList != ListText()) Fail("the list was changed", found);
  free(heapName);
}

// The names as files of one directory: '\\', '/' and ':' would end the
// directory prefix, and names equal but for the case of ASCII letters are one
// file there, so those are left out.
static std::vector<std::string> DirectoryNames(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  std::set<std::string> folded;
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == ".." || name.size() >= 200) continue;
    if (name.find_first_of("\\/:") != std::string::npos) continue;
    std::string key = name;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (folded.insert(key).second) kept.push_back(name);
  }
  return kept;
}

static void CheckWalk(const std::string& expectedList, const std::vector<std::string>& names) {
  for (const std::string& name : names) AddFile(kNamesDirectory + name, 1000, 100);
  testVolume.opened.clear();
  char fileSpec[sizeof kNamesDirectory + 4];
  snprintf(fileSpec, sizeof fileSpec, "%s*", kNamesDirectory);

  StartCapture();
  int result = ExamineFiles(fileSpec);
  std::string output = FinishCapture();
  if (result != 0) Fail("the walk failed", output);

  for (const std::string& name : names) {
    std::string fullName = kNamesDirectory + name;
    bool opened = std::find(testVolume.opened.begin(), testVolume.opened.end(), fullName) !=
                  testVolume.opened.end();
    if (opened == ReferenceIsExcluded(expectedList, name))
      Fail(opened ? "an excluded file was opened" : "a file was not examined", name);
  }
  if (expectedList != ListText()) Fail("the walk changed the list", output);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  std::vector<std::string> pieces = SplitAtZeroBytes(data + 1, size - 1);
  size_t valueCount = std::min<size_t>(data[0] & 0x07, pieces.size());
  std::vector<std::string> values;
  std::vector<std::string> names;
  for (size_t i = 0; i < pieces.size(); i++) (i < valueCount ? values : names).push_back(pieces[i]);

  PrepareWalk();
  AddDirectory("C:\\names");
  std::vector<std::string> texts = {std::string(kNamesDirectory) + "*"};
  for (const std::string& value : values) texts.push_back((data[0] & 0x08 ? "-X" : "-x") + value);
  ArgumentVector arguments;
  BuildArguments(texts, &arguments);

  // Bits 4 and 5 pick the failing reservation among the first three, bit 6
  // whether every later one fails too.
  int failing = (data[0] >> 4) & 0x03;
  bool fromThereOn = (data[0] & 0x40) != 0;
  FailReservation(failing, fromThereOn);
  StartCapture();
  int goesOn = ParseCommandLine(arguments.count, arguments.arguments.data());
  std::string output = FinishCapture();
  FailReservation(0, false);
  if (!goesOn || !output.empty()) Fail("parsing refused -x values", output);

  std::string expectedList = ExpectedList(values, failing, fromThereOn);
  if (expectedList.empty()) {
    if (runSettings.exclusionList != nullptr || runSettings.exclusionScratch != nullptr)
      Fail("a list where none should be", "");
  } else {
    if (runSettings.exclusionList == nullptr || runSettings.exclusionScratch == nullptr ||
        expectedList != ListText())
      Fail("the list is not the values joined", expectedList);
    for (const std::string& name : names) CheckNameDirectly(expectedList, name);
  }
  CheckWalk(expectedList, DirectoryNames(names));

  ReleaseRunLeftovers();
  if (HeapBlocksInUse() != 0) Fail("heap blocks left reserved", "");
  if (SearchesOpen() != 0) Fail("searches left open", "");
  if (!VolumeComplaints().empty()) Fail("volume misused", VolumeComplaints());
  ReleaseArguments(&arguments);
  return 0;
}
