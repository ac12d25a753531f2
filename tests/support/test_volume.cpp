// The in-memory volume: every platform operation of fs/filesystem.h, answered
// from testVolume and noted there.
#include "tests/support/test_volume.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// Holds both what a test sets up and the record of what the code asked. The file, search and heap
// operations below take volumeLock before touching it; the Add and Find helpers take no lock, so a
// test calls them while no worker thread runs. Entries live in a deque because sameFileAs and
// openFiles keep pointers to them, and appending to a deque moves no element.
TestVolume testVolume;

// Guards testVolume while a run is on; volumeChanged tells a file held back
// that another was released or a signal came.
static std::mutex volumeLock;
static std::condition_variable volumeChanged;

// Every thread starts with a stale nonzero last error, as some earlier
// failed call leaves it.
static thread_local DWORD lastError = ERROR_ACCESS_DENIED;

// A set of characters for find_last_of, not a sequence. The colon is in it so that a
// drive-relative name such as "C:a.txt" splits into "C:" and "a.txt".
const char kPathSeparators[] = "\\/:";
const char kPreferredSeparator = '\\';

// How Windows compares path texts: either slash, ASCII letters in any case.
static std::string Folded(const std::string& path) {
  // Works on a copy of the same length, so "C:/Dir" gives "c:\dir". Both sides of a comparison
  // must be folded, and the recorded names keep their original text.
  std::string folded = path;
  for (char& c : folded) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return folded;
}

// The index just after the last separator: 5 for "C:\d\a.txt", 0 for a bare "a.txt". After a
// trailing separator it equals the length, so BaseName is then empty.
static size_t NameStart(const std::string& path) {
  size_t separator = path.find_last_of(kPathSeparators);
  return separator == std::string::npos ? 0 : separator + 1;
}

// Keeps the closing separator: "C:\d\a.txt" gives "C:\d\". ListDirectory relies on this when it
// compares prefixes.
static std::string DirectoryPrefix(const std::string& path) {
  return path.substr(0, NameStart(path));
}

static std::string BaseName(const std::string& path) { return path.substr(NameStart(path)); }

// Takes no lock itself: many callers already hold volumeLock, which isn't recursive, so locking
// here would deadlock them.
static void NoteMisuse(const std::string& what) { testVolume.misuse.push_back(what); }

// The file this thread works on, from its first call until its release:
// no call on another name may come between.
static thread_local const VolumeEntry* fileInWorkOnThisThread = nullptr;

// The 0 serves both as a false BOOL and as a zero length. Operations that report failure by
// another value call this for the last error alone and then return their own.
static BOOL Fail(DWORD error) {
  lastError = error;
  return 0;
}

void ResetTestVolume() {
  for (auto& block : testVolume.heapBlocks) free(block.first);
  testVolume = TestVolume();
  fileInWorkOnThisThread = nullptr;
  AddDrive("C:\\", FS_FILE_COMPRESSION);
  lastError = ERROR_ACCESS_DENIED;
}

std::vector<std::string> UnreleasedFiles() {
  std::vector<std::string> names;
  for (const VolumeEntry& entry : testVolume.entries)
    if (entry.inWork) names.push_back(entry.name);
  return names;
}

void AddDrive(const std::string& root, DWORD fileSystemFlags) {
  // The closing backslash is part of the key: "c:/" finds the drive added as "C:\", but "C:"
  // doesn't. Adding a root again replaces its flags.
  testVolume.driveFlags[Folded(root)] = fileSystemFlags;
}

// The reference stays good until the next reset, so a test can go on to set other fields through
// it. A name that is already there isn't refused, and FindName then keeps finding the earlier
// entry.
VolumeEntry& AddFile(const std::string& name, uint64_t size, uint64_t compressedSizeOnDisk) {
  VolumeEntry entry;
  entry.name = name;
  entry.size = size;
  entry.sizeOnDisk = size;
  entry.compressedSizeOnDisk = compressedSizeOnDisk;
  testVolume.entries.push_back(entry);
  return testVolume.entries.back();
}

VolumeEntry& AddCompressedFile(const std::string& name, uint64_t size, uint64_t sizeOnDisk) {
  // The same figure goes in as the compressed size, so a file of 1000 bytes taking 100 goes to
  // 1000 when switched off and back to 100 when switched on again.
  VolumeEntry& entry = AddFile(name, size, sizeOnDisk);
  entry.attributes |= FILE_ATTRIBUTE_COMPRESSED;
  entry.sizeOnDisk = sizeOnDisk;
  return entry;
}

VolumeEntry& AddHardLink(const std::string& name, VolumeEntry& file) {
  VolumeEntry entry;
  entry.name = name;
  // A link made from another link points straight at the entry that holds the file, so FileOf
  // never has more than one step to follow.
  entry.sameFileAs = file.sameFileAs != nullptr ? file.sameFileAs : &file;
  testVolume.entries.push_back(entry);
  return testVolume.entries.back();
}

VolumeEntry& AddDirectory(const std::string& name, DWORD attributes) {
  VolumeEntry entry;
  entry.name = name;
  entry.attributes = attributes | FILE_ATTRIBUTE_DIRECTORY;
  testVolume.entries.push_back(entry);
  return testVolume.entries.back();
}

