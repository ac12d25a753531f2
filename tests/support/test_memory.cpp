// The memory of earlier runs for the test volume: what the program notes
// lives in testVolume.memory, by identity, and lasts until the volume's
// reset, so that a test can run the program twice over one volume.
#include "memory/memory.h"
#include "tests/support/test_volume.h"

#include <mutex>
#include <string>

static std::mutex memoryLock;

static std::string Bytes(const unsigned char* bytes, size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

void OpenMemory(void) {
  std::lock_guard<std::mutex> lock(memoryLock);
  testVolume.memoryOpens++;
  testVolume.memoryOpen = !testVolume.memoryFails;
}

void CloseMemory(void) {
  std::lock_guard<std::mutex> lock(memoryLock);
  testVolume.memoryOpen = false;
}

int RecallFile(const FileStamp* stamp, double* size, double* compressedSize) {
  std::lock_guard<std::mutex> lock(memoryLock);
  if (!testVolume.memoryOpen) return 0;
  auto file = testVolume.memory.find(Bytes(stamp->identity, kFileIdentityBytes));
  if (file == testVolume.memory.end() || file->second.stamp != Bytes(stamp->stamp, kFileStampBytes))
    return 0;
  *size = file->second.size;
  *compressedSize = file->second.compressedSize;
  return 1;
}

uint64_t MarkMemory(void) {
  std::lock_guard<std::mutex> lock(memoryLock);
  uint64_t mark = testVolume.runsBegun;
  if (testVolume.anotherRunBegins) testVolume.runsBegun++;
  return mark;
}

void RememberFile(const FileStamp* stamp, double size, double compressedSize, uint64_t mark) {
  std::lock_guard<std::mutex> lock(memoryLock);
  if (!testVolume.memoryOpen || mark != testVolume.runsBegun) return;
  testVolume.memory[Bytes(stamp->identity, kFileIdentityBytes)] =
      RememberedFile{Bytes(stamp->stamp, kFileStampBytes), size, compressedSize};
}
