// The room budget of the rewrites in flight, shared by every worker.
//
// A rewrite writes new extents beside the old ones, and the old
// extents are freed only once no part of them is referenced, at the next
// commit: until then a file being switched can take its size again, whichever
// way it goes, and so can the rewrite back that undoes its switch. The
// volume's free figure, and a quota's, lag behind the running transaction;
// so the budget counts what the files in flight may still take, and what
// the files done since the last commit may have taken unseen, and commits
// the transaction for a true figure whenever the budget comes near it.
#include "fs/linux/layer.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <sys/statfs.h>

// Room that the rewrites leave to the volume's other writers and to the
// metadata of the rewrites themselves: a hundredth of the volume, at least
// 16 MiB and at most 1 GiB. The volume never gets fuller than that for the
// sake of a rewrite.
static const uint64_t kLeastSpareRoom = 16ull << 20;
static const uint64_t kMostSpareRoom = 1ull << 30;
static const uint64_t kSparePartOfVolume = 100;

// Inside a quota the spare is a hundredth of its limit as well, but at least
// 2 MiB only: a quota's limit counts the subvolume's own data and metadata,
// not the volume's, and the metadata that a few rewrites in flight add to it
// is tree blocks of 16 KiB, a few for each extent written. A floor of the
// volume's 16 MiB would be a fifth of a small quota and keep every file of a
// subvolume near its limit from being compressed at all.
static const uint64_t kLeastSpareRoomInQuota = 2ull << 20;

static std::mutex budgetLock;
// A file that waits for room waits for roomGivenBack; one that waits for its
// turn, for its own thread's turnCame, which only the taking of the turn
// before its own wakes: the workers do not all wake for every turn taken. A
// file without a turn waits for roomGivenBack until no turn is left.
static std::condition_variable roomGivenBack;
static thread_local std::condition_variable turnCame;
static uint64_t roomHeldInFlight = 0;
static int filesHoldingRoom = 0;
// Held by files done since the budget last committed: what they wrote may not
// be in the volume's figures yet.
static uint64_t roomUnseenSinceCommit = 0;
static int budgetCommitted = 0;  // once in this run

// The files given to workers and not yet past their turn for room, in walk
// order, each by a hash of its name (no two files in flight share a name). A
// file takes its turn when it first asks for room or when it is released;
// none may hold room before every file ahead of it took its turn, so that a
// file that does not fit is passed over only where one worker would have
// passed it over too.
// The turn also keeps the inode number that the search listed for the name,
// which the file's open holds the file it reaches to.
struct Turn {
  uint64_t nameHash;
  uint64_t listedInode;
  int taken;
  std::condition_variable* waiting;  // the thread that waits for it to come, or null
};
// Far more than the walk ever has in flight at once. The ring holds the
// turns from the oldest not yet taken on, which are those of files in flight
// and of the one file the walk is giving to a worker (noted before it waits
// for a place),
// so it must hold more than the files in flight; a file noted in a full ring
// would have no turn at all.
static const size_t kMostTurnsWaiting = 256;
static_assert(kMostTurnsWaiting > static_cast<size_t>(kMostWorkers) * kFilesInFlightPerWorker,
              "a turn for every file in flight and the one being given to a worker");
static Turn turns[kMostTurnsWaiting];
static size_t firstTurn = 0;  // the oldest of the turns in the ring
static size_t turnCount = 0;

static uint64_t HashOfName(const char* name) {
  uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
  for (; *name != '\0'; name++)
    hash = (hash ^ static_cast<unsigned char>(*name)) * 1099511628211ull;
  return hash;
}

static Turn* TurnAt(size_t place) { return &turns[(firstTurn + place) % kMostTurnsWaiting]; }

void NoteFileInWalkOrder(const char* fileName, const WIN32_FIND_DATAA* findData) {
  uint64_t identity = 0;
  QueryFileIdentity(fileName, findData, &identity);
  std::lock_guard<std::mutex> lock(budgetLock);
  // Full only if files are given to workers far beyond those in flight: then the
  // file simply takes no turn.
  if (turnCount == kMostTurnsWaiting) return;
  Turn* turn = TurnAt(turnCount++);
  turn->nameHash = HashOfName(fileName);
  turn->listedInode = identity;
  turn->taken = 0;
  turn->waiting = nullptr;
}

// The place of the file's turn, or turnCount when it has none.
static size_t PlaceOfTurn(uint64_t nameHash) {
  for (size_t place = 0; place < turnCount; place++)
    if (!TurnAt(place)->taken && TurnAt(place)->nameHash == nameHash) return place;
  return turnCount;
}

int FindListedInode(const char* fileName, uint64_t* inode) {
  std::lock_guard<std::mutex> lock(budgetLock);
  size_t place = PlaceOfTurn(HashOfName(fileName));
  if (place == turnCount) return 0;
  *inode = TurnAt(place)->listedInode;
  return 1;
}

static int IsTurnOf(size_t place) {
  for (size_t before = 0; before < place && before < turnCount; before++)
    if (!TurnAt(before)->taken) return 0;
  return 1;
}

