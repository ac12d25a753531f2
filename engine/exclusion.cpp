// The -x filter: a file is passed over when its extension, the text after the
// last period of its name, equals one of the list's tokens.
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"

#include <cstring>

// Lower-cased extension of the name being tested. A found name fits in
// MAX_PATH with its terminator, so every extension does.
static char extensionBuffer[MAX_PATH];

void LowerAsciiLetters(char* text) {
  for (; *text != '\0'; text++)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + ('a' - 'A'));
}

static int IsTokenSeparator(char c) { return c == ' ' || c == ','; }

int IsExcludedExtension(const char* fileName) {
  const char* period = strrchr(fileName, '.');
  if (period == nullptr || period[1] == '\0') return 0;
  memcpy(extensionBuffer, period + 1, strlen(period + 1) + 1);
  LowerAsciiLetters(extensionBuffer);

  // The scratch list is cut in place so that the list itself stays whole.
  char* scratch = runSettings.exclusionScratch;
  memcpy(scratch, runSettings.exclusionList, strlen(runSettings.exclusionList) + 1);
  char* cursor = scratch;
  for (;;) {
    while (IsTokenSeparator(*cursor)) cursor++;
    if (*cursor == '\0') return 0;
    char* token = cursor;
    while (*cursor != '\0' && !IsTokenSeparator(*cursor)) cursor++;
    int atEnd = *cursor == '\0';
    *cursor = '\0';
    if (strcmp(token, extensionBuffer) == 0) return 1;
    if (atEnd) return 0;
    cursor++;
  }
}
