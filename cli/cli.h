// The command-line front end: usage text, option parsing, summary, and the
// numbers of the -t and -m options and of the messages.
#pragma once

#include <cstddef>

// Runs the whole program on an argument vector; returns the exit status:
// 128 + the signal's number when an interrupt stopped the walk, otherwise 1
// when the run was refused, memory ran out or output could not be written,
// and 0 when the walk finished.
int RunProgram(int argc, char* argv[]);

void PrintUsage();

// Fills runSettings from the arguments. Returns nonzero when the run is to go
// on, and 0, having printed the reason, when it must end.
int ParseCommandLine(int argc, char* argv[]);

void PrintSummary();

// Reads a decimal number the way the -t and -m options take it: leading white
// space, sign, digits with a decimal point, an exponent after e, E, d or D;
// reading stops at the first character that does not fit, and no number at
// all reads as 0. Hexadecimal, infinity and NaN forms are not numbers here.
double ReadNumber(const char* text);

// Writes value in fixed-point notation with 0 or 6 decimals, halves rounded
// away from zero, with a minus sign only for a negative nonzero value.
void FormatFixed(double value, int decimals, char* text, size_t capacity);

// Room for any value FormatFixed writes.
enum { kFormattedNumberCapacity = 400 };
