// The btrfs layer: the Win32 operations of fs/filesystem.h, and the
// program's own file-system operations, on Linux over a btrfs volume; and
// what the files of the layer share among themselves.
//
// The engine speaks Win32, and the layer reads its calls as the steps of one
// file's way. The file that a thread works on is its working file
// (WorkingFile below): opened by the first call on it (CreateFileA in the
// engine's order; GetFileAttributesA, GetCompressedFileSizeA and
// QueryFileStamp open it as well when they come first), with a read lease
// and a lock against other runs, and kept open, whatever CloseHandle says,
// until MakeSwitchLastAndRelease. A switch is made on a copy of the file
// (file_copy.cpp) and reaches the file only when it lasts: a compression is
// handed over by MakeSwitchLastAndRelease, once the engine kept it, a
// decompression at once. UndoTrialCompression undoes a compression tried, by
// dropping the copy; a switch off (DeviceIoControl with
// COMPRESSION_FORMAT_NONE) decompresses a file stored compressed.
//
// One file's way, as strace -f of the program shows it for a one-file tree:
// the engine's call, the layer's functions that answer it, the system calls
// they make, and what the layer keeps. The ioctls are named without their
// BTRFS_IOC_ and FS_IOC_ prefixes; [once a ...] marks a call that a thread
// makes only for the first file of a directory, a subvolume or the run, and
// a call in parentheses one made only in the case they name. A test
// (tests/btrfs/calls_in_order.sh) holds the calls of each way to the order
// in which strace sees them.
//
// A file kept compressed (the walk's thread lists it, a worker does the rest):
//
//   FindFirstFileA -> FindFirstFileA (search.cpp), OpenSearchedDirectory (search.cpp)
//       calls: openat2 of the directory from the walk's top with RESOLVE_NO_SYMLINKS; fstat;
//              getdents64
//       keeps: the search: its directory stream and pattern
//   FindNextFileA -> DeliverNextEntry (search.cpp)
//       calls: getdents64 [once a batch of entries]
//       keeps: the entry's inode number, in dwReserved0 and dwReserved1
//   NoteFileInWalkOrder -> NoteFileInWalkOrder (room.cpp), QueryFileIdentity (search.cpp)
//       calls: none
//       keeps: a turn for room, in the order of the walk, with the inode number of the listing
//   QueryFileIdentity, with several workers -> QueryFileIdentity (search.cpp)
//       calls: none: the inode number of the listing
//   CreateFileA, for the size -> OpenWorkingFile (working_file.cpp), OpenWithLease
//                                (working_file.cpp), FindListedInode (room.cpp)
//       calls: openat2 O_PATH of the directory [once a directory]; openat O_PATH|O_NOFOLLOW; fstat;
//              open of /proc/self/fd/N O_RDONLY|O_NONBLOCK; close; (the inode number compared
//              with the listing's) fcntl F_SETLEASE F_RDLCK; statx, with the times and the
//              mount; open of /run/zoplex.lock [once a thread]; fcntl F_OFD_SETLK F_WRLCK; FIEMAP
//              with FIEMAP_FLAG_SYNC; TREE_SEARCH_V2 of the file's items, from its inode item to
//              its last extent item (ReadSummaryOf): no user.zoplex.switch among them, so no
//              switch was cut off here (where one was, fgetxattr of it, and ActOnSwitchMark
//              of cut_switch.cpp acts on it)
//       keeps: the thread's WorkingFile: its descriptor with the lease, the statx of the open,
//              inode, size, blockSize, immutableOrAppendOnly, sharesExtents and heldPlace; its
//              summary, extents and facts (the inode's generation, its capabilities, its
//              property); the thread's directory
//   GetFileSize, CloseHandle -> WorkingFileOf (working_file.cpp)
//       calls: none: the size is the WorkingFile's, and the file stays open
//   GetCompressedFileSizeA -> ReadSummaryOf (working_file.cpp)
//       calls: none: the summary of the open is up to date
//   QueryLeastCompressedSize -> QueryLeastCompressedSize (attributes.cpp)
//       calls: none: a block, the block size of the open's statx, for a file larger than one
//   QueryFileStamp -> QueryFileStamp (stamp.cpp), ChooseCompression (compression_choice.cpp)
//       calls: FS_INFO and INO_LOOKUP [once a subvolume]; uname [once a run]; read of
//              /proc/self/mountinfo [once a mount]; DEFRAG_RANGE probes of the level flag
//              [once a run]; no more: the times and the mount are those the open found, the
//              inode's generation and its property the summary's facts
//       keeps: the thread's last subvolume; the file's compression method
//   GetFileAttributesA, CreateFileA -> WorkingFileNamed (working_file.cpp), OpenWorkingFile
//                                      (working_file.cpp)
//       calls: none: FILE_ATTRIBUTE_NORMAL by the summary, on the file already open
//   DeviceIoControl, compression on -> CompressFile (compression_control.cpp): MayRewrite
//                                      (compression_control.cpp), HoldRoomFor (room.cpp), MakeCopy
//                                      (file_copy.cpp), RewriteCopy (rewrite.cpp)
//       calls: GETFLAGS; fstatfs; TREE_SEARCH_V2 of the quota tree (ENOENT: quotas off, then
//              taken as off for a second); openat O_TMPFILE of the directory [once a
//              subvolume]; GETFLAGS [once a subvolume] (and SETFLAGS where it took the
//              directory's no-copy-on-write); FICLONE from the file; fstat [once a subvolume];
//              TREE_SEARCH_V2; then
//              for each item from the last, after fcntl F_GETLEASE: DEFRAG_RANGE on the copy
//              with the file's compression method, its level where the kernel takes one;
//              TREE_SEARCH_V2 (and, where it shows an item not yet rewritten, FIEMAP with
//              FIEMAP_FLAG_SYNC and TREE_SEARCH_V2 once more)
//       keeps: roomHeld and spareRoom; switchedOnByThisRun; the copy and its extents
//   CloseHandle, GetCompressedFileSizeA -> WorkingFileOf (working_file.cpp), ReadSummaryOf
//                                          (working_file.cpp)
//       calls: none: the copy's summary is up to date
//   QueryFinishedSwitch -> QueryFinishedSwitch (working_file.cpp)
//       calls: none: no switch was finished at the open
//   MakeSwitchLastAndRelease -> MakeCompressionLast (working_file.cpp),
//                               HandCopyOver (file_copy.cpp), CloseWorkingFile
//                               (working_file.cpp), DropCopy (file_copy.cpp)
//       calls: fcntl F_GETLEASE (no privileges in the open's statx and the summary's facts); fcntl
//              F_SETLEASE F_UNLCK; open of /proc/self/fd/N O_WRONLY|O_NONBLOCK; dup3 of it over
//              the read-only descriptor, whose number the engine holds; close of it; fcntl
//              F_SETLEASE F_WRLCK; FIEMAP with FIEMAP_FLAG_SYNC; statx of the mode, the size and
//              the times; TREE_SEARCH_V2 of the file's items (as copied, still without
//              privileges); the
//              mark (switch_mark.cpp), with those times and the property they show:
//              fsetxattr user.zoplex.switch; fsetxattr btrfs.compression "zstd"
//              with XATTR_CREATE (EEXIST: set already, then fgetxattr and, for "no" or "none",
//              fsetxattr); FICLONERANGE from the copy; futimens; TREE_SEARCH_V2 (the file holds
//              the copy's extents); fremovexattr user.zoplex.switch; ftruncate of the copy to
//              nothing, which the thread keeps for the next file of the subvolume (GETFLAGS of
//              it where the rewrite left some of it uncompressed, and SETFLAGS where btrfs
//              marked it not to be compressed); fcntl F_OFD_SETLK F_UNLCK; close, which
//              ends the lease
//       keeps: nothing: the room goes back to the budget
//
// A file switched back, after the same steps up to the size once compressed:
//
//   UndoTrialCompression -> UndoTrialCompression (compression_control.cpp), UndoCompression
//                           (compression_control.cpp), DropCopy (file_copy.cpp)
//       calls: ftruncate and GETFLAGS of the copy
//       keeps: switchedOnByThisRun cleared
//   QueryFileStamp, to remember the file -> QueryFileStamp (stamp.cpp)
//       calls: statx
//   MakeSwitchLastAndRelease -> CloseWorkingFile (working_file.cpp)
//       calls: fcntl F_OFD_SETLK F_UNLCK; close
//       keeps: nothing
//
// A file stored compressed and decompressed with -d, after the size queries:
//
//   DeviceIoControl, compression off -> DecompressFile (compression_control.cpp),
//                                       CanKernelUncompress (defrag.cpp), HoldRoomFor (room.cpp),
//                                       MakeCopy (file_copy.cpp), RewriteCopy (rewrite.cpp),
//                                       HandCopyOver (file_copy.cpp), DropCopy (file_copy.cpp)
//       calls: GETFLAGS; DEFRAG_RANGE probes of the flags [once a run]; fstatfs; TREE_SEARCH_V2
//              of the quota tree; the copy made as above; DEFRAG_RANGE with the no-compress flag
//              on the copy, the items that follow each other as one range; FIEMAP with
//              FIEMAP_FLAG_SYNC; TREE_SEARCH_V2; the hand-over as above, with fsetxattr
//              btrfs.compression "none"; ftruncate and GETFLAGS of the copy
//       keeps: roomHeld and spareRoom
//   MakeSwitchLastAndRelease -> CloseWorkingFile (working_file.cpp)
//       calls: fcntl F_OFD_SETLK F_UNLCK; close
//       keeps: nothing
//
// A file of one block or less is rewritten in place instead (CompressInPlace,
// SwitchWholly; DecompressInPlace), where CanKernelUncompress says the
// kernel can rewrite it back.
#pragma once

