// The run history in an SQLite database: one row for each file
// tried and switched back, keyed by the file's identity. SQLite's write-ahead
// log lets two runs read and write it at once, and keeps it whole when a run
// is killed. Lookups go one file at a time through a prepared statement,
// a batch of them in one read transaction: each transaction takes and gives
// back SQLite's locks with system calls of its own, which one per file would
// cost more than the lookup. Rows to write wait in a small batch and go in
// one transaction.
#include "history/run_history.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sqlite3.h>

// The layout of the database this program writes. A database of a later
// layout belongs to a newer version of the program and is left alone.
static const int kRunHistoryLayout = 1;

static const char kDatabaseName[] = "memory.db";
static const char kSetAsideSuffix[] = ".corrupt";

// How long a run waits for another one that is writing.
static const int kLockWaitMilliseconds = 2000;

enum { kBatchRows = 128 };

struct PendingRow {
  FileStamp stamp;
  double size;
  double compressedSize;
  uint64_t mark;
};

// The runs begun, as CountRuns last gave them, and when: a mark is the count
// of a moment before the switch, and may be of any moment before it. The
// count is asked again at least once a second, so that a run that another
// one went on beside notes files again soon after that one ended; and as a
// batch is written, when every row whose mark it equals is still good: no
// other run began or went on between that mark and now.
static const int kMarkMilliseconds = 1000;
static uint64_t runsCounted = 0;
static std::chrono::steady_clock::time_point runsCountedAt;

// The runs begun now; with the lock held.
static uint64_t CountRunsNow(void) {
  runsCounted = CountRuns();
  runsCountedAt = std::chrono::steady_clock::now();
  return runsCounted;
}

// historyLock guards all of it: the workers look files up and note them.
static std::mutex historyLock;
static sqlite3* database = nullptr;
static sqlite3_stmt* lookup = nullptr;
static sqlite3_stmt* insertion = nullptr;
static PendingRow batch[kBatchRows];
static int batchRows = 0;
// Lookups made in the read transaction open, none when 0. A read
// transaction sees the database as it was when it began; another run's rows
// of meanwhile are seen by the next one.
static int lookupsInRead = 0;
static int complained = 0;    // the run's one notice was printed
static int foundCorrupt = 0;  // to be set aside once closed
static char databasePath[4096];
static char refusal[sizeof databasePath + 64];  // why the place is unsafe, if it is

static void Complain(const char* what) {
  if (complained) return;
  complained = 1;
  fprintf(stderr, "zoplex: %s %s; this run goes on without it.\n", what, databasePath);
}

static void ComplainOfPlace(void) {
  char what[sizeof refusal + 64];
  if (refusal[0] != 0)
    snprintf(what, sizeof what, "the run history can't be used (%s):", refusal);
  else
    snprintf(what, sizeof what, "the run history can't be made (%s):", strerror(errno));
  Complain(what);
}

static void ComplainOfDatabase(int code) {
  char what[200];
  snprintf(what, sizeof what, "the run history can't be used (%s):", sqlite3_errstr(code));
  Complain(what);
}