void AddTree(const std::vector<TreeEntry>& tree) {
  for (const TreeEntry& entry : tree) {
    VolumeEntry& added = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)
                             ? AddDirectory(entry.name)
                             : AddFile(entry.name, entry.size, entry.compressedSizeOnDisk);
    // Replaces the defaults that AddDirectory or AddFile has just set, so that extra flags such as
    // FILE_ATTRIBUTE_HIDDEN take effect.
    added.attributes = entry.attributes;
    // AddFile has set the size on disk to the full size, which is wrong for an entry that starts
    // out compressed.
    if (entry.attributes & FILE_ATTRIBUTE_COMPRESSED) added.sizeOnDisk = entry.compressedSizeOnDisk;
    added.failingCall = entry.failingCall;
  }
}

// Returns the first match in the order of adding. It takes no lock, so an operation calls it with
// volumeLock already held.
VolumeEntry* FindName(const std::string& name) {
  std::string folded = Folded(name);
  for (VolumeEntry& entry : testVolume.entries)
    if (Folded(entry.name) == folded) return &entry;
  return nullptr;
}

// Lets a null pointer through, so that a caller can look up a name, resolve it and test for null
// just once.
static VolumeEntry* FileOf(VolumeEntry* named) {
  return named != nullptr && named->sameFileAs != nullptr ? named->sameFileAs : named;
}

VolumeEntry* FindEntry(const std::string& name) { return FileOf(FindName(name)); }

// The count runs from the reset and not from this call: after two reservations, FailReservation(3,
// false) fails the very next one. With n zero none fails.
void FailReservation(int n, bool fromThereOn) {
  testVolume.failingReservation = n;
  testVolume.failEveryReservationAfter = fromThereOn;
}

std::string SwitchesOf(const std::string& name) {
  // Resolved to the file itself, so switches made through any of its hard links appear together.
  // An unknown name gives the same empty text as a file that was never switched.
  VolumeEntry* entry = FindEntry(name);
  std::string joined;
  if (entry == nullptr) return joined;
  for (const std::string& one : entry->switches) joined += (joined.empty() ? "" : " ") + one;
  return joined;
}

std::string CallsOf(const std::string& name) {
  // Looked up without resolving a hard link, because calls are recorded under the name that was
  // used.
  VolumeEntry* named = FindName(name);
  std::string joined;
  if (named == nullptr) return joined;
  for (const std::string& one : named->calls) joined += (joined.empty() ? "" : " ") + one;
  return joined;
}