#include "fs/filesystem.h"

#include <cstdint>
#include <sys/stat.h>

// How a file's data is compressed: the kernel's number for the algorithm
// (BTRFS_COMPRESS_ZLIB 1, _LZO 2, _ZSTD 3) and its level, 0 for the
// algorithm's default.
struct CompressionMethod {
  uint32_t type;
  int level;
};

// The last error is kept for each thread and holds the Win32 code of what the
// thread's last failed call met (ERROR_FILE_NOT_FOUND for ENOENT, and so on);
// it is 0 after a size call that succeeded.
void RecordError(int errnoValue);
void ClearError(void);
void RestoreError(DWORD code);  // puts back a value read with GetLastError

// Splits path at its last '/': returns the last component, and sets
// *directoryLength to the length of the directory before it, the root's "/"
// kept whole ("/a" gives 1), or 0 for a name without a directory.
const char* SplitAtLastSeparator(const char* path, size_t* directoryLength);

// Writes the directory of path, as SplitAtLastSeparator cuts it, into
// directory (room bytes, terminator included), empty for a name without one.
// Returns its length; room or more, with directory untouched, when it does
// not fit.
size_t WriteDirectoryOf(const char* path, char* directory, size_t room);

// Takes the directory of the file specification as the top of the walk. The
// links in its own path are the user's and are followed; below it the walk
// only enters what its search delivered as a directory, so a link found there
// took a directory's place after the listing and is never followed.
void SetWalkTop(const char* directory);

