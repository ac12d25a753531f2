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
  testVolume.misfitsRecalled.push_back(file->first);
  *size = file->second.size;
  *compressedSize = file->second.compressedSize;
  return 1;
}

void RememberFile(const FileStamp* stamp, double size, double compressedSize) {
  std::lock_guard<std::mutex> lock(memoryLock);
  if (!testVolume.memoryOpen) return;
  testVolume.memory[Bytes(stamp->identity, kFileIdentityBytes)] =
      RememberedFile{Bytes(stamp->stamp, kFileStampBytes), size, compressedSize};
}
