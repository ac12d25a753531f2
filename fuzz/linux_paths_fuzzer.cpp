// The path texts of the Linux layer: GetFullPathNameA against a plain
// folding of "." and ".." done here, into a buffer of a size the input's
// first byte picks; and FindFirstFileA/FindNextFileA with the rest of the
// input as the name pattern, in a directory of a few awkward names made at
// start, against a plain matcher of '*' and '?'.
#include "fs/filesystem.h"
#include "fuzz/fuzz_input.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// '*' and '?' also stand in names here, where they are plain characters, as are '\\' and ':'. The
// run of a's makes patterns such as "*a*b" backtrack.
static const char* const kFileNames[] = {
    "report.txt",  "Photo.GIF", ".profile", "archive.tar.gz", "a.b c",  "README",     "notes.",
    "caf\xC9.TXT", "*star",     "q?mark",   "back\\slash",    "co:lon", "aaaaaaaaab", "x",
};
static const char* const kDirectoryNames[] = {"logs", "old.zip", ".cache"};

static std::string searchedDirectory;
static std::string currentDirectory;

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

static void RemoveSearchedDirectory() {
  // FTW_DEPTH delivers a directory after its contents, so remove() finds it empty; FTW_PHYS keeps
  // the walk from following symbolic links.
  nftw(searchedDirectory.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char directory[] = "/tmp/zoplex-fuzz-XXXXXX";
  if (mkdtemp(directory) == nullptr) FailWith("no temporary directory", directory);
  searchedDirectory = directory;
  // The handler takes no arguments and so reads the static searchedDirectory, which must be set by
  // then.
  atexit(RemoveSearchedDirectory);
  for (const char* name : kFileNames) {
    int fd = open((searchedDirectory + "/" + name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0) FailWith("can't make", name);
    close(fd);
  }
  for (const char* name : kDirectoryNames)
    if (mkdir((searchedDirectory + "/" + name).c_str(), 0755) != 0) FailWith("can't make", name);

  char cwd[MAX_PATH];
  if (getcwd(cwd, sizeof cwd) == nullptr) FailWith("no current directory", "");
  // Read once, so ReferenceFullPath holds only while the process stays in this directory.
  currentDirectory = cwd;
  return 0;
}

// The full path of name: relative to the current directory unless it starts
// with '/', empty components and "." dropped, ".." taking one back (never
// above the root), and a trailing '/' kept.
static std::string ReferenceFullPath(const std::string& name) {
  // With the current directory "/w", "a/../b/" is joined to "/w/a/../b/"; a is pushed and popped
  // again, leaving w and b, and the result is "/w/b/".
  std::string joined = name[0] == '/' ? name : currentDirectory + "/" + name;
  std::vector<std::string> components;
  size_t at = 0;
  while (at < joined.size()) {
    size_t end = joined.find('/', at);
    if (end == std::string::npos) end = joined.size();
    std::string component = joined.substr(at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  std::string full;
  for (const std::string& component : components) full += "/" + component;
  // Returning here keeps "/../" from becoming "//" through the trailing separator added below.
  if (full.empty()) return "/";
  // The joined text decides, not the last component: "a/b/.." ends without a separator, "a/b/../"
  // with one.
  if (joined.back() == '/') full += "/";
  return full;
}

static void CheckFullPath(const std::string& name, DWORD bufferLength) {
  char* buffer = AllocateMarked(bufferLength);
  char* filePart = nullptr;
  DWORD result = GetFullPathNameA(name.c_str(), bufferLength, buffer, &filePart);

  if (name.empty()) {
    if (result != 0) FailWith("an empty name resolved", "");
  } else {
    std::string expected = ReferenceFullPath(name);
    // The result means two things: the size needed, terminating zero included, when the buffer is
    // too small, and the length without it on success. For "/w/b", a buffer of 4 must give 5 and a
    // buffer of 5 must give 4.
    if (expected.size() + 1 > bufferLength) {
      if (result != expected.size() + 1) FailWith("wrong length asked for", name);
      if (!IsStillMarked(buffer, bufferLength)) FailWith("wrote into a buffer too small", name);
    } else {
      if (result != expected.size() || expected != buffer) FailWith("wrong full path", buffer);
      const char* lastSeparator = strrchr(buffer, '/');
      // The comparison above has shown that buffer holds the expected path, which starts with '/',
      // so lastSeparator isn't null. A path ending in '/' has no file part.
      const char* expectedPart = lastSeparator[1] != '\0' ? lastSeparator + 1 : nullptr;
      if (filePart != expectedPart) FailWith("wrong file part", buffer);
    }
  }
  free(buffer);
}

// Case counts, and the whole name must be used up. Each recursive call gets a shorter pattern, so
// the depth is bounded by the pattern's length.
static bool ReferenceMatches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') {
    while (pattern[1] == '*') pattern++;
    // The star is tried against ever longer beginnings of name, starting with none. The end is
    // tested after the match, so the empty rest gets its turn and "x*" matches "x".
    for (const char* rest = name;; rest++) {
      if (ReferenceMatches(pattern + 1, rest)) return true;
      if (*rest == '\0') return false;
    }
  }
  if (*name == '\0') return false;
  return (*pattern == '?' || *pattern == *name) && ReferenceMatches(pattern + 1, name + 1);
}

static void CheckSearch(const std::string& pattern) {
  std::vector<std::string> expected;
  std::vector<std::string> all = {".", ".."};
  all.insert(all.end(), std::begin(kFileNames), std::end(kFileNames));
  all.insert(all.end(), std::begin(kDirectoryNames), std::end(kDirectoryNames));
  // kEveryNamePattern takes in all the names, even those that the plain matcher would turn down.
  for (const std::string& name : all)
    if (pattern == kEveryNamePattern || ReferenceMatches(pattern.c_str(), name.c_str()))
      expected.push_back(name);

  std::vector<std::string> found;
  WIN32_FIND_DATAA* record = static_cast<WIN32_FIND_DATAA*>(malloc(sizeof(WIN32_FIND_DATAA)));
  HANDLE search = FindFirstFileA((searchedDirectory + "/" + pattern).c_str(), record);
  // A failed search leaves found empty, which passes below only if no name was expected.
  if (search != INVALID_HANDLE_VALUE) {
    do {
      found.push_back(record->cFileName);
      bool isDirectory = found.back() == "." || found.back() == ".." ||
                         std::find(std::begin(kDirectoryNames), std::end(kDirectoryNames),
                                   found.back()) != std::end(kDirectoryNames);
      if (((record->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != isDirectory)
        FailWith("wrong directory attribute", found.back());
    } while (FindNextFileA(search, record));
    FindClose(search);
  }
  free(record);

  // Directory order isn't fixed, so both lists are sorted. They stay vectors so that a name
  // delivered twice still shows as a difference.
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  if (found != expected) FailWith("the search delivered other names", pattern);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  // Even a one-byte input gives one piece, the empty text, so front() is valid.
  std::string text = SplitAtZeroBytes(data + 1, size - 1).front();

  // Sizes run from 1 to 255, with 0 standing for MAX_PATH, so the buffer is never empty.
  DWORD bufferLength = data[0] == 0 ? MAX_PATH : data[0];
  CheckFullPath(text, bufferLength);

  std::string pattern = text;
  // A '/' would lead the search into another directory, whose names aren't in the expected list;
  // "../x" becomes "..x".
  pattern.erase(std::remove(pattern.begin(), pattern.end(), '/'), pattern.end());
  // The limit curbs the matcher's backtracking, which grows steeply with the number of separate
  // stars.
  if (pattern.size() <= 64) CheckSearch(pattern);
  return 0;
}