// open(path, flags) for a directory below the top of the walk without
// following any link below the top (ELOOP for one) or going above it by
// ".." (EXDEV); a plain open for any other path. Where openat2 is refused
// (an older kernel, a seccomp filter), the same by one component at a time.
int OpenBelowWalkTop(const char* path, int flags);

// Sets *directoryFd to a descriptor on the directory that holds the last
// component of path, reached without following any link below the top of
// the walk and kept by the calling thread for as long as it works in that
// directory (AT_FDCWD for a name without a directory), and *name to the last
// component. Nonzero on success; 0 with the last error set.
int HoldDirectoryOf(const char* path, int* directoryFd, const char** name);

// A descriptor on the regular file name in the directory directoryFd (or
// AT_FDCWD), opened read-only without following a symbolic link, and never
// opening anything but a regular file, with found describing the file
// opened; -1 with the last error set otherwise. The caller closes it.
int OpenRegularFileAt(int directoryFd, const char* name, struct stat* found);

// OpenRegularFileAt for a path below the top of the walk, from the path's
// held directory.
int OpenRegularFile(const char* path, struct stat* found);

// A field of an item of the volume's trees, which are little-endian on disk;
// the kernel hands them over as they are stored.
uint64_t ReadLittleEndian64(const uint8_t* bytes);

