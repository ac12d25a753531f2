// Path texts on the test volume. The input's first byte holds options (bit 0
// -s, bits 1 to 7 a capacity for the resolution); the rest is one path text.
// ResolveFullPath writes a terminated full path that fits the capacity or
// leaves its destination as it was. ExamineFiles, given the text as its
// file specification in a block with just the room it promises to need,
// searches only below the directory prefix, builds every full name and
// sub-specification from that prefix, and hands the text back as it was.
#include "cli/settings.h"
#include "engine/engine.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/walk_fixture.h"
#include "tests/support/test_volume.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void CheckResolution(const std::string& argument, DWORD capacity) {
  char* destination = AllocateMarked(capacity);
  char* result = ResolveFullPath(destination, argument.c_str(), capacity);
  if (result == nullptr) {
    if (!IsStillMarked(destination, capacity)) FailWith("a failed resolution wrote", argument);
  } else {
    if (result != destination) FailWith("resolved elsewhere", argument);
    size_t length = strnlen(destination, capacity);
    if (length == 0 || length >= capacity)
      FailWith("not a terminated path within capacity", argument);
    if (argument.empty() && testVolume.currentDirectory != destination)
      FailWith("an empty argument is not the current directory", destination);
  }
  free(destination);
}

// The walk over fileSpec, whose directory prefix ends with its last
// separator of either slash or a colon.
static void CheckWalk(const std::string& fileSpec, int recurse) {
  std::string prefix = DirectoryPrefix(fileSpec);
  std::string pattern = fileSpec.substr(prefix.size());
  size_t room = prefix.size() + (pattern.size() > 3 ? pattern.size() : 3) + 1;
  char* text = static_cast<char*>(malloc(room));
  memcpy(text, fileSpec.c_str(), fileSpec.size() + 1);

  runSettings.recurseSubdirectories = recurse;
  StartCapture();
  int result = ExamineFiles(text);
  std::string output = FinishCapture();
  if (result != 0) FailWith("the walk failed", output);
  if (fileSpec != text) FailWith("the file specification was not restored", text);
  free(text);

  char separator = !prefix.empty() && prefix.back() == '/' ? '/' : '\\';
  for (const std::string& search : testVolume.searches) {
    if (!StartsWith(search, prefix)) FailWith("a search outside the prefix", search);
    if (search == fileSpec || search == prefix + kEveryNamePattern) continue;
    // A subdirectory's: prefix, names, each followed by the separator, and
    // the pattern or kEveryNamePattern.
    std::string below = search.substr(prefix.size());
    if (!recurse || below.find(separator) == std::string::npos)
      FailWith("a search of a subdirectory", search);
    if (!EndsWith(below, separator + pattern) &&
        !EndsWith(below, std::string(1, separator) + kEveryNamePattern))
      FailWith("a subdirectory search without the pattern", search);
  }
  for (const std::string& opened : testVolume.opened) {
    if (!StartsWith(opened, prefix) || opened.size() == prefix.size())
      FailWith("a file opened outside the prefix", opened);
    if (FindEntry(opened) == nullptr) FailWith("a name that no search delivered", opened);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  std::string path = SplitAtZeroBytes(data + 1, size - 1).front();
  if (path.size() >= MAX_PATH) return -1;

  PrepareWalk();
  DWORD capacity = (data[0] >> 1) == 0 ? MAX_PATH : (data[0] >> 1);
  CheckResolution(path, capacity);
  if (!path.empty()) CheckWalk(path, data[0] & 1);

  if (HeapBlocksInUse() != 0) FailWith("heap blocks left reserved", path);
  if (SearchesOpen() != 0) FailWith("searches left open", path);
  if (!VolumeComplaints().empty()) FailWith("volume misused", VolumeComplaints());
  return 0;
}