std::vector<std::string> FilesOpened() {
  std::vector<std::string> names;
  // Compares the exact text, without folding: the same file opened under two spellings counts as
  // two names.
  for (const std::string& name : testVolume.opened)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

// Only arms the signal; DeliverArrivingSignal raises it during a later CreateFileA. A second call
// replaces a signal that hasn't arrived yet.
void SendSignalAtFile(int signalNumber, int n) {
  testVolume.arrivingSignal = signalNumber;
  testVolume.arrivesAtFile = n;
}

// --- Standard output and interrupts ---

// The real stream is left as it is: the tests capture it.
void PrepareStandardOutput(void) {
  if (testVolume.outputPrepared) NoteMisuse("PrepareStandardOutput called twice");
  testVolume.outputPrepared = true;
}

void WatchForInterrupts(void) {
  if (testVolume.watchingForInterrupts) NoteMisuse("WatchForInterrupts called twice");
  // The required order is output first, then interrupts. A breach is noted, but the call still
  // takes effect.
  if (!testVolume.outputPrepared) NoteMisuse("WatchForInterrupts before PrepareStandardOutput");
  testVolume.watchingForInterrupts = true;
}

int InterruptSignal(void) {
  // Locked because Interrupt may set the signal from another thread's file call. Once nonzero, the
  // answer stays the same until the reset.
  std::lock_guard<std::mutex> lock(volumeLock);
  return testVolume.interruptSignal;
}

// A signal arrives while the program works on the named file.
static void Interrupt(int signalNumber, const std::string& name) {
  // The caller holds volumeLock. The first signal wins and later ones are dropped; one that comes
  // before watching is noted and leaves interruptSignal at 0.
  if (!testVolume.watchingForInterrupts)
    NoteMisuse("a signal arrived before the program watched for interrupts: " + name);
  else if (testVolume.interruptSignal == 0)
    testVolume.interruptSignal = signalNumber;
}

// Must run after the name was added to opened, since it counts that very open. For n = 2 and opens
// of a, a, b it does nothing at either a, where only one distinct name is known, and fires at b,
// the second distinct name on its first open.
static void DeliverArrivingSignal(const std::string& openedName) {
  if (testVolume.arrivingSignal == 0) return;
  std::vector<std::string> names = FilesOpened();
  if (names.size() != static_cast<size_t>(testVolume.arrivesAtFile) || names.back() != openedName ||
      std::count(testVolume.opened.begin(), testVolume.opened.end(), openedName) != 1)
    return;
  Interrupt(testVolume.arrivingSignal, openedName);
  // Disarmed so that the signal arrives only once.
  testVolume.arrivingSignal = 0;
}

// --- Heap ---

static bool NextReservationFails() {
  // Failed attempts count too. With failingReservation at 3, call 3 fails and call 4 succeeds,
  // unless failEveryReservationAfter is set, when 4 and all later ones fail as well.
  int n = ++testVolume.reservations;
  int failing = testVolume.failingReservation;
  return failing != 0 && (n == failing || (testVolume.failEveryReservationAfter && n > failing));
}

// Every block carries a few guard bytes after its end, checked when it is
// given back, so that a write past the end shows without a sanitizer too.
enum { kGuardSize = 16 };
// Differs from the 0xCD fill of fresh blocks, so that copying unwritten bytes past the end also
// changes the guard.
const unsigned char kGuardByte = 0xAB;

// Size is what the caller asked for; the block must have been allocated with kGuardSize bytes
// more.
static void SetGuard(void* block, size_t size) {
  memset(static_cast<unsigned char*>(block) + size, kGuardByte, kGuardSize);
}

static void CheckGuard(void* block, size_t size) {
  const unsigned char* guard = static_cast<unsigned char*>(block) + size;
  for (int i = 0; i < kGuardSize; i++)
    if (guard[i] != kGuardByte) {
      // One note per check is enough, so the loop stops at the first changed byte.
      NoteMisuse("heap block of " + std::to_string(size) + " bytes written past its end");
      return;
    }
}

void* ReserveMemory(size_t size) {
  std::lock_guard<std::mutex> lock(volumeLock);
  if (NextReservationFails()) return nullptr;
  // The guard also makes a request for zero bytes a real allocation with an address of its own,
  // which can be tracked and released like any other.
  void* block = malloc(size + kGuardSize);
  // Filled with garbage, as the heap hands it out, so that nothing relies on zeros.
  memset(block, 0xCD, size);
  SetGuard(block, size);
  // The recorded size leaves out the guard, as CheckGuard needs to know where the caller's part
  // ends.
  testVolume.heapBlocks[block] = size;
  return block;
}

// Unlike realloc, it doesn't accept a null block: that has no record, so it is noted and refused.
// When growing fails, the old block stays valid and recorded, and the caller must still release
// it.
void* GrowMemory(void* block, size_t size) {
  std::lock_guard<std::mutex> lock(volumeLock);
  auto known = testVolume.heapBlocks.find(block);
  if (known == testVolume.heapBlocks.end()) {
    NoteMisuse("GrowMemory of a block that is not reserved");
    return nullptr;
  }
  if (NextReservationFails()) return nullptr;
  size_t oldSize = known->second;
  // Checked before realloc, because the old guard becomes ordinary contents when the block grows
  // and may be cut off when it shrinks.
  CheckGuard(block, oldSize);
  void* grown = realloc(block, size + kGuardSize);
  if (grown == nullptr) return nullptr;
  // The address may have changed, so the old record goes before the new one is made.
  testVolume.heapBlocks.erase(known);
  // Only the added part is filled. Growing from 10 to 30 bytes keeps bytes 0 to 9, fills 10 to 29,
  // old guard included, and puts the new guard at 30 to 45.
  if (size > oldSize) memset(static_cast<char*>(grown) + oldSize, 0xCD, size - oldSize);
  SetGuard(grown, size);
  testVolume.heapBlocks[grown] = size;
  return grown;
}

void ReleaseMemory(void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(volumeLock);
  // Looked up before the block is touched, so an address without a record is noted and never
  // reaches free.
  auto known = testVolume.heapBlocks.find(block);
  if (known == testVolume.heapBlocks.end()) {
    NoteMisuse("ReleaseMemory of a block that is not reserved");
    return;
  }
  CheckGuard(block, known->second);
  testVolume.heapBlocks.erase(known);
  free(block);
}

// --- Volumes, attributes, paths ---

BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemNameBuffer,
                           DWORD fileSystemNameSize) {
  std::lock_guard<std::mutex> lock(volumeLock);
  testVolume.volumeRoots.push_back(rootPathName);
  // Only the file-system flags may be asked for. A call that asks for more is noted and still goes
  // on to the lookup, which is why fileSystemFlags is tested for null again below.
  if (volumeNameBuffer != nullptr || volumeNameSize != 0 || volumeSerialNumber != nullptr ||
      maximumComponentLength != nullptr || fileSystemFlags == nullptr ||
      fileSystemNameBuffer != nullptr || fileSystemNameSize != 0)
    NoteMisuse(std::string("GetVolumeInformationA outside its contract: ") + rootPathName);
  auto drive = testVolume.driveFlags.find(Folded(rootPathName));
  if (drive == testVolume.driveFlags.end()) return Fail(ERROR_PATH_NOT_FOUND);
  if (fileSystemFlags != nullptr) *fileSystemFlags = drive->second;
  return 1;
}

