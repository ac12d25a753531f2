/*
 * Prints the closing line of a run from runTotals, splitting the signed space change into an
 * amount and a word for its direction.
 */
#include "cli/cli.h"
#include "cli/settings.h"

#include <cstdio>

void PrintSummary() {
  printf("\n%d file(s) compressed, %d file(s) decompressed, ", runTotals.filesCompressed,
         runTotals.filesDecompressed);
  char amount[kFormattedNumberCapacity];
  if (runTotals.usedSpaceChange > 0) {
    FormatFixed(runTotals.usedSpaceChange, 0, amount, sizeof amount);
    printf("%s bytes less free space.\n", amount);
  } else {
    // The sign is turned because the words carry the direction: a change of -4096 is passed on as
    // 4096.
    FormatFixed(-runTotals.usedSpaceChange, 0, amount, sizeof amount);
    printf("%s bytes more free space.\n", amount);
  }
}
