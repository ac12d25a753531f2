/*
 * Sets the stage for a fuzzed walk and reports what the walk left behind. PrepareWalk puts the
 * shared testVolume, runSettings and runTotals into the same state for each input; after the run,
 * the other functions release leftovers or read the volume's records of blocks, searches and
 * files.
 */
#include "fuzz/walk_fixture.h"

#include "cli/settings.h"
#include "tests/support/test_volume.h"

void PrepareWalk() {
  ResetTestVolume();
  // This overwrites the exclusion pointers without releasing what they point to, so
  // ReleaseRunLeftovers has to run before the next PrepareWalk.
  runSettings = RunSettings();
  runTotals = RunTotals();

  AddDrive("D:\\", 0);  // a volume without per-file compression
  testVolume.currentDirectory = "C:\\data";
  // The names vary where an extension begins: two dots, a leading or trailing dot, none, a space
  // after it, or a directory named like an archive. In a new name, no hex digit may directly
  // follow a \x escape, which would take it in.
  AddTree({
      {"D:\\notes.txt", kFile, 1000, 100},
      {"C:\\data", kDirectory},
      {"C:\\data\\report.txt", kFile, 10000, 4000},
      {"C:\\data\\Photo.GIF", kFile, 5000, 4900},
      {"C:\\data\\archive.tar.gz", kFile, 100000, 60000},
      {"C:\\data\\archive.zip", kFile, 8000, 8000},
      {"C:\\data\\.profile", kFile, 300, 100},
      {"C:\\data\\a.b c", kFile, 2000, 1000},
      {"C:\\data\\README", kFile, 0, 0},
      {"C:\\data\\notes.", kFile, 7000, 7000},
      {"C:\\data\\huge.bin", kFile, 4294967295u, 1000},
      {"C:\\data\\caf\xC9.TXT", kFile, 4096, 1024},
      {"C:\\data\\packed.dat", kCompressedFile, 8000, 7900},  // a misfit for -d
      {"C:\\data\\small.log", kCompressedFile, 100, 10},      // a misfit for -d -m1000
      {"C:\\data\\locked.txt", kFile, 9000, 100, kFailsOpen},
      {"C:\\data\\vanishing.txt", kFile, 9000, 100, kFailsCompressedSizeOnDisk},
      {"C:\\data\\stuck.txt", kCompressedFile, 9000, 8999, kFailsDecompress},
      {"C:\\data\\logs", kDirectory},
      {"C:\\data\\logs\\app.log", kFile, 50000, 5000},
      {"C:\\data\\logs\\app.txt", kFile, 40000, 39000},
      {"C:\\data\\logs\\deep", kDirectory | FILE_ATTRIBUTE_HIDDEN},
      {"C:\\data\\logs\\deep\\x.txt", kFile, 3000, 1000},
      {"C:\\data\\.cache", kDirectory},
      {"C:\\data\\.cache\\hidden.txt", kFile, 3000, 1000},
      {"C:\\data\\old.zip", kDirectory},
      {"C:\\data\\old.zip\\inner.txt", kFile, 3000, 1000},
      {"C:\\data\\unreadable", kDirectory, 0, 0, kFailsListing},
      {"C:\\data\\unreadable\\never.txt", kFile, 3000, 1000},
      {"C:\\data\\\xE9t\xE9", kDirectory},
      {"C:\\data\\\xE9t\xE9\\r\xE9sum\xE9.doc", kFile, 6000, 2000},
  });
}

void ReleaseRunLeftovers() {
  ReleaseMemory(runSettings.exclusionScratch);
  runSettings.exclusionScratch = nullptr;
  ReleaseMemory(runSettings.exclusionList);
  runSettings.exclusionList = nullptr;
}

int HeapBlocksInUse() { return static_cast<int>(testVolume.heapBlocks.size()); }

int SearchesOpen() { return static_cast<int>(testVolume.openSearches.size()); }

// Reads the names through the volume's open files, so it belongs before the next PrepareWalk.
std::string VolumeComplaints() {
  std::string complaints;
  for (const std::string& misuse : testVolume.misuse) complaints += misuse + "\n";
  for (const auto& open : testVolume.openFiles)
    complaints += "left open: " + open.second->name + "\n";
  return complaints;
}

// For example, 0x25 gives 5 and a set bit 5: the fifth reservation and all later ones fail. Bits 6
// and 7 are ignored.
void FailReservations(unsigned char control) {
  FailReservation(control & 0x1F, (control & 0x20) != 0);
}

// "C:notes.txt" gives "C:", and "notes.txt" gives an empty prefix.
std::string DirectoryPrefix(const std::string& fileSpec) {
  size_t separator = fileSpec.find_last_of("\\/:");
  return separator == std::string::npos ? std::string() : fileSpec.substr(0, separator + 1);
}