// Notes a call made under a name, or with a handle opened by it. The first
// begins the file's work, which waits there while the file is held back.
static void NoteCall(VolumeEntry* named, const std::string& call,
                     std::unique_lock<std::mutex>& lock) {
  if (named == nullptr) return;
  if (fileInWorkOnThisThread != nullptr && fileInWorkOnThisThread != named)
    NoteMisuse(call + " on " + named->name + " while " + fileInWorkOnThisThread->name +
               " is in work on the same thread");
  fileInWorkOnThisThread = named;
  named->calls.push_back(call);
  if (named->inWork) return;
  named->inWork = true;
  testVolume.filesStarted++;
  testVolume.filesInWork++;
  testVolume.mostFilesInWork = std::max(testVolume.mostFilesInWork, testVolume.filesInWork);
  for (VolumeEntry& entry : testVolume.entries)
    if (entry.inWork)
      entry.mostFilesInWorkWithIt = std::max(entry.mostFilesInWorkWithIt, testVolume.filesInWork);
  VolumeEntry* file = FileOf(named);
  file->namesInWork++;
  file->mostNamesInWork = std::max(file->mostNamesInWork, file->namesInWork);
  if (named->waitsForReleases > 0 || named->waitsForSignal || named->waitsForWidthQueries > 0) {
    // The limit only guards against a walk that never lets the others
    // finish: a correct one lets the file go as soon as they have.
    bool letGo = volumeChanged.wait_for(lock, std::chrono::seconds(20), [named] {
      return static_cast<int>(testVolume.released.size()) >= named->waitsForReleases &&
             (!named->waitsForSignal || testVolume.interruptSignal != 0) &&
             testVolume.widthQueries >= named->waitsForWidthQueries;
    });
    if (!letGo) NoteMisuse("held back in vain: " + named->name);
    named->filesStartedWhenLetGo = testVolume.filesStarted;
  }
  if (named->signalAsItGoesOn != 0) {
    Interrupt(named->signalAsItGoesOn, named->name);
    volumeChanged.notify_all();
  }
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  std::unique_lock<std::mutex> lock(volumeLock);
  VolumeEntry* named = FindName(fileName);
  // Comes before the attributes are read: the call may wait here, and the answer should show the
  // state after the wait.
  NoteCall(named, "GetFileAttributesA", lock);
  VolumeEntry* entry = FileOf(named);
  if (entry == nullptr || entry->failingCall == kFailsAttributes) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return entry->attributes;
}

// The full path of a name on the text alone, as GetFullPathNameA forms it.
static std::string FullPathOf(std::string name) {
  // The name must not be empty, since its first character is read below; GetFullPathNameA refuses
  // an empty one first. Parts such as "." and ".." are left in the text as they are.
  for (char& c : name)
    if (c == '/') c = '\\';
  const std::string& current = testVolume.currentDirectory;
  // Avoids a doubled backslash after a root: "C:\" and "a" give "C:\a", "C:\work" and "a" give
  // "C:\work\a".
  auto join = [](const std::string& base, const std::string& rest) {
    return base.back() == '\\' ? base + rest : base + "\\" + rest;
  };
  // Names that begin with two backslashes are already full.
  if (name.compare(0, 2, "\\\\") == 0) return name;
  if (name.size() >= 2 && name[1] == ':') {
    if (name.size() >= 3 && name[2] == '\\') return name;
    // Relative to the drive's current directory: ours on its own drive, else the root.
    bool sameDrive = Folded(name.substr(0, 1)) == Folded(current.substr(0, 1));
    // With the current directory "C:\work", "C:a.txt" becomes "C:\work\a.txt" and "D:a.txt"
    // becomes "D:\a.txt".
    return join(sameDrive ? current : name.substr(0, 2) + "\\", name.substr(2));
  }
  // Rooted but without a drive, so it takes the current drive: "\x" becomes "C:\x".
  if (name[0] == '\\') return current.substr(0, 2) + name;
  return join(current, name);
}

DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
  std::lock_guard<std::mutex> lock(volumeLock);
  if (fileName[0] == '\0') return Fail(ERROR_INVALID_PARAMETER);
  // A path of 10 characters needs a buffer of 11; with 10 the answer is 10 and nothing is written.
  // A caller must therefore take a result equal to bufferLength as too long, not only a greater
  // one.
  std::string full = FullPathOf(fileName);
  // Too long: the smallest answer the contract allows (Windows itself adds one
  // for the terminator).
  if (full.size() + 1 > bufferLength) return static_cast<DWORD>(full.size());
  memcpy(buffer, full.c_str(), full.size() + 1);
  // Points into the caller's buffer, and at the terminator when the path ends in a backslash.
  if (filePart != nullptr) *filePart = buffer + NameStart(full);
  return static_cast<DWORD>(full.size());
}

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer) {
  std::lock_guard<std::mutex> lock(volumeLock);
  const std::string& current = testVolume.currentDirectory;
  // Here the needed size includes the terminator: for "C:\" a buffer of 3 is answered with 4,
  // while a buffer of 4 is filled and answered with 3.
  if (current.size() + 1 > bufferLength) return static_cast<DWORD>(current.size() + 1);
  memcpy(buffer, current.c_str(), current.size() + 1);
  return static_cast<DWORD>(current.size());
}

// Needs no lock, as each thread reads its own value.
DWORD GetLastError(void) { return lastError; }

// --- Files ---

static HANDLE NewHandle() { return reinterpret_cast<HANDLE>(testVolume.nextHandle++); }

