// The line printed for each file switched. A name may hold any byte but the
// separator and NUL; the control bytes among them are written as octal
// escapes, so that one file gives one line and nothing of a name acts on the
// terminal.
#include "engine/engine.h"

#include <cstdio>

static int IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

void PrintFileLine(const char* fileName, const char* outcome) {
  for (const char* at = fileName; *at != '\0'; at++) {
    unsigned char byte = static_cast<unsigned char>(*at);
    if (IsControlByte(byte))
      printf("\\%03o", byte);
    else
      putchar(byte);
  }
  printf(" %s.\n", outcome);
}