// Takes the turn at place, and wakes the thread that waits for the turn
// that comes next, if one does; with the budget locked.
static void TakeTurn(size_t place) {
  if (place >= turnCount) return;
  TurnAt(place)->taken = 1;
  while (turnCount > 0 && TurnAt(0)->taken) {
    firstTurn = (firstTurn + 1) % kMostTurnsWaiting;
    turnCount--;
  }
  if (turnCount == 0)
    roomGivenBack.notify_all();
  else if (TurnAt(0)->waiting != nullptr)
    TurnAt(0)->waiting->notify_one();
}

static uint64_t SpareRoomOf(uint64_t total, uint64_t least) {
  uint64_t spare = total / kSparePartOfVolume;
  return spare < least ? least : spare > kMostSpareRoom ? kMostSpareRoom : spare;
}

// The room left on the volume of the file, and under the quota limits of its
// subvolume where there are any, and what of it stays spare.
static int ReadRoomLeft(const WorkingFile* file, uint64_t* room, uint64_t* spare) {
  struct statfs volume;
  if (fstatfs(file->fd, &volume) != 0) {
    RecordError(errno);
    return 0;
  }
  uint64_t blockSize = static_cast<uint64_t>(volume.f_bsize);
  *room = static_cast<uint64_t>(volume.f_bavail) * blockSize;
  *spare = SpareRoomOf(static_cast<uint64_t>(volume.f_blocks) * blockSize, kLeastSpareRoom);
  uint64_t quotaRoom = 0;
  uint64_t quotaLimit = 0;
  uint64_t volumeId = 0;
  static_assert(sizeof volume.f_fsid == sizeof volumeId, "the volume's id in 64 bits");
  memcpy(&volumeId, &volume.f_fsid, sizeof volumeId);
  if (ReadQuotaRoom(file->fd, volumeId, &quotaRoom, &quotaLimit) && quotaRoom < *room) {
    *room = quotaRoom;
    *spare = SpareRoomOf(quotaLimit, kLeastSpareRoomInQuota);
  }
  return 1;
}

static int Fits(uint64_t room, uint64_t taken, uint64_t need) {
  return room >= taken && room - taken >= need;
}

// The most a rewrite of the file can write: the data that its items hold,
// at its size in bytes (holes stay holes), in whole blocks of the volume and
// one more for data kept inline.
static uint64_t RoomNeededBy(const WorkingFile* file) {
  uint64_t data = 0;
  for (size_t i = 0; i < file->extents.count; i++) data += file->extents.extents[i].fileBytes;
  return (data / file->blockSize + 2) * file->blockSize;
}

// Waits, with the budget locked, until the room fits or no file in flight
// can give any back. Nonzero when it fits.
static int AwaitRoom(std::unique_lock<std::mutex>& lock, WorkingFile* file, uint64_t need) {
  for (;;) {
    uint64_t room = 0;
    uint64_t spare = 0;
    if (!ReadRoomLeft(file, &room, &spare)) return 0;
    file->spareRoom = spare;
    if (Fits(room, roomHeldInFlight + roomUnseenSinceCommit + spare, need)) return 1;
    // A commit shows what the files done since the last one took and gave
    // back; with none done, the figure is as true as a commit would make it.
    if (roomUnseenSinceCommit > 0 || !budgetCommitted) {
      CommitVolume(file->fd);
      roomUnseenSinceCommit = 0;
      budgetCommitted = 1;
      continue;
    }
    if (filesHoldingRoom == 0) {
      RecordError(ENOSPC);  // does not fit even with no other file in flight
      return 0;
    }
    roomGivenBack.wait(lock);
  }
}

int HoldRoomFor(WorkingFile* file) {
  if (file->roomHeld > 0) return 1;
  uint64_t need = RoomNeededBy(file);
  uint64_t nameHash = HashOfName(file->name);
  std::unique_lock<std::mutex> lock(budgetLock);
  for (size_t place = PlaceOfTurn(nameHash); !IsTurnOf(place); place = PlaceOfTurn(nameHash)) {
    if (place == turnCount) {
      roomGivenBack.wait(lock);
      continue;
    }
    TurnAt(place)->waiting = &turnCame;
    turnCame.wait(lock);
  }
  int fits = AwaitRoom(lock, file, need);
  TakeTurn(PlaceOfTurn(nameHash));
  if (fits) {
    roomHeldInFlight += need;
    filesHoldingRoom++;
    file->roomHeld = need;
  }
  return fits;
}

uint64_t RewritePieceFor(const WorkingFile* file) {
  // A quarter of the spare: another writer that takes the room meanwhile
  // leaves most of the spare for the way back.
  const uint64_t kLeastPiece = 1 << 20;
  return file->spareRoom / 4 < kLeastPiece ? kLeastPiece : file->spareRoom / 4;
}

int IsRoomRunningOut(const WorkingFile* file) {
  uint64_t room = 0;
  uint64_t spare = 0;
  return ReadRoomLeft(file, &room, &spare) && room < spare;
}

void GiveRoomBack(const char* fileName, WorkingFile* file) {
  int given = 0;
  {
    std::lock_guard<std::mutex> lock(budgetLock);
    TakeTurn(PlaceOfTurn(HashOfName(fileName)));
    if (file != nullptr && file->roomHeld > 0) {
      roomHeldInFlight -= file->roomHeld;
      filesHoldingRoom--;
      roomUnseenSinceCommit += file->roomHeld;
      file->roomHeld = 0;
      given = 1;
    }
  }
  if (given) roomGivenBack.notify_all();
}