// How a file's data is stored, from its extent items.
struct ExtentSummary {
  uint64_t fileSize;
  uint64_t compressedLogicalBytes;  // file bytes held in compressed extents
  uint64_t compressedDiskBytes;     // what those extents take on disk, each counted once
  uint64_t preallocatedItems;       // extents reserved by fallocate and not all written
  uint64_t bytesWithData;           // file bytes, below its size, that an item holds data for
  uint64_t inlineGeneration;        // the transaction that wrote its inline item, 0 for none
};

// The disk extents that hold a file's data (holes and inline data aside),
// sorted by address; an extent that several items of the file point into is
// listed for each. Kept on the heap, empty when room is 0.
struct DiskExtent {
  uint64_t address;
  uint64_t generation;  // the transaction that wrote the file's item for it
  uint64_t bytes;       // what the extent takes on disk
  int compressed;
  uint64_t fileOffset;  // where the file's item for it begins in the file
  uint64_t fileBytes;   // how much of the file the item covers
};
struct ExtentList {
  DiskExtent* extents;
  size_t count;
  size_t room;
};

void ReleaseExtentList(ExtentList* list);

// What a file references now of the disk extents it had before a rewrite.
struct ExtentsLeft {
  uint64_t fileBytes;  // file bytes whose items still point into an extent of before
  size_t newExtents;   // items that point into an extent not of before
};

// Compares the extents of a file now with those it had before, both lists as
// ReadExtentSummary gives them. An extent counts as the same only when it
// was written in the same transaction: an address given back and used again
// comes in a later one.
void FindExtentsLeft(const ExtentList* before, const ExtentList* now, ExtentsLeft* left);

// Whether an item of a file (as ReadExtentSummary lists it) points into an
// extent of list, written in the same transaction.
int IsExtentListed(const ExtentList* list, const DiskExtent* extent);

struct InodeFacts;

// Reads the extent items of the file open on fd (inode number and size as
// the file has them) into summary and list, and, where facts is not null,
// what the items before them say into facts: the same tree search returns
// both. Nonzero on success; 0 with the last error set.
int ReadExtentSummary(int fd, uint64_t inode, uint64_t fileSize, ExtentSummary* summary,
                      ExtentList* list, InodeFacts* facts);

// The space the data takes on disk: compressed extents at their size on
// disk, everything else at the file's size.
uint64_t SizeOnDiskOf(const ExtentSummary* summary);

// Writes the file's dirty data back, so that its extent items show all of
// its data, and sets shared to whether some extent of the file is shared
// with another file or a snapshot. Nonzero on success; 0 with the last
// error set.
int FindSharedExtents(int fd, int* shared);

// Waits until the file's rewritten extents are on record, so that a size
// query sees them. Nonzero on success.
int WaitForExtents(int fd);

// Rewrites length bytes of the file's data from start on compressed as method
// says, or uncompressed where method is null, whatever its compression
// property says. A level that the kernel refuses falls back to the
// algorithm's default. Nonzero when the kernel reported success, which it
// also does for a rewrite it cut short after a part; 0 with the errno in
// failure and the last error set.
int RewriteRange(int fd, uint64_t start, uint64_t length, const CompressionMethod* method,
                 int* failure);

// 1 when the kernel takes a compression level with a rewrite, 0 when it
// takes none, probed on the regular file fd without rewriting anything; the
// answer is kept for the rest of the run.
int CanKernelTakeLevel(int fd);

// The property's word for an algorithm ("zstd", "zlib", "lzo").
const char* NameOfCompression(uint32_t type);

// The method as text, "zstd" or "zstd:15", into room bytes of text.
void WriteCompressionName(const CompressionMethod* method, char* text, size_t room);

// Commits the running transaction of the volume that holds fd, so that the
// extents that rewrites replaced are free and the volume's figures are up to
// date.
void CommitVolume(int fd);

// 1 when the kernel can rewrite a file uncompressed, 0 when it can't, probed
// on the regular file fd without rewriting anything; -1 with the last error
// set when this file gave no answer (a read-only subvolume, say). A definite
// answer is kept for the rest of the run.
int CanKernelUncompress(int fd);

// The compression property as a switch found it, so that a switch that
// can't be finished puts it back.
struct PropertyBefore {
  int changed;  // by the switch
  int wasSet;
  char value[32];  // the longest value the property takes ("zstd:15" and the like)
  size_t length;
};

