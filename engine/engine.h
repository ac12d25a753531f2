// The walk over the files that a file specification covers, and the
// compression decision for each of them.
#pragma once

#include "fs/filesystem.h"

// Examines the files of one directory (and, with -s, of every directory below
// it) that match the name pattern of fileSpec. fileSpec must have room for its
// directory prefix followed by "*.*"; it reads the same on return. Returns 0
// when the walk finished and 1 when memory ran out.
int ExamineFiles(char* fileSpec);

// The subdirectory phase of ExamineFiles: examines every subdirectory of the
// directory whose name pattern begins at patternStart, depth first. Returns
// what the deepest failing examination returned, or 0.
int ExamineSubdirectories(char* fileSpec, size_t patternStart, char separator,
                          WIN32_FIND_DATAA* findData);

// Measures one file and keeps, undoes or removes its compression.
void ConsiderFile(const char* fileName);

// Prints "name outcome.\n" for one file, the name with every byte below 0x20
// and the byte 0x7F written as a backslash and three octal digits.
void PrintFileLine(const char* fileName, const char* outcome);

// Nonzero when the extension of a found name is one of the -x list's.
int IsExcludedExtension(const char* fileName);

// Lower-cases the ASCII letters A to Z of a text in place; other bytes stay.
void LowerAsciiLetters(char* text);
