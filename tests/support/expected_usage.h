// The usage text, byte for byte, as the program must print it.
#pragma once

// Adjacent literals join with nothing between them, so each line has to carry its own newline, and
// the text ends with an empty line. As an array its sizeof counts the terminator, one more than
// the printed length. Being inline, it can be included in several sources and remains one object.
inline const char kExpectedUsage[] =
    "ZOPLEX -- Conditional File Compression/Decompression Utility\n\n"
    "Command line format is:\n\n"
    "  zoplex filespec [options]\n\n"
    "where filespec is the path and filename (wildcards allowed) of the\n"
    "file(s) to be examined.  The options are:\n\n"
    "  -s  : Examine files in subdirectories as well as the specified directory.\n"
    "  -d  : Decompress any compressed files encountered that do not meet the\n"
    "        specified conditions for compression.\n"
    "  -t# : Compress file only if resulting file size is # percent or less of\n"
    "        the uncompressed size.  If this option is not specified, the default\n"
    "        is 75 percent.\n"
    "  -m# : Compress file only if its uncompressed size is at least # bytes.  If\n"
    "        this option is not specified, the default is 0.\n"
    "  -xa[,b[,c...]] : Ignore files with the specified extension(s).  For example,\n"
    "        -xzip,gif would ignore ZIP and GIF files.\n"
    "  -q  : Operate quietly, with no status info displayed.\n\n";