// What a file's inode item and extended attributes say, as the file's tree
// holds them. btrfs writes an extended attribute's item into the tree at
// once, so a search sees each one as it is; an inode item's changes may
// wait in memory, but its generation is the one the inode was made with.
inline constexpr const char kSwitchMarkName[] = "user.zoplex.switch";
inline constexpr const char kCapabilitiesName[] = "security.capability";
inline constexpr const char kCompressionProperty[] = "btrfs.compression";

struct InodeFacts {
  uint64_t generation;      // the inode's (FS_IOC_GETVERSION), 0 where its item was not found
  int hasSwitchMark;        // user.zoplex.switch is set
  int hasCapabilities;      // security.capability is set
  PropertyBefore property;  // btrfs.compression as it is, changed cleared
};

// The way a switch, or one of its rewrites, stores a file's data.
enum SwitchWay { kUncompressed, kCompressed };

// What the mark of a switch under way records (switch_mark.cpp): enough for
// the next run to finish or undo a switch that a kill or a power cut
// stopped part way.
enum { kMostMarkedRuns = 96 };
struct AddressRun {
  uint64_t start;
  uint64_t end;  // the first address after it
};
struct SwitchMark {
  SwitchWay way;              // of the switch
  uint64_t size;              // the file's size when it began
  struct timespec times[2];   // the access and modification times to keep
  uint64_t newestGeneration;  // the newest transaction of an item of the file or its copy
  uint64_t placesBefore;      // DigestOfExtentPlaces of the file before
  uint64_t placesOfCopy;      // and of the copy it was to take
  char propertyAfter[32];     // the property once switched
  PropertyBefore propertyBefore;
  // The disk addresses of the extents of the file before and of its copy,
  // as runs of extents that lie one after the other, where there are no more
  // runs than fit (runsKnown).
  int runsKnown;
  int runCount;
  AddressRun runs[kMostMarkedRuns];
};

// The working file: the file a thread is working on. It is opened once, at
// the walk's first operation on it, with a read lease: the lease is refused
// while another process has the file open for writing, and while it is held
// a new writer's open waits. The file stays open until the walk releases it.
struct WorkingFile {
  char name[MAX_PATH];  // empty when the thread holds no file
  int fd;
  uint64_t inode;
  dev_t device;  // the subvolume's, of a copy
  uint64_t size;
  uint64_t blockSize;         // the volume's, in which its extents are allocated
  struct statx statusAtOpen;  // as the lease found it
  int statusAtOpenUnchanged;  // the file is as statusAtOpen says; cleared by its first stamp
  ExtentSummary summary;
  ExtentList extents;                // the disk extents as summary reads them
  InodeFacts facts;                  // read with the summary, and by the check before a hand-over
  struct timespec timesAsCopied[2];  // atime and mtime, as that check found them
  int summaryUpToDate;               // summary, extents and facts hold the file as it is now
  int immutableOrAppendOnly;         // never rewritten: its owner forbade changes
  int sharesExtents;                 // with another file or a snapshot
  int switchedOnByThisRun;           // and not switched back since
  uint64_t roomHeld;                 // of the room budget, from its first rewrite until its release
  uint64_t spareRoom;                // what the budget left spare when it gave the file room
  WorkingFile* copy;                 // the copy that a switch under way rewrote, or null
  int methodChosen;
  CompressionMethod method;  // how a switch compresses it (compression_choice.cpp)
  int lockedFromOtherRuns;   // and from this run's other workers
  int heldPlace;             // its place in the table of the files that workers hold
  off_t lockByte;            // of the lock file, that stands for it
  int marked;                // it carries the mark of a switch under way, as mark says
  SwitchMark mark;
  int finishedCutSwitch;      // its open finished a switch that a cut stopped part way
  uint64_t roomBeforeFinish;  // what the file took on disk as the cut left it
  int releaseFailed;          // MakeSwitchLastAndRelease could not make its switch last
};

// The calling thread's working file for fileName, opened now when the thread
// holds another or none; null with the last error set when it can't be had.
WorkingFile* OpenWorkingFile(const char* fileName);

// The calling thread's working file when it is fileName, or null.
WorkingFile* WorkingFileNamed(const char* fileName);

