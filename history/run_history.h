// The run history: the files that a run tried, measured and
// switched back, by identity and stamp, so that a later run that finds such
// a file unchanged knows its size on disk once compressed without a rewrite.
// It holds no file names. What it says never changes a result: a file it
// does not know is tried as it would be without it, and every failure of it
// leaves the run as it would be without it, told once on standard error.
#pragma once

#include "fs/filesystem.h"

// Opens the history for the run, once, before the walk; the run has none
// when it can't be opened.
void OpenRunHistory(void);

// Writes what is still to be written and closes the history, after the walk.
void CloseRunHistory(void);

// Nonzero, with the size and the size on disk once compressed that a run
// measured, when the history holds the file's identity with this very stamp;
// 0 otherwise, also without history. May be called from several threads.
int RecallFile(const FileStamp* stamp, double* size, double* compressedSize);

// A mark of the runs that share the history, taken before a file is
// switched: another run that switches the file meanwhile makes it measure
// what it would not measure alone, so the file is written to the history
// only when no other run began or went on between the mark and the
// writing of its batch.
uint64_t MarkRunHistory(void);

// Notes a file tried and switched back: its identity and stamp, its size and
// what it took on disk compressed; mark is MarkRunHistory's from before the
// switch. Written in batches, at the latest by CloseRunHistory. May be called
// from several threads.
void RememberFile(const FileStamp* stamp, double size, double compressedSize, uint64_t mark);

// The files SQLite keeps for a database: its name followed by each of these
// (the database, its rollback journal, its write-ahead log and the log's
// index).
inline constexpr const char* kDatabaseFileSuffixes[] = {"", "-journal", "-wal", "-shm"};

// Where the program keeps its run history, from its build, and how that place is
// made ready. Nonzero when the directory and the database file databaseName
// in it are there (made now if missing, for the owner alone) and no other
// user can have put them there or change them. 0 otherwise: with refusal
// empty and errno set when a step failed, or with refusal (refusalSize
// bytes) telling what makes the place unsafe.
const char* RunHistoryDirectory(void);
int PrepareRunHistoryFile(const char* directory, const char* databaseName, char* refusal,
                          size_t refusalSize);

// The runs that use the history in a directory at once. JoinRuns counts this
// run in, for as long as it runs, and returns nonzero; CountRuns gives the
// number of runs begun so far, or 0 while another one goes on (or when that
// can't be told).
int JoinRuns(const char* directory);
uint64_t CountRuns(void);
void LeaveRuns(void);
