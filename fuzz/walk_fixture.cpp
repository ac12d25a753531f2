#include "fuzz/walk_fixture.h"

#include "cli/settings.h"
#include "tests/support/test_volume.h"

void PrepareWalk() {
  ResetTestVolume();
  runSettings = RunSettings();
  runTotals = RunTotals();

  AddDrive("D:\\", 0);  // a volume without per-file compression
  AddFile("D:\\notes.txt", 1000, 100);

  testVolume.currentDirectory = "C:\\data";
  AddDirectory("C:\\data");
  AddFile("C:\\data\\report.txt", 10000, 4000);
  AddFile("C:\\data\\Photo.GIF", 5000, 4900);
  AddFile("C:\\data\\archive.tar.gz", 100000, 60000);
  AddFile("C:\\data\\archive.zip", 8000, 8000);
  AddFile("C:\\data\\.profile", 300, 100);
  AddFile("C:\\data\\a.b c", 2000, 1000);
  AddFile("C:\\data\\README", 0, 0);
  AddFile("C:\\data\\notes.", 7000, 7000);
  AddFile("C:\\data\\huge.bin", 4294967295u, 1000);
  AddFile("C:\\data\\caf\xC9.TXT", 4096, 1024);
  AddCompressedFile("C:\\data\\packed.dat", 8000, 7900);  // a misfit for -d
  AddCompressedFile("C:\\data\\small.log", 100, 10);      // a misfit for -d -m1000
  AddFile("C:\\data\\locked.txt", 9000, 100).failingCall = kFailsOpen;
  AddFile("C:\\data\\vanishing.txt", 9000, 100).failingCall = kFailsCompressedSizeOnDisk;
  AddCompressedFile("C:\\data\\stuck.txt", 9000, 8999).failingCall = kFailsDecompress;

  AddDirectory("C:\\data\\logs");
  AddFile("C:\\data\\logs\\app.log", 50000, 5000);
  AddFile("C:\\data\\logs\\app.txt", 40000, 39000);
  AddDirectory("C:\\data\\logs\\deep", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  AddFile("C:\\data\\logs\\deep\\x.txt", 3000, 1000);
  AddDirectory("C:\\data\\.cache");
  AddFile("C:\\data\\.cache\\hidden.txt", 3000, 1000);
  AddDirectory("C:\\data\\old.zip");
  AddFile("C:\\data\\old.zip\\inner.txt", 3000, 1000);
  AddDirectory("C:\\data\\unreadable").failingCall = kFailsListing;
  AddFile("C:\\data\\unreadable\\never.txt", 3000, 1000);
  AddDirectory("C:\\data\\\xE9t\xE9");
  AddFile("C:\\data\\\xE9t\xE9\\r\xE9sum\xE9.doc", 6000, 2000);
}

void ReleaseRunLeftovers() {
  ReleaseMemory(runSettings.exclusionScratch);
  runSettings.exclusionScratch = nullptr;
  ReleaseMemory(runSettings.exclusionList);
  runSettings.exclusionList = nullptr;
}

int HeapBlocksInUse() { return static_cast<int>(testVolume.heapBlocks.size()); }

int SearchesOpen() { return static_cast<int>(testVolume.openSearches.size()); }

std::string VolumeComplaints() {
  std::string complaints;
  for (const std::string& misuse : testVolume.misuse) complaints += misuse + "\n";
  for (const auto& open : testVolume.openFiles)
    complaints += "left open: " + open.second->name + "\n";
  return complaints;
}

void FailReservations(unsigned char control) {
  FailReservation(control & 0x1F, (control & 0x20) != 0);
}

std::string DirectoryPrefix(const std::string& fileSpec) {
  size_t separator = fileSpec.find_last_of("\\/:");
  return separator == std::string::npos ? std::string() : fileSpec.substr(0, separator + 1);
}