// The calling thread's working file when handle is its descriptor, or null.
WorkingFile* WorkingFileOf(HANDLE handle);

// The file's extent summary, read once for each state of its extents.
int ReadSummaryOf(WorkingFile* file);

// Whether some of the file's data is stored compressed, by its summary.
int IsStoredCompressed(const WorkingFile* file);

// Gives the later writes of the file open on fd the algorithm that its data
// was compressed with, unless its property names a compression already.
// Nonzero on success; 0 with the last error set.
int KeepCompressionForLaterWrites(int fd, const CompressionMethod* method, PropertyBefore* before);

// Has the later writes of the file open on fd stored uncompressed, also on a
// volume mounted to compress. Nonzero on success; 0 with the last error set.
int StoreLaterWritesUncompressed(int fd, PropertyBefore* before);

// Puts the property back as before says it was, where the switch changed it.
void PutPropertyBack(int fd, const PropertyBefore* before);

// Chooses, once for each working file, how a switch compresses it: the
// algorithm its own property names, else the compression of its mount's
// options, else zstd at the kernel's default level; with a level only where
// the kernel takes one.
void ChooseCompression(WorkingFile* file);

// Makes the copy of the working file that a switch rewrites (file_copy.cpp):
// an unnamed file beside it that shares its extents. Nonzero when made; 0
// with the last error set where the kernel makes no such copy here.
int MakeCopy(WorkingFile* file);

// Rewrites the working file's copy wholly the way given, in pieces, and
// stops between two pieces once a writer's open breaks the file's lease or
// an interrupt came. Nonzero when the copy is stored wholly that way; 0 with
// the last error set otherwise.
int RewriteCopy(WorkingFile* file, SwitchWay way);

// Gives the working file its copy's extents, which the copy's rewrite stored
// the way given, and the property that goes with them, under a lease that no
// other open may share, once its extents are found to be those the copy
// took; the file's access and modification times stay. Verified by
// measuring the file afterwards. Nonzero when the file holds the copy's
// extents; 0 with the last error set when it was left as it was.
int HandCopyOver(WorkingFile* file, SwitchWay way);

// The lease that HandCopyOver holds when it checks the file before the
// hand-over and measures it after: a write lease, which no other open
// shares, or a read lease, under which a writer may have got in.
enum LeaseHeld { kUnderReadLease, kUnderWriteLease };

// The mark of a switch under way (switch_mark.cpp), on the working file.
// WriteSwitchMark records the way of the switch, the file's times and its
// property as the check before the hand-over found them, where its data
// lies in extentsBefore, and the copy's extents,
// or keeps the times and the property of the mark the file carries. Under a
// read lease it has the mark on disk before it returns; under a write lease
// the mark reaches the disk with whatever follows it (switch_mark.cpp says
// why). Nonzero when written; 0 with the last error set.
int WriteSwitchMark(WorkingFile* file, const ExtentList* extentsBefore, SwitchWay way,
                    LeaseHeld lease);
void RemoveSwitchMark(WorkingFile* file);
// 1 with file->mark read from the file, 0 where it carries none, -1 for a
// mark that can't be read.
int ReadSwitchMark(WorkingFile* file);
// Whether an extent at that address was the file's or its copy's as the
// mark recorded them; 1 where the mark could not list them.
int IsMarkedAddress(const SwitchMark* mark, uint64_t address);
// Puts the mark's times back on the file, and the property that the mark
// recorded from before the switch or for once switched.
enum MarkedProperty { kPropertyBeforeSwitch, kPropertyOnceSwitched };
void PutMarkedTimesBack(const WorkingFile* file);
void SetMarkedProperty(const WorkingFile* file, MarkedProperty property);

// At the open of the working file: a mark left by a switch that a kill or a
// power cut stopped is acted on (cut_switch.cpp). A file as the cut left it
// is finished, or found as it was, with its own times and the property that
// names its extents; a file written since keeps what its writer made, and
// only its property is settled. The mark is removed either way. Nonzero
// unless the switch was to be finished and could not be, with the last error
// set; the mark then stays.
int ActOnSwitchMark(WorkingFile* file);

