/*
 * Prints the command-line help as fixed text. Letters and defaults are written out by hand, so a
 * change in AcceptOption or in the initial values of RunSettings must be repeated here. Each
 * string is a printf format, so a literal percent sign would have to be doubled.
 */
#include "cli/cli.h"

#include <cstdio>

void PrintUsage() {
  printf("ZOPLEX -- Conditional File Compression/Decompression Utility\n\n");
  printf("Command line format is:\n\n");
  printf("  zoplex filespec [options]\n\n");
  printf("where filespec is the path and filename (wildcards allowed) of the\n");
  printf("file(s) to be examined.  The options are:\n\n");
  printf("  -s  : Examine files in subdirectories as well as the specified directory.\n");
  printf("  -d  : Decompress any compressed files encountered that do not meet the\n");
  printf("        specified conditions for compression.\n");
  // The limit itself still passes: at 75, a 1000-byte file may take 750 bytes on disk.
  printf("  -t# : Compress file only if resulting file size is # percent or less of\n");
  printf("        the uncompressed size.  If this option is not specified, the default\n");
  printf("        is 75 percent.\n");
  printf("  -m# : Compress file only if its uncompressed size is at least # bytes.  If\n");
  printf("        this option is not specified, the default is 0.\n");
  // Repeated -x options add up, and letter case does not matter.
  printf("  -xa[,b[,c...]] : Ignore files with the specified extension(s).  For example,\n");
  printf("        -xzip,gif would ignore ZIP and GIF files.\n");
  printf("  -q  : Operate quietly, with no status info displayed.\n\n");
}
