// The run history for the test volume: what the program notes
// lives in testVolume.runHistory, by identity, and lasts until the volume's
// reset, so that a test can run the program twice over one volume.
#include "history/run_history.h"
#include "tests/support/test_volume.h"

#include <mutex>
#include <string>

static std::mutex historyLock;

static std::string Bytes(const unsigned char* bytes, size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

void OpenRunHistory(void) {
  std::lock_guard<std::mutex> lock(historyLock);
  testVolume.runHistoryOpens++;
  testVolume.runHistoryOpen = !testVolume.runHistoryFails;
}

void CloseRunHistory(void) {
  std::lock_guard<std::mutex> lock(historyLock);
  testVolume.runHistoryOpen = false;
}

int RecallFile(const FileStamp* stamp, double* size, double* compressedSize) {
  std::lock_guard<std::mutex> lock(historyLock);
  if (!testVolume.runHistoryOpen) return 0;
  auto file = testVolume.runHistory.find(Bytes(stamp->identity, kFileIdentityBytes));
  if (file == testVolume.runHistory.end() ||
      file->second.stamp != Bytes(stamp->stamp, kFileStampBytes))
    return 0;
  *size = file->second.size;
  *compressedSize = file->second.compressedSize;
  return 1;
}

uint64_t MarkRunHistory(void) {
  std::lock_guard<std::mutex> lock(historyLock);
  uint64_t mark = testVolume.runsBegun;
  if (testVolume.anotherRunBegins) testVolume.runsBegun++;
  return mark;
}

void RememberFile(const FileStamp* stamp, double size, double compressedSize, uint64_t mark) {
  std::lock_guard<std::mutex> lock(historyLock);
  if (!testVolume.runHistoryOpen || mark != testVolume.runsBegun) return;
  testVolume.runHistory[Bytes(stamp->identity, kFileIdentityBytes)] =
      RememberedFile{Bytes(stamp->stamp, kFileStampBytes), size, compressedSize};
}