// A 64-bit digest, FNV-1a over the bytes of each field in turn, from
// kEmptyDigest on.
inline constexpr uint64_t kEmptyDigest = 14695981039346656037ull;
uint64_t MixIntoDigest(uint64_t digest, uint64_t field);

// A digest of the disk extents that a file's items point into, each one
// once, however the items cut them.
uint64_t DigestOfExtentPlaces(const ExtentList* list);

// What the file's extents take on disk, each counted once and whole, also
// where the file references a part of one alone.
uint64_t DiskBytesHeldBy(const ExtentList* list);

// Switches back a compression made by this run on the working file: its
// copy is dropped, or a file rewritten in place is rewritten back. Nonzero
// when the file is as it was; 0 with the last error set.
int UndoCompression(WorkingFile* file);

// Drops the working file's copy, and with it every extent that only the
// copy referenced; the file stays as it is.
void DropCopy(WorkingFile* file);

// Whether a writer's open is breaking the working file's read lease.
int IsLeaseBroken(const WorkingFile* file);

// Nonzero when the working file, its summary read, may be rewritten here:
// its owner allows it, it is stored with copy-on-write, it has no holes (but
// where stored compressed) and no reserved extents, and it shares none of
// its extents; 0 with the last error set (compression_control.cpp).
int MayRewrite(WorkingFile* file);

// Nonzero when the file has a hole somewhere below its size.
int HasHoles(const ExtentSummary* summary);

// Rewrites the working file the way given until none of the extents it had
// before is referenced any more, and (uncompressed) nothing of it is stored
// compressed: a rewrite that a stop or a freeze cut short goes on from where
// it stopped, for as long as each attempt gets further. Nonzero when the
// file is stored wholly that way; 0 with the last error set, the file then
// stored as far as the rewrite got.
int RewriteWholly(WorkingFile* file, SwitchWay way);

// Stores the working file wholly the way given. When that can't be
// finished, the file is rewritten back to how it was stored before, and
// only where that finds no room either, wholly the way asked. Nonzero when
// it ends stored the way asked; 0 with the last error of the first failure
// otherwise.
int SwitchWholly(WorkingFile* file, SwitchWay way);

// Whether a rewrite looks between two pieces at whether another writer is
// taking the room (IsRoomRunningOut), as the rewrites on the way to a switch
// do; a rewrite back does not.
enum RoomWatch { kRoomUnwatched, kRoomWatched };

// The room budget that every worker shares. Before its first rewrite a file
// holds the room that the rewrite can need until its old extents are freed:
// its whole data again. Files get room in walk order; a file that does not
// fit waits for files in flight to give theirs back, and fails with ENOSPC
// only when it does not fit with none in flight. Nonzero when the room is
// held (also when it was already).
int HoldRoomFor(WorkingFile* file);

// Whether another writer is taking the room that the budget leaves spare: the
// rewrites of the files in flight never take it, so a switch under way that
// sees it is to stop while the room left lets it go back.
int IsRoomRunningOut(const WorkingFile* file);

// How much of the file a switch rewrites before it looks at the room again,
// from the spare that the budget left when it gave the file room.
uint64_t RewritePieceFor(const WorkingFile* file);

// The inode number that the search listed for the name of a file given to a worker
// and not yet released. Nonzero when the file was noted.
int FindListedInode(const char* fileName, uint64_t* inode);

// Gives the room of the file of that name back to the budget once the walk is
// done with it, and its turn for room if it took none; file is null for a
// name that was never a working file.
void GiveRoomBack(const char* fileName, WorkingFile* file);

// Sets room to what the quota-group limits of the subvolume that holds fd
// leave it (the least over its own qgroup and those above it), and limit to
// the least of those limits. 0 where no limit applies or quotas are off.
// volumeId tells the volume (statfs's f_fsid): quotas are on or off for a
// whole volume.
int ReadQuotaRoom(int fd, uint64_t volumeId, uint64_t* room, uint64_t* limit);

// Locks the working file against this run's other workers and every other
// zoplex run on this machine for as long as it is open, so that no two
// workers ever switch one file. Nonzero when locked, and also when only the
// lock between runs can't be had at all (no /run); 0 with the last error set
// when another worker or run holds the file.
int LockFromOtherRuns(WorkingFile* file, const struct statx* status);
void UnlockFromOtherRuns(WorkingFile* file);
