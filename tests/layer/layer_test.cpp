// The btrfs layer's operations that need no btrfs volume: path texts, the
// directory search and the file open, on a scratch directory of any file
// system; and the width of standard error's terminal.
#include "fs/linux/layer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <map>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class ScratchDirectory : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the pattern is a writable array and root is copied from
  // it afterwards. The directory the process was in is noted before the change, since TearDown has
  // to return there.
  void SetUp() override {
    char pattern[] = "/tmp/zoplex-layer.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    ASSERT_NE(getcwd(previousDirectory, sizeof previousDirectory), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
  }
  void TearDown() override {
    // The process steps out of the scratch directory before it is removed, so that the next test
    // doesn't start in a deleted working directory.
    ASSERT_EQ(chdir(previousDirectory), 0);
    std::error_code error;
    std::filesystem::remove_all(root, error);
    ASSERT_FALSE(error) << error.message();
  }
  void MakeFile(const std::string& name) {
    // With O_EXCL a name made twice in one test fails here instead of reusing the earlier file.
    // The name may be relative, as SetUp made the scratch directory the working one.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, "content", 7), 7);
    close(fd);
  }
  std::string root;
  char previousDirectory[PATH_MAX];
};

using FullPath = ScratchDirectory;

TEST_F(FullPath, IsMadeFromTheTextAlone) {
  struct Case {
    const char* argument;
    std::string expected;
  };
  std::string parent = root.substr(0, root.rfind('/'));
  // The texts needn't name anything that exists. In "/abs/./b/../c*.?" the single period is
  // dropped and ".." cancels "b", which leaves "/abs/c*.?"; at the root ".." has nothing to cancel
  // and stays at "/". A closing slash is kept and doubled ones become one. Backslash and colon are
  // ordinary characters in a name here.
  const Case cases[] = {
      {"a.txt", root + "/a.txt"},
      {"missing/dir/*.*", root + "/missing/dir/*.*"},
      {"/abs/./b/../c*.?", "/abs/c*.?"},
      {"../up", parent + "/up"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a//b/", "/a/b/"},
      {"dir/.", root + "/dir"},
      {".", root},
      {"back\\slash:colon", root + "/back\\slash:colon"},
  };
  for (const Case& c : cases) {
    char buffer[MAX_PATH];
    char* filePart = nullptr;
    // On success the length excludes the terminator, so it equals the size of the expected text.
    DWORD length = GetFullPathNameA(c.argument, MAX_PATH, buffer, &filePart);
    EXPECT_EQ(length, c.expected.size()) << c.argument;
    EXPECT_EQ(std::string(buffer), c.expected) << c.argument;
  }
}

TEST_F(FullPath, WritesNothingWhenItDoesNotFit) {
  std::string expected = root + "/name";
  char buffer[MAX_PATH];
  memset(buffer, 'x', sizeof buffer);
  DWORD capacity = static_cast<DWORD>(expected.size());  // one short: no room for the terminator
  // When the buffer is too small the result counts the terminator as well, one more than the
  // length that a fitting call returns. A caller can tell the two apart by comparing the result
  // with its capacity.
  EXPECT_EQ(GetFullPathNameA("name", capacity, buffer, nullptr), expected.size() + 1);
  // A full path would begin with a slash, so the filler still in the first byte shows that no
  // partial path was written.
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(GetFullPathNameA("name", capacity + 1, buffer, nullptr), expected.size());
  EXPECT_EQ(std::string(buffer), expected);

  // The name alone is twice MAX_PATH, before the directory is put in front of it. The result has
  // to be at least the capacity, or a caller would take the buffer for filled.
  std::string tooLong(2 * static_cast<size_t>(MAX_PATH), 'n');
  EXPECT_GE(GetFullPathNameA(tooLong.c_str(), MAX_PATH, buffer, nullptr), MAX_PATH);
  EXPECT_EQ(GetFullPathNameA("", MAX_PATH, buffer, nullptr), 0u);
  EXPECT_NE(GetLastError(), 0u);
}

TEST_F(FullPath, CurrentDirectoryGivesTheNeededLengthWhenTooSmall) {
  char buffer[MAX_PATH];
  EXPECT_EQ(GetCurrentDirectoryA(MAX_PATH, buffer), root.size());
  EXPECT_EQ(std::string(buffer), root);
  // A capacity equal to the path's length leaves no room for the terminator, so the needed size
  // comes back, one larger.
  EXPECT_EQ(GetCurrentDirectoryA(static_cast<DWORD>(root.size()), buffer), root.size() + 1);
}

class Search : public ScratchDirectory {
 protected:
  void SetUp() override {
    // The base class goes first: the names below are relative and have to land in the scratch
    // directory.
    ScratchDirectory::SetUp();
    // Two names hold a literal star and question mark, and "qzx" differs from "q?x" in just that
    // character. This shows whether a pattern's question mark works as a wildcard or merely
    // matches itself.
    for (const char* name : {"a.txt", "b.TXT", "noext", "star*name", "q?x", "qzx", ".hidden"})
      MakeFile(name);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    ASSERT_EQ(symlink("dir", "link-to-dir"), 0);
    ASSERT_EQ(symlink("a.txt", "link-to-file"), 0);
  }
  // Every entry the search for spec delivers, with its directory bit.
  std::set<std::string> Found(const std::string& spec) {
    std::set<std::string> names;
    WIN32_FIND_DATAA findData;
    HANDLE search = FindFirstFileA(spec.c_str(), &findData);
    if (search == INVALID_HANDLE_VALUE) return names;
    // The first entry arrives with the opening of the search, so it is taken before the next one
    // is asked for.
    do {
      bool isDirectory = (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      // The slash marks the directory bit: "dir" is noted as "dir/", while a link to it is
      // expected without the slash, as a search reports the link itself.
      names.insert(std::string(findData.cFileName) + (isDirectory ? "/" : ""));
    } while (FindNextFileA(search, &findData));
    FindClose(search);
    return names;
  }
};

TEST_F(Search, MatchesStarAndQuestionMarkAndNothingElse) {
  const std::set<std::string> everything = {"./",      "../",       "a.txt",       "b.TXT",
                                            "noext",   "star*name", "q?x",         "qzx",
                                            ".hidden", "dir/",      "link-to-dir", "link-to-file"};
  struct Case {
    const char* pattern;
    std::set<std::string> expected;
  };
  // In "*i*r*" the stars may stand for nothing: "dir" matches with "d" before the "i" and nothing
  // after it or after the "r". ".hidden" has an "i" but no "r" and stays out.
  const Case cases[] = {
      {"*.*", everything},  // also the names without a period
      {"*", everything},
      {"*.txt", {"a.txt"}},  // case-sensitive
      {"?.txt", {"a.txt"}},
      {"*.TXT", {"b.TXT"}},
      {"star*", {"star*name"}},
      {"q?x", {"q?x", "qzx"}},
      {"*name", {"star*name"}},
      {"a.txt", {"a.txt"}},
      {"*i*r*", {"dir/", "link-to-dir"}},
      {".*", {"./", "../", ".hidden"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(root + "/" + c.pattern), c.expected) << c.pattern;
    EXPECT_EQ(Found(c.pattern), c.expected) << c.pattern << " without a directory prefix";
  }
}

TEST_F(Search, ThatFindsNothingOrCannotStartGivesAnInvalidHandle) {
  WIN32_FIND_DATAA findData;
  // In order: a pattern without a match, a missing directory, a file where a directory is needed,
  // and an empty pattern.
  for (const std::string& spec :
       {root + "/nothing*", root + "/missing/*.*", root + "/a.txt/*.*", root + "/"}) {
    EXPECT_EQ(FindFirstFileA(spec.c_str(), &findData), INVALID_HANDLE_VALUE) << spec;
    EXPECT_NE(GetLastError(), 0u) << spec;
  }
}

TEST_F(Search, SeveralSearchesRunAtOnce) {
  MakeFile("dir/inner");
  WIN32_FIND_DATAA outerData;
  WIN32_FIND_DATAA innerData;
  std::set<std::string> outer;
  std::set<std::string> inner;
  HANDLE outerSearch = FindFirstFileA((root + "/*").c_str(), &outerData);
  ASSERT_NE(outerSearch, INVALID_HANDLE_VALUE);
  do {
    outer.insert(outerData.cFileName);
    // A whole inner search opens and closes within each step of the outer one. If the two shared
    // their state, the outer search would lose its place and its count below would be wrong.
    HANDLE innerSearch = FindFirstFileA((root + "/dir/*").c_str(), &innerData);
    ASSERT_NE(innerSearch, INVALID_HANDLE_VALUE);
    do inner.insert(innerData.cFileName);
    while (FindNextFileA(innerSearch, &innerData));
    FindClose(innerSearch);
  } while (FindNextFileA(outerSearch, &outerData));
  FindClose(outerSearch);
  // Ten entries made by SetUp, plus "." and "..". The inner set stays at three although it is
  // filled again in each outer step, because a set drops repeats.
  EXPECT_EQ(outer.size(), 12u);
  EXPECT_EQ(inner, (std::set<std::string>{".", "..", "inner"}));
}

// Two names of one file share the identity that the search gives, wherever
// they are; other files have identities of their own, the file's own inode
// number.
TEST_F(Search, GivesEveryNameOfAFileOneIdentity) {
  MakeFile("dir/inner");
  // A hard link gives the same inode a second name, in another directory than the first.
  ASSERT_EQ(link("a.txt", "dir/second-name"), 0);
  std::map<std::string, uint64_t> identities;
  for (const std::string& spec : {root + "/*", root + "/dir/*"}) {
    WIN32_FIND_DATAA findData;
    HANDLE search = FindFirstFileA(spec.c_str(), &findData);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
      uint64_t identity = 0;
      std::string name = spec.substr(0, spec.size() - 1) + findData.cFileName;
      EXPECT_NE(QueryFileIdentity(name.c_str(), &findData, &identity), 0) << name;
      identities[name] = identity;
    } while (FindNextFileA(search, &findData));
    FindClose(search);
  }
  EXPECT_EQ(identities[root + "/dir/second-name"], identities[root + "/a.txt"]);
  struct stat status;
  for (const char* name : {"a.txt", "b.TXT", "noext", "dir/inner", "link-to-file"}) {
    // lstat and not stat: "link-to-file" must have the link's own inode number, not that of
    // "a.txt" to which it leads.
    ASSERT_EQ(lstat(name, &status), 0) << name;
    EXPECT_EQ(identities[root + "/" + name], status.st_ino) << name;
  }
  EXPECT_NE(identities[root + "/b.TXT"], identities[root + "/a.txt"]);
}

using OpenFile = ScratchDirectory;

TEST_F(OpenFile, OpensOnlyRegularFilesAndNeverFollowsALink) {
  MakeFile("file");
  ASSERT_EQ(symlink("file", "link"), 0);
  ASSERT_EQ(mkfifo("fifo", 0644), 0);  // opening it for reading would wait for a writer
  ASSERT_EQ(mkdir("dir", 0755), 0);
  for (const char* name : {"link", "fifo", "dir", "missing"}) {
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE) << name;
    EXPECT_NE(GetLastError(), 0u) << name;
  }

  HANDLE file =
      CreateFileA((root + "/file").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Starts at a value that is wrong for a small file, so that the zero below must have been
  // written by the call.
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(file, &high), 7u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_NE(CloseHandle(file), 0);
  EXPECT_EQ(GetLastError(), 0u);  // a close leaves the last error as it was
  // Closing the handle doesn't end the hold on the file, so it is released separately, by name.
  MakeSwitchLastAndRelease((root + "/file").c_str());
}

TEST_F(OpenFile, PassesOverAFileOpenForWritingAndHoldsOffWritersUntilReleased) {
  MakeFile("busy");
  MakeFile("quiet");
  int writer = open("busy", O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(
      CreateFileA("busy", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0x81, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  close(writer);

  HANDLE file =
      CreateFileA("quiet", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0x81, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // Held until released, also after the handle was closed: a writer that
  // would not wait is turned away meanwhile.
  EXPECT_EQ(open("quiet", O_WRONLY | O_NONBLOCK), -1);
  // O_NONBLOCK makes the refusal visible as an error; a plain open would wait for the hold to end,
  // and the release comes later in this same thread.
  EXPECT_EQ(errno, EWOULDBLOCK);
  MakeSwitchLastAndRelease("quiet");
  writer = open("quiet", O_WRONLY | O_NONBLOCK);
  EXPECT_GE(writer, 0);
  close(writer);
}

TEST(LastError, SpeaksTheWin32CodesThatSharedCodeReads) {
  struct Case {
    int errnoValue;
    DWORD code;
  };
  // Two errno values may share one code, as EACCES and EPERM do. Zero maps to 31 too, so a failure
  // recorded without an errno still reads as an error.
  const Case cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EAGAIN, ERROR_SHARING_VIOLATION},
      {ENOSPC, ERROR_DISK_FULL},
      {EROFS, ERROR_WRITE_PROTECT},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      // An I/O error is no refusal of access, though EIO is 5 as well.
      {EIO, 31},
      {0, 31},
  };
  for (const Case& c : cases) {
    RecordError(c.errnoValue);
    EXPECT_EQ(GetLastError(), c.code) << c.errnoValue;
  }
}

TEST_F(OpenFile, ReportsSizesOverFourGibibytesInTwoHalves) {
  struct Case {
    off_t size;
    DWORD low;
    DWORD high;
  };
  // The size is high times 4294967296 plus low, so 4294967297 gives 1 and 1. The first size has
  // the low half that GetFileSize also returns on failure, and only a cleared last error tells
  // them apart.
  const Case cases[] = {
      {4294967295, 0xFFFFFFFFu, 0},  // a valid size: the last error says so
      {4294967296, 0, 1},
      {4294967297, 1, 1},
  };
  for (const Case& c : cases) {
    std::string name = "sparse" + std::to_string(c.size);
    MakeFile(name);
    // truncate extends the file with a hole, so these sizes take up hardly any disk space where
    // the file system keeps sparse files.
    ASSERT_EQ(truncate(name.c_str(), c.size), 0);
    // A failed open first, so that the size call must clear the last error.
    CreateFileA("missing", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0x81, nullptr);
    HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0x81, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD high = 0;
    EXPECT_EQ(GetFileSize(file, &high), c.low);
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(file);
    MakeSwitchLastAndRelease(name.c_str());
  }
}

// The way down from the walk's top, with openat2 as the kernel gives it, and
// again (the layer_tests_openat2_* runs) with it refused by a seccomp filter:
// the same table holds both ways.
class BelowWalkTop : public ScratchDirectory {
 protected:
  void SetUp() override {
    ScratchDirectory::SetUp();
    for (const char* directory : {"outside", "top", "top/d", "top/d/e"})
      ASSERT_EQ(mkdir(directory, 0755), 0) << directory;
    MakeFile("outside/secret.txt");
    MakeFile("top/f");
    MakeFile("top/d/e/inner.txt");
    const std::string links[][2] = {{"../outside", "top/out"},
                                    {root + "/outside", "top/absolute"},
                                    {"..", "top/up"},
                                    {".", "top/self"},
                                    {"../..", "top/d/back"}};
    for (const auto& link : links)
      ASSERT_EQ(symlink(link[0].c_str(), link[1].c_str()), 0) << link[1];
    SetWalkTop((root + "/top").c_str());
  }
  void TearDown() override {
    SetWalkTop("");
    ScratchDirectory::TearDown();
  }
};

TEST_F(BelowWalkTop, OpensADirectoryOnlyByAWayWithoutLinksOrDotDot) {
  struct Case {
    const char* below;  // the path below the top
    int error;          // 0: opened
    const char* reached;
  };
  const Case cases[] = {
      {"", 0, "top"},
      {"d", 0, "top/d"},
      {"d/e", 0, "top/d/e"},
      {"d//e/", 0, "top/d/e"},
      {"./d/./e", 0, "top/d/e"},
      {"out", ELOOP, nullptr},
      {"out/", ELOOP, nullptr},
      {"absolute", ELOOP, nullptr},
      {"up", ELOOP, nullptr},
      {"up/top", ELOOP, nullptr},
      {"self", ELOOP, nullptr},  // a link, though it leads nowhere else
      {"self/d", ELOOP, nullptr},
      {"d/back", ELOOP, nullptr},
      {"d/back/outside", ELOOP, nullptr},
      {"f", ENOTDIR, nullptr},
      {"f/x", ENOTDIR, nullptr},
      {"d/e/inner.txt", ENOTDIR, nullptr},
      {"missing", ENOENT, nullptr},
      {"missing/e", ENOENT, nullptr},
      {"..", EXDEV, nullptr},
      {"../outside", EXDEV, nullptr},
      {"d/../../outside", EXDEV, nullptr},
  };
  for (int flags : {O_PATH | O_DIRECTORY, O_RDONLY | O_DIRECTORY}) {
    for (const Case& c : cases) {
      std::string path = root + "/top" + (c.below[0] != '\0' ? "/" : "") + c.below;
      std::string label = path + ((flags & O_PATH) != 0 ? " as a path" : " for reading");
      errno = 0;
      int fd = OpenBelowWalkTop(path.c_str(), flags);
      if (c.error != 0) {
        EXPECT_EQ(fd, -1) << label;
        EXPECT_EQ(errno, c.error) << label << ": " << strerror(errno);
        if (fd >= 0) close(fd);
        continue;
      }
      ASSERT_GE(fd, 0) << label << ": " << strerror(errno);
      struct stat opened;
      struct stat expected;
      ASSERT_EQ(fstat(fd, &opened), 0) << label;
      ASSERT_EQ(lstat(c.reached, &expected), 0) << label;
      EXPECT_EQ(opened.st_ino, expected.st_ino) << label;
      EXPECT_EQ(opened.st_dev, expected.st_dev) << label;
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, flags & O_PATH) << label;
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << label;
      close(fd);
    }
  }
}

// A directory that the search listed and that a link took the place of
// before the walk went into it: the link is never followed, neither by the
// search of the directory nor by the open of a file in it, wherever it leads.
TEST_F(BelowWalkTop, NeverEntersALinkPutInPlaceOfAListedDirectory) {
  struct Case {
    std::string target;
    const char* fileThroughIt;  // what following the link would reach
  };
  const Case cases[] = {
      {"../outside", "secret.txt"},
      {root + "/outside", "secret.txt"},
      {"..", "outside/secret.txt"},
      {"../top/../outside", "secret.txt"},
      {".", "f"},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string name = "sub" + std::to_string(index++);
    std::string directory = root + "/top/" + name;
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    MakeFile("top/" + name + "/mine.txt");
    WIN32_FIND_DATAA findData;
    HANDLE search = FindFirstFileA((root + "/top/" + name).c_str(), &findData);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << name;
    EXPECT_NE(findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << name;
    FindClose(search);

    ASSERT_EQ(rename(directory.c_str(), (directory + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(c.target.c_str(), directory.c_str()), 0);
    std::string fileName = directory + "/" + c.fileThroughIt;
    ASSERT_EQ(access(fileName.c_str(), R_OK), 0) << fileName << " is not reached through the link";

    EXPECT_EQ(FindFirstFileA((directory + "/*.*").c_str(), &findData), INVALID_HANDLE_VALUE)
        << c.target;
    EXPECT_EQ(GetLastError(), 31u) << c.target;  // ELOOP, a general failure
    EXPECT_EQ(CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          0x81, nullptr),
              INVALID_HANDLE_VALUE)
        << fileName;
    EXPECT_EQ(GetLastError(), 31u) << fileName;
    EXPECT_EQ(GetFileAttributesA(fileName.c_str()), INVALID_FILE_ATTRIBUTES) << fileName;
  }
}

// The runs with openat2 refused say so in the environment; this holds them
// to it, so that they can't pass by a filter that refuses nothing.
TEST(OpenAt2, AnswersAsTheRunSays) {
  const char* refusal = getenv("ZOPLEX_TEST_OPENAT2_REFUSED");
  if (refusal == nullptr) GTEST_SKIP() << "openat2 is not refused in this run";
  open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY;
  errno = 0;
  EXPECT_EQ(syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how), -1);
  EXPECT_EQ(errno, strcmp(refusal, "EPERM") == 0 ? EPERM : ENOSYS) << strerror(errno);
}

// Standard error on a terminal of a given width, on one whose width was
// never set, and on a file: the width told, else 80.
TEST_F(ScratchDirectory, TellsTheWidthOfStandardError) {
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  int screen = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(screen, 0);
  int file = open("errors", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(file, 0);
  int standardError = dup(STDERR_FILENO);
  ASSERT_GE(standardError, 0);

  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = 57;
  ASSERT_EQ(ioctl(screen, TIOCSWINSZ, &size), 0);
  dup2(screen, STDERR_FILENO);
  int set = QueryStandardErrorWidth();
  size.ws_col = 0;
  ioctl(screen, TIOCSWINSZ, &size);
  int neverSet = QueryStandardErrorWidth();
  dup2(file, STDERR_FILENO);
  int onFile = QueryStandardErrorWidth();
  dup2(standardError, STDERR_FILENO);

  EXPECT_EQ(set, 57);
  EXPECT_EQ(neverSet, 80);
  EXPECT_EQ(onFile, 80);
  close(standardError);
  close(file);
  close(screen);
  close(terminal);
}

}  // namespace

namespace {

// The mark of a switch under way, as a later run reads it back: a line of
// the program's own form is taken, field by field; anything else anyone may
// have written is refused whole.
TEST_F(ScratchDirectory, ReadsOnlyMarksOfItsOwnForm) {
  struct Case {
    const char* text;
    int expected;  // ReadSwitchMark's answer
  };
  const char kGood[] =
      "1 compress 8388608 1700000000.123456789 1700000001.000000002 77 00000000000000ab "
      "00000000000000cd zstd - 2 1000-3000 8000-9000";
  const Case cases[] = {
      {kGood, 1},
      {"1 decompress 10 0.000000000 0.000000000 5 1 2 none =zstd:3 -", 1},
      {"1 compress 10 0.000000000 0.000000000 5 1 2 zstd = -", 1},   // set, empty
      {"2 compress 10 0.000000000 0.000000000 5 1 2 zstd - -", -1},  // another version
      {"1 squash 10 0.000000000 0.000000000 5 1 2 zstd - -", -1},
      {"1 compress -10 0.000000000 0.000000000 5 1 2 zstd - -", -1},
      {"1 compress 10 0.5 0.000000000 5 1 2 zstd - -", -1},  // nine digits of nanoseconds
      {"1 compress 10 0.000000000 0.000000000 5 1 2 zstd zstd -", -1},
      {"1 compress 10 0.000000000 0.000000000 5 1 2 zstd - 1 10-", -1},
      {"1 compress 10 0.000000000 0.000000000 5 1 2 zstd - 2 10-20", -1},  // a run missing
      {"1 compress 10 0.000000000 0.000000000 5 1 2 zstd - 97", -1},       // more runs than fit
      {"1 compress 10 0.000000000 0.000000000 5 1 2 zstd - - more", -1},
      {"1 compress 10", -1},
  };
  MakeFile("marked");
  for (const Case& row : cases) {
    WorkingFile file = {};
    file.fd = open("marked", O_RDONLY);
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(fsetxattr(file.fd, "user.zoplex.switch", row.text, strlen(row.text), 0), 0);
    EXPECT_EQ(ReadSwitchMark(&file), row.expected) << row.text;
    EXPECT_EQ(file.marked, row.expected == 1) << row.text;
    close(file.fd);
  }

  WorkingFile file = {};
  file.fd = open("marked", O_RDONLY);
  ASSERT_GE(file.fd, 0);
  ASSERT_EQ(fsetxattr(file.fd, "user.zoplex.switch", kGood, strlen(kGood), 0), 0);
  ASSERT_EQ(ReadSwitchMark(&file), 1);
  const SwitchMark& mark = file.mark;
  EXPECT_EQ(mark.way, kCompressed);
  EXPECT_EQ(mark.size, 8388608u);
  EXPECT_EQ(mark.times[0].tv_sec, 1700000000);
  EXPECT_EQ(mark.times[0].tv_nsec, 123456789);
  EXPECT_EQ(mark.times[1].tv_nsec, 2);
  EXPECT_EQ(mark.newestGeneration, 77u);
  EXPECT_EQ(mark.placesBefore, 0xabu);
  EXPECT_EQ(mark.placesOfCopy, 0xcdu);
  EXPECT_STREQ(mark.propertyAfter, "zstd");
  EXPECT_EQ(mark.propertyBefore.wasSet, 0);
  ASSERT_EQ(mark.runCount, 2);
  EXPECT_TRUE(IsMarkedAddress(&mark, 0x1000));
  EXPECT_TRUE(IsMarkedAddress(&mark, 0x2fff));
  EXPECT_FALSE(IsMarkedAddress(&mark, 0x3000));
  EXPECT_TRUE(IsMarkedAddress(&mark, 0x8000));
  EXPECT_FALSE(IsMarkedAddress(&mark, 0x9000));
  RemoveSwitchMark(&file);
  EXPECT_EQ(ReadSwitchMark(&file), 0);
  close(file.fd);
}

}  // namespace