// Gives the entry of the name that was opened, not the file behind a hard link, so that later
// calls on the handle are noted under that name. Callers use FileOf to reach the file's state.
static VolumeEntry* OpenFileOf(HANDLE handle) {
  auto open = testVolume.openFiles.find(reinterpret_cast<uintptr_t>(handle));
  return open == testVolume.openFiles.end() ? nullptr : open->second;
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  std::unique_lock<std::mutex> lock(volumeLock);
  VolumeEntry* named = FindName(fileName);
  NoteCall(named, "CreateFileA", lock);
  // Recorded before any check, so that failed opens count too, and before DeliverArrivingSignal,
  // which looks for this name at the end of the list.
  testVolume.opened.push_back(fileName);
  DeliverArrivingSignal(fileName);
  if (desiredAccess == (GENERIC_READ | GENERIC_WRITE))
    testVolume.openedForWriting.push_back(fileName);
  // The one accepted form is an existing file, shared for reading, opened to read or to read and
  // write. Anything else is noted and refused even when the file exists.
  if ((desiredAccess != GENERIC_READ && desiredAccess != (GENERIC_READ | GENERIC_WRITE)) ||
      shareMode != FILE_SHARE_READ || securityAttributes != nullptr ||
      creationDisposition != OPEN_EXISTING ||
      flagsAndAttributes != (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL) ||
      templateFile != nullptr) {
    NoteMisuse(std::string("CreateFileA outside its contract: ") + fileName);
    Fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  VolumeEntry* entry = FileOf(named);
  if (entry == nullptr) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if ((entry->attributes & FILE_ATTRIBUTE_DIRECTORY) || entry->failingCall == kFailsOpen) {
    // A directory gives ERROR_ACCESS_DENIED even if its failingCall is kFailsOpen.
    Fail((entry->attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ACCESS_DENIED
                                                        : ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = NewHandle();
  // Holds the name's own entry, as OpenFileOf needs it; openAccess is kept beside it for the
  // write-access test in DeviceIoControl.
  testVolume.openFiles[reinterpret_cast<uintptr_t>(handle)] = named;
  testVolume.openAccess[reinterpret_cast<uintptr_t>(handle)] = desiredAccess;
  return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
  std::unique_lock<std::mutex> lock(volumeLock);
  VolumeEntry* named = OpenFileOf(device);
  VolumeEntry* entry = FileOf(named);
  if (entry == nullptr) {
    NoteMisuse("DeviceIoControl on a handle that is not open");
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (ioControlCode != FSCTL_SET_COMPRESSION || inBuffer == nullptr ||
      inBufferSize != sizeof(USHORT) || outBuffer != nullptr || outBufferSize != 0 ||
      bytesReturned == nullptr || overlapped != nullptr) {
    NoteCall(named, "DeviceIoControl", lock);
    NoteMisuse("DeviceIoControl outside its contract: " + entry->name);
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *bytesReturned = 0;
  USHORT format = 0;
  memcpy(&format, inBuffer, sizeof format);
  NoteCall(named,
           std::string("DeviceIoControl ") + (format == COMPRESSION_FORMAT_NONE ? "off" : "on"),
           lock);
  if (entry->controlNeedsWriteAccess &&
      !(testVolume.openAccess[reinterpret_cast<uintptr_t>(device)] & GENERIC_WRITE)) {
    entry->switches.push_back(format == COMPRESSION_FORMAT_NONE ? "off" : "on");
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (format == COMPRESSION_FORMAT_DEFAULT) {
    entry->switches.push_back("on");
    if (entry->failingCall == kFailsCompress) return Fail(ERROR_DISK_FULL);
    if (entry->failingCall == kFailsSharedData) return Fail(ERROR_BLOCK_SHARED);
    entry->attributes |= FILE_ATTRIBUTE_COMPRESSED;
    entry->sizeOnDisk = entry->compressedSizeOnDisk;
    testVolume.bytesRewritten += static_cast<double>(entry->size);
    return 1;
  }
  if (format == COMPRESSION_FORMAT_NONE) {
    entry->switches.push_back("off");
    if (entry->failingCall == kFailsDecompress) return Fail(ERROR_DISK_FULL);
    if (entry->failingCall == kFailsSharedData) return Fail(ERROR_BLOCK_SHARED);
    entry->attributes &= ~FILE_ATTRIBUTE_COMPRESSED;
    entry->sizeOnDisk = entry->size;
    testVolume.bytesRewritten += static_cast<double>(entry->size);
    return 1;
  }
  NoteMisuse("DeviceIoControl with an unknown compression format: " + entry->name);
  return Fail(ERROR_INVALID_PARAMETER);
}

BOOL CloseHandle(HANDLE object) {
  std::unique_lock<std::mutex> lock(volumeLock);
  // Must come before the handle is erased, since the name is found through it. Closing doesn't end
  // the file's work; that takes MakeSwitchLastAndRelease.
  NoteCall(OpenFileOf(object), "CloseHandle", lock);
  // A close that succeeds leaves the last error alone.
  testVolume.openAccess.erase(reinterpret_cast<uintptr_t>(object));
  // The number of erased records doubles as the test for an unknown or already closed handle.
  if (testVolume.openFiles.erase(reinterpret_cast<uintptr_t>(object)) == 0) {
    NoteMisuse("CloseHandle of a handle that is not an open file");
    return Fail(ERROR_INVALID_HANDLE);
  }
  return 1;
}

int MakeSwitchLastAndRelease(const char* fileName) {
  std::unique_lock<std::mutex> lock(volumeLock);
  VolumeEntry* named = FindName(fileName);
  VolumeEntry* file = FileOf(named);
  for (const auto& open : testVolume.openFiles)
    if (file != nullptr && FileOf(open.second) == file)
      NoteMisuse(std::string("MakeSwitchLastAndRelease while the file is open: ") + fileName);
  testVolume.released.push_back(fileName);
  if (fileInWorkOnThisThread == named) fileInWorkOnThisThread = nullptr;
  if (named != nullptr) named->calls.push_back("MakeSwitchLastAndRelease");
  if (file != nullptr && file->failingCall == kFailsLastingCompression &&
      (file->attributes & FILE_ATTRIBUTE_COMPRESSED) && !file->switches.empty() &&
      file->switches.back() == "on")
    return Fail(ERROR_ACCESS_DENIED);  // still in work
  if (named != nullptr && named->inWork) {
    named->inWork = false;
    testVolume.filesInWork--;
    file->namesInWork--;
  }
  volumeChanged.notify_all();
  return 1;
}

// The low half of a size; a low half of all ones leaves the last error zero.
static DWORD SplitSize(uint64_t size, LPDWORD high) {
  *high = static_cast<DWORD>(size >> 32);
  DWORD low = static_cast<DWORD>(size & 0xFFFFFFFFu);
  // For a size of 0x1FFFFFFFF the high half is 1 and the low half equals INVALID_FILE_SIZE. Only
  // the last error then tells this answer from a failure, and without this line a stale error
  // would make it look like one.
  if (low == INVALID_FILE_SIZE) lastError = ERROR_SUCCESS;
  return low;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  std::unique_lock<std::mutex> lock(volumeLock);
  VolumeEntry* named = OpenFileOf(file);
  NoteCall(named, "GetFileSize", lock);
  VolumeEntry* entry = FileOf(named);
  // Every failure returns INVALID_FILE_SIZE with a nonzero last error and leaves the high half
  // unwritten.
  if (entry == nullptr || fileSizeHigh == nullptr) {
    NoteMisuse("GetFileSize outside its contract");
    Fail(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  if (entry->failingCall == kFailsFileSize) {
    Fail(ERROR_ACCESS_DENIED);
    return INVALID_FILE_SIZE;
  }
  return SplitSize(entry->size, fileSizeHigh);
}

DWORD GetCompressedFileSizeA(LPCSTR fileName, LPDWORD fileSizeHigh) {
  std::unique_lock<std::mutex> lock(volumeLock);
  VolumeEntry* named = FindName(fileName);
  NoteCall(named, "GetCompressedFileSizeA", lock);
  VolumeEntry* entry = FileOf(named);
  if (fileSizeHigh == nullptr)
    NoteMisuse(std::string("GetCompressedFileSizeA without a high half: ") + fileName);
  // An open handle on any name of the file is noted, but the size is still answered.
  for (auto& open : testVolume.openFiles)
    if (entry != nullptr && FileOf(open.second) == entry)
      NoteMisuse(std::string("size on disk asked while a handle is open: ") + fileName);
  // Judged by the present state, so with kFailsCompressedSizeOnDisk the call works before the file
  // is compressed, fails while it is, and works again once it is switched off.
  bool compressed = entry != nullptr && (entry->attributes & FILE_ATTRIBUTE_COMPRESSED);
  if (entry == nullptr || fileSizeHigh == nullptr || entry->failingCall == kFailsSizeOnDisk ||
      (entry->failingCall == kFailsCompressedSizeOnDisk && compressed)) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_SIZE;
  }
  return SplitSize(entry->sizeOnDisk, fileSizeHigh);
}

// --- Searches ---

static bool SameCharacter(char patternCharacter, char nameCharacter) {
  return patternCharacter == '?' ||
         Folded(std::string(1, patternCharacter)) == Folded(std::string(1, nameCharacter));
}

// Each '*' first matches as little as it can; on a mismatch only the last '*'
// takes one character more, so that a pattern of many stars stays quick.
// The btrfs layer has a matcher of its own, and this one stays apart from
// it: the test volume folds case as Windows does (its names are a drive's),
// which the layer, matching Linux names byte for byte, must not, and the
// test volume links no layer code, as the program links no test code.
static bool MatchesPattern(const char* pattern, const char* name) {
  // For "*ab" against "aab", the star first takes nothing, "a" matches, and "b" fails on the
  // second "a". The star then takes one character, matching restarts at the second "a", and "ab"
  // fits. Here star marks the last '*' and resume the place in the name where its share ends.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != '\0' && SameCharacter(*pattern, *name)) {
      pattern++;
      name++;
    } else if (star != nullptr) {
      pattern = star + 1;
      // Also reached when the pattern has run out but the name hasn't, so that a last '*' can take
      // more.
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  // Stars left over match nothing, but any other remainder fails: "a?" doesn't match "a".
  return *pattern == '\0';
}

// The entries of the directory that prefix names, "." and ".." first for a
// directory of the volume; false when that directory can't be listed.
static bool ListDirectory(const std::string& prefix, std::vector<VolumeEntry>* listing) {
  std::string folded = Folded(prefix);
  // Directories are stored without a closing backslash, so one is added for the comparison. A
  // drive root that has no entry of its own gets no "." and "..", but its contents are still
  // listed below.
  for (const VolumeEntry& entry : testVolume.entries) {
    if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY) || Folded(entry.name) + "\\" != folded)
      continue;
    if (entry.failingCall == kFailsListing) return false;
    for (const char* dots : {".", ".."}) {
      VolumeEntry self;
      // Given the full prefix like any other entry, so that BaseName yields "." or ".." later on.
      self.name = prefix + dots;
      self.attributes = FILE_ATTRIBUTE_DIRECTORY;
      listing->push_back(self);
    }
  }
  for (const VolumeEntry& entry : testVolume.entries) {
    // Only direct children match: the prefix of "C:\d\e\f.txt" is "C:\d\e\", which isn't "C:\d\".
    if (Folded(DirectoryPrefix(entry.name)) != folded) continue;
    // A copy, so changes made to the file later don't show in a search already under way.
    listing->push_back(entry);
    // A hard link's own attributes are only defaults; the real ones are in the entry that holds
    // the file.
    if (entry.sameFileAs != nullptr) listing->back().attributes = entry.sameFileAs->attributes;
  }
  return true;
}

static void FillFindRecord(const VolumeEntry& entry, WIN32_FIND_DATAA* record) {
  // Everything the program must not read is garbage.
  memset(record, 0xCD, sizeof *record);
  record->dwFileAttributes = entry.attributes;
  std::string name = BaseName(entry.name);
  if (name.size() >= sizeof record->cFileName) NoteMisuse("entry name too long: " + name);
  // Cut to leave room for the terminator, so that the copy below stays within cFileName.
  name.resize(std::min(name.size(), sizeof record->cFileName - 1));
  memcpy(record->cFileName, name.c_str(), name.size() + 1);
}

HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findFileData) {
  std::lock_guard<std::mutex> lock(volumeLock);
  // Recorded before the length test, so refused searches appear in the list too.
  testVolume.searches.push_back(fileName);
  std::string searched = fileName;
  if (searched.size() > testVolume.longestSearch) {
    Fail(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<VolumeEntry> listing;
  std::vector<VolumeEntry> matches;
  std::string pattern = BaseName(searched);
  // A directory that can't be listed leaves matches empty and so ends in the same
  // ERROR_FILE_NOT_FOUND as a pattern that fits nothing.
  if (ListDirectory(DirectoryPrefix(searched), &listing)) {
    // MatchesPattern alone would demand a dot for "*.*" and miss a name like "README"; the
    // comparison with kEveryNamePattern lets every entry through without asking it.
    for (const VolumeEntry& entry : listing)
      if (pattern == kEveryNamePattern ||
          MatchesPattern(pattern.c_str(), BaseName(entry.name).c_str()))
        matches.push_back(entry);
  }
  if (matches.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  FillFindRecord(matches.front(), findFileData);
  matches.erase(matches.begin());
  HANDLE search = NewHandle();
  // The first match has been delivered already, so only the rest is kept for FindNextFileA. It may
  // be empty, and the handle still needs FindClose.
  testVolume.openSearches[reinterpret_cast<uintptr_t>(search)] = matches;
  return search;
}

BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData) {
  std::lock_guard<std::mutex> lock(volumeLock);
  auto search = testVolume.openSearches.find(reinterpret_cast<uintptr_t>(findFile));
  if (search == testVolume.openSearches.end()) {
    NoteMisuse("FindNextFileA on a search that is not open");
    return Fail(ERROR_INVALID_HANDLE);
  }
  std::vector<VolumeEntry>& rest = search->second;
  // Running out doesn't close the search; the handle stays open until FindClose.
  if (rest.empty()) return Fail(ERROR_NO_MORE_FILES);
  FillFindRecord(rest.front(), findFileData);
  rest.erase(rest.begin());
  return 1;
}

BOOL FindClose(HANDLE findFile) {
  std::lock_guard<std::mutex> lock(volumeLock);
  if (testVolume.openSearches.erase(reinterpret_cast<uintptr_t>(findFile)) == 0) {
    NoteMisuse("FindClose of a search that is not open");
    return Fail(ERROR_INVALID_HANDLE);
  }
  return 1;
}

// --- The work on several files at once ---

int CountUsableProcessors(void) {
  std::lock_guard<std::mutex> lock(volumeLock);
  return testVolume.workerCount;
}

int VolumeHasSeekingDisk(const char* fullPath) {
  std::lock_guard<std::mutex> lock(volumeLock);
  testVolume.seekingDisksAsked.push_back(fullPath);
  // One answer for every path, whichever drive it names.
  return testVolume.diskSeeks;
}

// The test volume's switches take no room.
void NoteFileInWalkOrder(const char*, const WIN32_FIND_DATAA*) {}

// No signals on the test volume; standard error is a terminal where a test
// says so, of the width it says.
int CountStatusRequests(void) { return 0; }
int AreStatusRequestsWatched(void) { return 0; }

int IsStandardErrorTerminal(void) {
  std::lock_guard<std::mutex> lock(volumeLock);
  return testVolume.standardErrorIsTerminal;
}

int QueryStandardErrorWidth(void) {
  std::lock_guard<std::mutex> lock(volumeLock);
  testVolume.widthQueries++;
  volumeChanged.notify_all();
  return testVolume.standardErrorWidth;
}

double CountBytesRewritten(void) {
  std::lock_guard<std::mutex> lock(volumeLock);
  return testVolume.bytesRewritten;
}

// Not guarded by volumeLock, so starting and awaiting threads belong to one controlling thread. It
// isn't part of testVolume either, and a reset doesn't touch it.
static std::vector<std::thread> workerThreads;

int StartWorkerThread(void (*work)(void)) {
  {
    std::lock_guard<std::mutex> lock(volumeLock);
    // threadsStarted isn't lowered when threads are joined, so threadsAllowed limits the total
    // since the reset and not the number running at once.
    if (testVolume.threadsStarted == testVolume.threadsAllowed) return 0;
    testVolume.threadsStarted++;
  }
  workerThreads.emplace_back(work);
  return 1;
}

void AwaitWorkerThreads(void) {
  // Joined without holding volumeLock, which the workers need for their own calls before they can
  // end.
  for (std::thread& thread : workerThreads) thread.join();
  // A thread can be joined only once, so the list is emptied for the next run.
  workerThreads.clear();
}

// The test volume keeps nothing from one file to the next.
void ReleaseKeptBetweenFiles(void) {}

// The identity is the address of the entry that holds the file, so all hard links of a file give
// the same one. Like the two queries below, it isn't noted with NoteCall and so doesn't begin the
// file's work.
int QueryFileIdentity(const char* fileName, const WIN32_FIND_DATAA* findData, uint64_t* identity) {
  std::lock_guard<std::mutex> lock(volumeLock);
  testVolume.identitiesAsked.push_back(fileName);
  // Compared exactly, letter case included, because the name is expected to be built from the same
  // find record.
  if (BaseName(fileName) != findData->cFileName)
    NoteMisuse(std::string("QueryFileIdentity with the find record of another entry: ") + fileName);
  VolumeEntry* file = FindEntry(fileName);
  if (file == nullptr || file->identityUnknown) return 0;
  *identity = reinterpret_cast<uintptr_t>(file);
  return 1;
}

int QueryLeastCompressedSize(const char* fileName, double, double* least) {
  std::lock_guard<std::mutex> lock(volumeLock);
  VolumeEntry* file = FindEntry(fileName);
  // Zero stands for an unknown floor, and least is then left unwritten.
  if (file == nullptr || file->leastCompressedSize == 0) return 0;
  *least = static_cast<double>(file->leastCompressedSize);
  return 1;
}

int UndoTrialCompression(const char* fileName) {
  {
    std::lock_guard<std::mutex> lock(volumeLock);
    VolumeEntry* named = FindName(fileName);
    VolumeEntry* file = FileOf(named);
    if (file == nullptr || (file->attributes & FILE_ATTRIBUTE_COMPRESSED) == 0)
      NoteMisuse(std::string("UndoTrialCompression of a file not stored compressed: ") + fileName);
    if (named != nullptr) named->calls.push_back("UndoTrialCompression");
  }
  // The test volume keeps nothing of a compression tried: it is switched off.
  return SetFileCompression(fileName, 0);
}

int QueryFinishedSwitch(const char* fileName, int* compressed, double* roomBefore,
                        double* roomAfter) {
  std::lock_guard<std::mutex> lock(volumeLock);
  VolumeEntry* file = FindEntry(fileName);
  if (file == nullptr || file->roomBeforeFinishedSwitch == 0) return 0;
  *compressed = (file->attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  *roomBefore = static_cast<double>(file->roomBeforeFinishedSwitch);
  *roomAfter = static_cast<double>(file->sizeOnDisk);
  return 1;
}

int QueryFileStamp(const char* fileName, FileStamp* stamp) {
  std::lock_guard<std::mutex> lock(volumeLock);
  VolumeEntry* file = FindEntry(fileName);
  if (file == nullptr || file->stampUnknown) return 0;
  // Cleared first so that bytes not filled below are the same in every stamp and two stamps can be
  // compared whole.
  memset(stamp, 0, sizeof *stamp);
  // The address alone can't tell a new file made under an old name from the former one, since both
  // use this entry; generation is added to keep them apart.
  uintptr_t place = reinterpret_cast<uintptr_t>(file);
  memcpy(stamp->identity, &place, sizeof place);
  memcpy(stamp->identity + sizeof place, &file->generation, sizeof file->generation);
  // Size and change count together: rewriting a 1000-byte file at the same size with changes
  // raised from 0 to 1 gives a new stamp, while the identity stays the same.
  memcpy(stamp->stamp, &file->size, sizeof file->size);
  memcpy(stamp->stamp + sizeof file->size, &file->changes, sizeof file->changes);
  return 1;
}
