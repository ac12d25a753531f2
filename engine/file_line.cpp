// The line printed for each file switched. A name may hold any byte but the
// separator and NUL; the control bytes among them are written as octal
// escapes, so that one file gives one line and nothing of a name acts on the
// terminal.
#include "engine/engine.h"

#include <cstdio>
#include <cstring>

// The line is put together here and written in one piece: where standard
// output is unbuffered (Windows), printing it byte by byte would make as
// many writes. A longer name goes out in pieces of this size.
enum { kPieceSize = 1024 };

struct LinePiece {
  char text[kPieceSize];
  size_t length;
};

static void WritePiece(LinePiece* piece) {
  fwrite(piece->text, 1, piece->length, stdout);
  piece->length = 0;
}

static void Append(LinePiece* piece, const char* text, size_t length) {
  if (piece->length + length > sizeof piece->text) WritePiece(piece);
  if (length > sizeof piece->text) {
    fwrite(text, 1, length, stdout);
    return;
  }
  memcpy(piece->text + piece->length, text, length);
  piece->length += length;
}

static int IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

void PrintFileLine(const char* fileName, const char* outcome) {
  BeginOutputLine();
  LinePiece piece;
  piece.length = 0;
  for (const char* at = fileName; *at != '\0'; at++) {
    unsigned char byte = static_cast<unsigned char>(*at);
    if (IsControlByte(byte)) {
      char escape[5];
      snprintf(escape, sizeof escape, "\\%03o", byte);
      Append(&piece, escape, 4);
    } else {
      Append(&piece, at, 1);
    }
  }
  Append(&piece, " ", 1);
  Append(&piece, outcome, strlen(outcome));
  Append(&piece, ".\n", 2);
  WritePiece(&piece);
  EndOutputLine();
}
