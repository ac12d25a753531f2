// The small tree that the walking fuzz targets run over, on the in-memory
// test volume, and what they ask the volume afterwards.
#pragma once

#include <string>

// A fresh volume holding the tree, with the current directory at its top,
// and the run's settings and totals back at their defaults.
void PrepareWalk();

// Releases the exclusion list and its scratch list where a refused command
// line left them (the process would end there).
void ReleaseRunLeftovers();

// Heap blocks reserved and not released, and searches started and not closed.
int HeapBlocksInUse();
int SearchesOpen();

// What the volume noted as asked outside the contracts of its operations, and
// the files left open; empty after a good run.
std::string VolumeComplaints();

// The reservation that the control byte of an input names fails (its low five
// bits, counted from 1; 0 for none), and every one after it too when bit 5 is
// set.
void FailReservations(unsigned char control);

// The directory prefix of a file specification: everything up to and
// including its last separator.
std::string DirectoryPrefix(const std::string& fileSpec);