static int IsCorrupt(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

static int Execute(const char* statement) {
  return sqlite3_exec(database, statement, nullptr, nullptr, nullptr);
}

// Ends the read transaction of the lookups, if one is open.
static void EndRead(void) {
  if (lookupsInRead == 0) return;
  lookupsInRead = 0;
  Execute("COMMIT");
}

static void CloseDatabase(void) {
  EndRead();
  sqlite3_finalize(lookup);
  sqlite3_finalize(insertion);
  sqlite3_close(database);
  lookup = nullptr;
  insertion = nullptr;
  database = nullptr;
}

// Renames the database and its journals aside, so that the next open starts
// afresh.
static void SetAside(void) {
  for (const char* suffix : kDatabaseFileSuffixes) {
    char from[sizeof databasePath + 8];
    char to[sizeof databasePath + 16];
    snprintf(from, sizeof from, "%s%s", databasePath, suffix);
    snprintf(to, sizeof to, "%s%s%s", databasePath, kSetAsideSuffix, suffix);
    rename(from, to);
  }
}

static void ComplainOfDamage(const char* whatFollows) {
  if (complained) return;
  complained = 1;
  fprintf(stderr, "zoplex: the run history %s was damaged; it is set aside as %s%s%s.\n",
          databasePath, databasePath, kSetAsideSuffix, whatFollows);
}

// Ends the use of the history for this run after a failure with that code. A
// damaged database is set aside once closed, so the next run starts afresh.
static void GiveUp(int code) {
  if (IsCorrupt(code)) {
    ComplainOfDamage(", and this run goes on without it");
    foundCorrupt = 1;
  } else {
    ComplainOfDatabase(code);
  }
  batchRows = 0;
  CloseDatabase();
}

static int ReadLayout(int* layout) {
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(database, "PRAGMA user_version", -1, &statement, nullptr);
  if (code == SQLITE_OK) code = sqlite3_step(statement);
  if (code == SQLITE_ROW) {
    *layout = sqlite3_column_int(statement, 0);
    code = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  return code;
}

static int MakeLayout(void) {
  int code = Execute("BEGIN IMMEDIATE");
  if (code != SQLITE_OK) return code;
  char statements[300];
  snprintf(statements, sizeof statements,
           "CREATE TABLE IF NOT EXISTS tried (identity BLOB PRIMARY KEY, stamp BLOB NOT NULL,"
           " size REAL NOT NULL, compressedSize REAL NOT NULL) WITHOUT ROWID;"
           "PRAGMA user_version = %d",
           kRunHistoryLayout);
  code = Execute(statements);
  if (code != SQLITE_OK) {
    Execute("ROLLBACK");
    return code;
  }
  return Execute("COMMIT");
}

// Opens the database file, which exists, and readies the statements.
static int OpenDatabase(void) {
  int code = sqlite3_open_v2(
      databasePath, &database,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (code != SQLITE_OK) return code;
  sqlite3_busy_timeout(database, kLockWaitMilliseconds);
  if (sqlite3_db_readonly(database, "main")) return SQLITE_READONLY;
  // A database of a newer version is left as it is found.
  int layout = 0;
  code = ReadLayout(&layout);
  if (code != SQLITE_OK) return code;
  if (layout > kRunHistoryLayout) return -1;
  // SQLite's page cache (2 MiB by default) fills as rows are written, and
  // would be most of the program's memory: a lookup by identity reads a few
  // pages of a narrow tree, so a cache of 256 KiB keeps its upper levels.
  code =
      Execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -256");
  if (code == SQLITE_OK && layout == 0) code = MakeLayout();
  if (code != SQLITE_OK) return code;
  code = sqlite3_prepare_v2(database,
                            "SELECT stamp, size, compressedSize FROM tried WHERE identity = ?", -1,
                            &lookup, nullptr);
  if (code != SQLITE_OK) return code;
  return sqlite3_prepare_v2(database, "INSERT OR REPLACE INTO tried VALUES (?, ?, ?, ?)", -1,
                            &insertion, nullptr);
}

// OpenDatabase, tried again while another run holds the database: two runs
// that make it at once can each want the other's lock, and SQLite then answers
// busy at once instead of waiting.
static int OpenDatabaseWaiting(void) {
  const int kPauseMilliseconds = 50;
  int code = OpenDatabase();
  for (int waited = 0; code == SQLITE_BUSY && waited < kLockWaitMilliseconds;
       waited += kPauseMilliseconds) {
    CloseDatabase();
    sqlite3_sleep(kPauseMilliseconds);
    code = OpenDatabase();
  }
  return code;
}

// Opens the history kept in that directory, made if missing, or tells why the
// run goes without.
static void OpenRunHistoryIn(const char* directory) {
  std::lock_guard<std::mutex> lock(historyLock);
  complained = 0;
  foundCorrupt = 0;
  batchRows = 0;
  if (snprintf(databasePath, sizeof databasePath, "%s/%s", directory, kDatabaseName) >=
      static_cast<int>(sizeof databasePath)) {
    Complain("the path of the run history is too long:");
    return;
  }
  if (!PrepareRunHistoryFile(directory, kDatabaseName, refusal, sizeof refusal)) {
    ComplainOfPlace();
    return;
  }
  int code = OpenDatabaseWaiting();
  if (IsCorrupt(code)) {
    CloseDatabase();
    SetAside();
    ComplainOfDamage(" and started afresh");
    if (PrepareRunHistoryFile(directory, kDatabaseName, refusal, sizeof refusal))
      code = OpenDatabase();
  }
  if (code == -1) {
    CloseDatabase();
    Complain("the run history is from a newer version of zoplex:");
    return;
  }
  if (code != SQLITE_OK) {
    GiveUp(code);
    return;
  }
  if (!JoinRuns(directory)) {
    CloseDatabase();
    Complain("the runs that share the run history can't be counted:");
    return;
  }
  CountRunsNow();
}

void OpenRunHistory(void) { OpenRunHistoryIn(RunHistoryDirectory()); }

static int WriteRow(const PendingRow* row) {
  sqlite3_bind_blob(insertion, 1, row->stamp.identity, kFileIdentityBytes, SQLITE_STATIC);
  sqlite3_bind_blob(insertion, 2, row->stamp.stamp, kFileStampBytes, SQLITE_STATIC);
  sqlite3_bind_double(insertion, 3, row->size);
  sqlite3_bind_double(insertion, 4, row->compressedSize);
  int code = sqlite3_step(insertion);
  sqlite3_reset(insertion);
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

// Writes the batch in one transaction, the rows whose marks still hold;
// with the lock held.
static void WriteBatch(void) {
  if (database == nullptr || batchRows == 0) return;
  EndRead();
  uint64_t runs = CountRunsNow();
  int code = Execute("BEGIN IMMEDIATE");
  for (int i = 0; i < batchRows && code == SQLITE_OK; i++)
    if (batch[i].mark == runs) code = WriteRow(&batch[i]);
  if (code == SQLITE_OK) code = Execute("COMMIT");
  if (code != SQLITE_OK) {
    Execute("ROLLBACK");
    GiveUp(code);
    return;
  }
  batchRows = 0;
}

void CloseRunHistory(void) {
  std::lock_guard<std::mutex> lock(historyLock);
  WriteBatch();
  CloseDatabase();
  LeaveRuns();
  if (foundCorrupt) SetAside();
  foundCorrupt = 0;
}

int RecallFile(const FileStamp* stamp, double* size, double* compressedSize) {
  std::lock_guard<std::mutex> lock(historyLock);
  if (database == nullptr) return 0;
  if (lookupsInRead == 0) {
    int code = Execute("BEGIN");
    if (code != SQLITE_OK) {
      GiveUp(code);
      return 0;
    }
  }
  lookupsInRead++;
  sqlite3_bind_blob(lookup, 1, stamp->identity, kFileIdentityBytes, SQLITE_STATIC);
  int code = sqlite3_step(lookup);
  int known = code == SQLITE_ROW && sqlite3_column_bytes(lookup, 0) == kFileStampBytes &&
              memcmp(sqlite3_column_blob(lookup, 0), stamp->stamp, kFileStampBytes) == 0;
  if (known) {
    *size = sqlite3_column_double(lookup, 1);
    *compressedSize = sqlite3_column_double(lookup, 2);
  }
  // Reset at once: only the transaction stays open between lookups.
  sqlite3_reset(lookup);
  if (code != SQLITE_ROW && code != SQLITE_DONE) {
    GiveUp(code);
    return 0;
  }
  if (lookupsInRead == kBatchRows) EndRead();
  return known;
}

uint64_t MarkRunHistory(void) {
  std::lock_guard<std::mutex> lock(historyLock);
  if (database == nullptr) return 0;
  if (std::chrono::steady_clock::now() - runsCountedAt >
      std::chrono::milliseconds(kMarkMilliseconds))
    CountRunsNow();
  return runsCounted;
}

void RememberFile(const FileStamp* stamp, double size, double compressedSize, uint64_t mark) {
  if (mark == 0) return;
  std::lock_guard<std::mutex> lock(historyLock);
  if (database == nullptr) return;
  batch[batchRows].stamp = *stamp;
  batch[batchRows].size = size;
  batch[batchRows].compressedSize = compressedSize;
  batch[batchRows].mark = mark;
  batchRows++;
  if (batchRows == kBatchRows) WriteBatch();
}
