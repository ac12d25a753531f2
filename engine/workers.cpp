// Several files in work at once: the walk hands the files to the workers in
// its order, a few worker threads each work on one file at a time, and the
// walk's thread reports the outcomes in the same order, each once it and every
// file before it are done. Only the walk's thread counts and prints.
#include "engine/engine.h"
#include "fs/filesystem.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

// A file handed to a worker and not yet reported.
struct FileInFlight {
  char fileName[MAX_PATH];  // a copy: the walk builds the next name in its own buffer
  int identityKnown;
  uint64_t identity;
  int done;  // its work is over and outcome holds what it did
  FileOutcome outcome;
};

// The files in flight are a ring of slots in walk order: the oldest waits to
// be reported, the newest were handed over last, and the last filesQueued of them
// wait for a worker. workLock guards all of it, except the name and outcome
// of a file that is done: the walk alone reads those, until it frees the slot.
static std::mutex workLock;
static std::condition_variable fileQueued;  // the workers wait for it
static std::condition_variable fileDone;    // the walk waits for it (AwaitFiles)
static FileInFlight slots[kMostWorkers * kFilesInFlightPerWorker];
static int slotCount = 0;
static int oldestSlot = 0;
static int filesInFlight = 0;
static int filesQueued = 0;
static int workersMayReturn = 0;  // once no file is queued

// What the walk waits for, if it waits: room for another file, the oldest
// file to be done (at the end, to report them all), or any file to be done (one
// that may be the same as the next).
enum WalkWait { kWalkGoesOn, kWalkWaitsForRoom, kWalkWaitsForOldest, kWalkWaitsForAnyFile };
static WalkWait walkWait = kWalkGoesOn;

static int workerCount = 1;

static FileInFlight* SlotAt(int place) { return &slots[(oldestSlot + place) % slotCount]; }

// Whether the walk is to be woken now that a file is done. Room is made in
// runs: the walk is woken once half the slots can be reported at once, or every
// file is done, rather than once for every file.
static int ShouldWakeTheWalk(void) {
  if (walkWait == kWalkWaitsForAnyFile) return 1;
  if (walkWait == kWalkWaitsForOldest) return SlotAt(0)->done;
  if (walkWait != kWalkWaitsForRoom) return 0;
  int doneFromOldest = 0;
  while (doneFromOldest < filesInFlight && SlotAt(doneFromOldest)->done) doneFromOldest++;
  return doneFromOldest == filesInFlight || doneFromOldest >= slotCount / 2;
}

// Marks a file done, and wakes the walk if that lets it go on.
static void FinishSlot(FileInFlight* file) {
  file->done = 1;
  if (ShouldWakeTheWalk()) fileDone.notify_one();
}

// Waits, with the lock held on entry and on return, for what the walk needs.
static void AwaitFiles(std::unique_lock<std::mutex>& lock, WalkWait what) {
  walkWait = what;
  fileDone.wait(lock);
  walkWait = kWalkGoesOn;
}

static void WorkOnQueuedFiles(void) {
  std::unique_lock<std::mutex> lock(workLock);
  for (;;) {
    if (filesQueued == 0) {
      lock.unlock();
      ReleaseKeptBetweenFiles();
      lock.lock();
    }
    while (filesQueued == 0 && !workersMayReturn) fileQueued.wait(lock);
    if (filesQueued == 0) return;
    // The workers take the files in walk order.
    FileInFlight* file = SlotAt(filesInFlight - filesQueued);
    filesQueued--;
    // Interrupted: a file not yet begun is left alone, with nothing to report, so
    // that only the files under way are finished. Asked as the files are
    // taken, in walk order, so that those begun are the first ones.
    if (InterruptSignal() != 0) {
      FinishSlot(file);
      continue;
    }
    lock.unlock();
    WorkOnFile(file->fileName, &file->outcome);
    lock.lock();
    FinishSlot(file);
  }
}

// Lets the workers return once no file is queued, and waits for them.
static void EndWorkers(void) {
  {
    std::lock_guard<std::mutex> lock(workLock);
    workersMayReturn = 1;
  }
  fileQueued.notify_all();
  AwaitWorkerThreads();
  workerCount = 1;
}

void StartFileWork(int count) {
  int wanted = ClampWorkerCount(count);
  workerCount = 1;
  if (wanted == 1) return;
  oldestSlot = 0;
  filesInFlight = 0;
  filesQueued = 0;
  workersMayReturn = 0;
  // Where the system makes fewer threads than asked (a limit on processes or
  // on memory), the walk goes on with those it made; a single one would only
  // do what the walk's thread does by itself.
  int started = 0;
  while (started < wanted && StartWorkerThread(WorkOnQueuedFiles)) started++;
  if (started < 2) {
    EndWorkers();
    return;
  }
  std::lock_guard<std::mutex> lock(workLock);
  workerCount = started;
  slotCount = started * kFilesInFlightPerWorker;
}

// Reports the oldest files as long as they are done. The lock is let go while
// a file is reported, so that the workers can go on meanwhile.
static void ReportDoneFiles(std::unique_lock<std::mutex>& lock) {
  while (filesInFlight > 0 && SlotAt(0)->done) {
    FileInFlight* file = SlotAt(0);
    lock.unlock();
    ReportFileOutcome(file->fileName, &file->outcome);
    lock.lock();
    oldestSlot = (oldestSlot + 1) % slotCount;
    filesInFlight--;
  }
}

void ReportFilesInFlight(void) {
  if (workerCount == 1) return;
  std::unique_lock<std::mutex> lock(workLock);
  for (;;) {
    ReportDoneFiles(lock);
    if (filesInFlight == 0) return;
    AwaitFiles(lock, kWalkWaitsForOldest);
  }
}

void FinishFileWork(void) {
  if (workerCount == 1) {
    ReleaseKeptBetweenFiles();
    return;
  }
  ReportFilesInFlight();
  EndWorkers();
}

// Whether a file with that identity may be the same as one handed over and not
// yet done. A file whose identity is unknown may be any file, so it waits for
// every file before it, and every file after it waits for it.
static int MayBeInWork(int identityKnown, uint64_t identity) {
  for (int place = 0; place < filesInFlight; place++) {
    const FileInFlight* file = SlotAt(place);
    if (file->done) continue;
    if (!identityKnown || !file->identityKnown || file->identity == identity) return 1;
  }
  return 0;
}

void HandFileToWorker(const char* fileName, const WIN32_FIND_DATAA* findData) {
  NoteFileInWalkOrder(fileName, findData);
  if (workerCount == 1) {
    ConsiderFile(fileName);
    return;
  }

  uint64_t identity = 0;
  int identityKnown = QueryFileIdentity(fileName, findData, &identity);
  std::unique_lock<std::mutex> lock(workLock);
  // Two names of one file are worked on one after the other, as one file at
  // a time would: the second finds what the first left.
  for (;;) {
    ReportDoneFiles(lock);
    if (filesInFlight == slotCount)
      AwaitFiles(lock, kWalkWaitsForRoom);
    else if (MayBeInWork(identityKnown, identity))
      AwaitFiles(lock, kWalkWaitsForAnyFile);
    else
      break;
  }
  FileInFlight* file = SlotAt(filesInFlight);
  memcpy(file->fileName, fileName, strlen(fileName) + 1);
  file->identityKnown = identityKnown;
  file->identity = identity;
  file->outcome = FileOutcome{};  // what a file left alone after an interrupt reports
  file->done = 0;
  filesInFlight++;
  filesQueued++;
  fileQueued.notify_one();
}
