// Turning the arguments into the run's settings.
#include "cli/cli.h"
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"

#include <cstdio>
#include <cstring>

// Appends one -x value to the list, separated by a comma. When no storage can
// be had the value is dropped and the list stays as it was.
static void AddExclusions(const char* value) {
  size_t valueLength = strlen(value);
  if (valueLength == 0) return;

  char* list = runSettings.exclusionList;
  if (list == nullptr) {
    list = static_cast<char*>(ReserveMemory(valueLength + 1));
    if (list == nullptr) return;
    memcpy(list, value, valueLength + 1);
  } else {
    size_t listLength = strlen(list);
    list = static_cast<char*>(GrowMemory(list, listLength + valueLength + 2));
    if (list == nullptr) return;
    list[listLength] = ',';
    memcpy(list + listLength + 1, value, valueLength + 1);
  }
  // The filter lowers each found extension by this same rule and compares
  // bytes, so the list is kept lowered the same way.
  LowerAsciiLetters(list);
  runSettings.exclusionList = list;
}

static int AcceptThreshold(const char* value) {
  double percentage = ReadNumber(value);
  if (!(percentage > 0 && percentage <= 100)) {
    char text[kFormattedNumberCapacity];
    FormatFixed(percentage, 6, text, sizeof text);
    printf("Invalid compression threshold of %s%% specified.\n", text);
    return 0;
  }
  // A product, not a quotient: for some percentages (70 among them) the two
  // differ in the last bit, and the decision compares against this.
  runSettings.thresholdFraction = percentage * 0.01;
  return 1;
}

static int AcceptMinimumSize(const char* value) {
  double size = ReadNumber(value);
  if (!(size >= 0)) {
    char text[kFormattedNumberCapacity];
    FormatFixed(size, 0, text, sizeof text);
    printf("Invalid minimum file size of %s bytes specified.\n", text);
    return 0;
  }
  runSettings.minimumSize = size;
  return 1;
}

// One argument beginning with '-': its second character selects the option,
// and the rest is the value of -t, -m and -x.
static int AcceptOption(const char* argument) {
  char letter = argument[1];
  const char* value = letter != '\0' ? argument + 2 : argument + 1;
  switch (letter) {
    case 's':
    case 'S':
      runSettings.recurseSubdirectories = 1;
      return 1;
    case 'd':
    case 'D':
      runSettings.decompressMisfits = 1;
      return 1;
    case 'q':
    case 'Q':
      runSettings.quiet = 1;
      return 1;
    case 't':
    case 'T':
      return AcceptThreshold(value);
    case 'm':
    case 'M':
      return AcceptMinimumSize(value);
    case 'x':
    case 'X':
      AddExclusions(value);
      return 1;
    default:
      // A lone "-" has no letter: %c prints the zero byte that ends it. The
      // message keeps that byte rather than make a letter up, so that every
      // invalid option, a lone "-" included, gets the one fixed text.
      printf("The -%c option is not a valid option.\n", letter);
      return 0;
  }
}

int ParseCommandLine(int argc, char* argv[]) {
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    if (argument[0] == '-') {
      if (!AcceptOption(argument)) return 0;
    } else {
      // A failed resolution keeps the last one that succeeded.
      ResolveFullPath(runSettings.fileSpec, argument, MAX_PATH);
    }
  }

  if (runSettings.fileSpec[0] == '\0') {
    printf("No file name was specified.\n");
    return 0;
  }
  if (!VolumeSupportsCompression(runSettings.fileSpec)) {
    printf("The specified volume does not support file-level compression.\n");
    return 0;
  }

  if (runSettings.exclusionList != nullptr) {
    runSettings.exclusionScratch =
        static_cast<char*>(ReserveMemory(strlen(runSettings.exclusionList) + 1));
    if (runSettings.exclusionScratch == nullptr) {
      // Without room to test against, the run goes on excluding nothing.
      ReleaseMemory(runSettings.exclusionList);
      runSettings.exclusionList = nullptr;
    }
  }
  return 1;
}
