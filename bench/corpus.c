// Writes the benchmark corpus: the same bytes on every run and every machine.
//
//   corpus OUTDIR SCALE SMALLFACTOR [KIND...]
//
// Every kind gets its own subtree of OUTDIR (text, random, half, binary,
// compressed, small), in directories of at most 100 files. SCALE multiplies
// the number of files of every kind; SMALLFACTOR multiplies the number of
// small files once more, at the same depth. Naming kinds writes only those.
// Each file's bytes depend only on its kind and its number, so the files are
// written by several processes at once.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

struct Kind {
  const char* name;
  const char* extensions[3];
  long count;          // files at scale 1
  long minimumSize;    // bytes
  long maximumSize;    // bytes; sizes are spread evenly on a log scale
  int logScale;        // 0: sizes spread evenly between the two
  void (*fill)(uint64_t* state, unsigned char* buffer, long size, long number);
};

static uint64_t NextRandom(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

static double NextFraction(uint64_t* state) { return (NextRandom(state) >> 11) * 0x1.0p-53; }

#define VOCABULARY_SIZE 4096
static char vocabulary[VOCABULARY_SIZE][16];
static unsigned char vocabularyLength[VOCABULARY_SIZE];

static void BuildVocabulary(void) {
  static const char* syllables[] = {"ka", "to", "ri", "men", "sa", "lo", "ver", "in", "da",
                                    "pre", "tion", "al", "ex", "con", "ur", "be", "ne", "st",
                                    "ou", "er", "an", "is", "mo", "ple", "ca", "th", "ing", "re"};
  uint64_t state = 12345;
  for (int i = 0; i < VOCABULARY_SIZE; i++) {
    int syllableCount = 1 + (int)(NextRandom(&state) % 4);
    int length = 0;
    for (int s = 0; s < syllableCount; s++) {
      const char* syllable = syllables[NextRandom(&state) % (sizeof syllables / sizeof *syllables)];
      size_t n = strlen(syllable);
      if (length + n >= sizeof vocabulary[i]) break;
      memcpy(vocabulary[i] + length, syllable, n);
      length += (int)n;
    }
    vocabularyLength[i] = (unsigned char)length;
  }
}

// Words drawn with a strong skew towards the common ones, in sentences and
// lines of about seventy characters: prose and logs compress to about a third.
static void FillText(uint64_t* state, unsigned char* buffer, long size, long number) {
  (void)number;
  long at = 0;
  int column = 0;
  int capital = 1;
  while (at < size) {
    double u = NextFraction(state);
    int word = (int)(VOCABULARY_SIZE * u * u * u);
    for (int i = 0; i < vocabularyLength[word] && at < size; i++) {
      char c = vocabulary[word][i];
      buffer[at++] = (unsigned char)(capital && i == 0 ? c - 32 : c);
    }
    capital = 0;
    column += vocabularyLength[word] + 1;
    if (at >= size) break;
    uint64_t r = NextRandom(state) % 100;
    if (r < 3 && at + 7 < size) {
      // a number, as logs and reports have them
      at += sprintf((char*)buffer + at, " %u", (unsigned)(NextRandom(state) % 100000));
    } else if (r < 10) {
      buffer[at++] = '.';
      capital = 1;
    } else if (r < 14) {
      buffer[at++] = ',';
    }
    if (at >= size) break;
    if (column > 70) {
      buffer[at++] = '\n';
      column = 0;
    } else {
      buffer[at++] = ' ';
    }
  }
}

static void FillRandom(uint64_t* state, unsigned char* buffer, long size, long number) {
  (void)number;
  long at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t r = NextRandom(state);
    memcpy(buffer + at, &r, 8);
  }
  for (; at < size; at++) buffer[at] = (unsigned char)NextRandom(state);
}

// Half text and half random bytes; every other file starts with the random half.
static void FillHalf(uint64_t* state, unsigned char* buffer, long size, long number) {
  long half = size / 2;
  if (number % 2 == 0) {
    FillText(state, buffer, half, number);
    FillRandom(state, buffer + half, size - half, number);
  } else {
    FillRandom(state, buffer, half, number);
    FillText(state, buffer + half, size - half, number);
  }
}

// Something like a program: blocks of machine code (instructions from a
// small repertoire, some with random operands), sparse tables, string tables
// and embedded compressed resources, the last in a share that differs from
// file to file so that some binaries compress well and others hardly at all.
static unsigned char instructions[256][8];  // length in the first byte

static void BuildInstructions(void) {
  uint64_t state = 54321;
  for (int i = 0; i < 256; i++) {
    int length = 1 + (int)(NextRandom(&state) % 7);
    instructions[i][0] = (unsigned char)length;
    for (int b = 1; b <= length; b++) instructions[i][b] = (unsigned char)NextRandom(&state);
  }
}

static void FillCode(uint64_t* state, unsigned char* buffer, long size) {
  long at = 0;
  while (at < size) {
    uint64_t r = NextRandom(state);
    double u = (r >> 11) * 0x1.0p-53;
    const unsigned char* instruction = instructions[(int)(256 * u * u)];
    for (int b = 1; b <= instruction[0] && at < size; b++) buffer[at++] = instruction[b];
    // every eighth instruction carries an address or an immediate
    if ((r & 7) == 0)
      for (int b = 0; b < 4 && at < size; b++) buffer[at++] = (unsigned char)(r >> (8 * b + 16));
  }
}

static void FillBinary(uint64_t* state, unsigned char* buffer, long size, long number) {
  double resourceShare = 0.05 + 0.5 * ((number * 37) % 100) / 100.0;
  for (long block = 0; block < size; block += 4096) {
    long end = block + 4096 < size ? block + 4096 : size;
    double u = NextFraction(state);
    if (u < resourceShare) {
      FillRandom(state, buffer + block, end - block, number);
    } else if (u < resourceShare + (1 - resourceShare) * 0.7) {
      FillCode(state, buffer + block, end - block);
    } else if (u < resourceShare + (1 - resourceShare) * 0.85) {
      FillText(state, buffer + block, end - block, number);
      for (long at = block; at < end; at++)
        if (buffer[at] == ' ' || buffer[at] == '\n') buffer[at] = 0;
    } else {
      memset(buffer + block, 0, end - block);
      for (long at = block; at + 8 <= end; at += 8) {
        uint64_t r = NextRandom(state);
        if ((r & 7) < 3) memcpy(buffer + at, &r, 2);
      }
    }
  }
}

// Text already compressed with gzip, about three times the size in text:
// the file system can gain nothing on it. Returns the size of the gzip file.
static long CompressText(uint64_t* state, unsigned char* buffer, long size, long number) {
  long textSize = size * 3;
  unsigned char* text = malloc(textSize);
  if (text == NULL) exit(2);
  FillText(state, text, textSize, number);
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  // windowBits 31: a gzip wrapper with no name and no time stamp
  if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) exit(2);
  stream.next_in = text;
  stream.avail_in = (uInt)textSize;
  stream.next_out = buffer;
  stream.avail_out = (uInt)(4 * size);
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) exit(2);
  long written = 4 * size - stream.avail_out;
  deflateEnd(&stream);
  free(text);
  return written;
}

static void FillCompressed(uint64_t* state, unsigned char* buffer, long size, long number) {
  (void)state, (void)buffer, (void)size, (void)number;  // written by CompressText
}

static const struct Kind kinds[] = {
    {"text", {"txt", "log", "csv"}, 1600, 4096, 524288, 1, FillText},
    {"random", {"dat", "bin", "img"}, 200, 65536, 2097152, 1, FillRandom},
    {"half", {"mix", "pak", "db"}, 200, 65536, 2097152, 1, FillHalf},
    {"binary", {"so", "exe", "elf"}, 400, 16384, 1048576, 1, FillBinary},
    {"compressed", {"gz", "tgz", "gz"}, 350, 16384, 1048576, 1, FillCompressed},
    {"small", {"txt", "json", "dat"}, 17000, 64, 6144, 0, NULL},
};

// Small files: mostly short texts, some random.
static void FillSmall(uint64_t* state, unsigned char* buffer, long size, long number) {
  if (number % 10 < 7)
    FillText(state, buffer, size, number);
  else
    FillRandom(state, buffer, size, number);
}

static int MakeDirectory(const char* path) {
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return 1;
  perror(path);
  return 0;
}

static int WriteFile(const char* outDir, const struct Kind* kind, long number,
                     unsigned char* buffer) {
  uint64_t state = 0x5EED0000ull ^ ((uint64_t)(kind - kinds) << 40) ^ (uint64_t)number;
  double u = NextFraction(&state);
  long size = kind->logScale
                  ? (long)(kind->minimumSize * exp(u * log((double)kind->maximumSize / kind->minimumSize)))
                  : kind->minimumSize + (long)(u * (kind->maximumSize - kind->minimumSize));
  if (kind->fill == FillCompressed) {
    size = CompressText(&state, buffer, size, number);
  } else {
    void (*fill)(uint64_t*, unsigned char*, long, long) = kind->fill ? kind->fill : FillSmall;
    fill(&state, buffer, size, number);
  }

  char path[4096];
  // small files sit two levels deep, the others one
  if (kind->fill == NULL)
    snprintf(path, sizeof path, "%s/%s/s%03ld/d%03ld", outDir, kind->name, number / 10000,
             number / 100 % 100);
  else
    snprintf(path, sizeof path, "%s/%s/d%03ld", outDir, kind->name, number / 100);
  if (number % 100 == 0 || number % 10000 == 0) {
    char parent[4096];
    snprintf(parent, sizeof parent, "%s", path);
    char* slash = strrchr(parent, '/');
    *slash = '\0';
    if (kind->fill == NULL && !MakeDirectory(parent)) return 0;
    if (!MakeDirectory(path)) return 0;
  }
  size_t length = strlen(path);
  snprintf(path + length, sizeof path - length, "/f%06ld.%s", number,
           kind->extensions[number % 3]);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(path);
    return 0;
  }
  long done = 0;
  while (done < size) {
    ssize_t n = write(fd, buffer + done, size - done);
    if (n <= 0) {
      perror(path);
      close(fd);
      return 0;
    }
    done += n;
  }
  return close(fd) == 0;
}

// One worker writes every workerCount-th directory of each kind, so that a
// directory is made by the worker that fills it.
static int WriteShare(const char* outDir, long scale, long smallFactor, char** wanted,
                      int wantedCount, int worker, int workerCount) {
  unsigned char* buffer = malloc(4 << 20);
  if (buffer == NULL) return 0;
  for (size_t k = 0; k < sizeof kinds / sizeof *kinds; k++) {
    const struct Kind* kind = &kinds[k];
    int selected = wantedCount == 0;
    for (int i = 0; i < wantedCount; i++) selected |= strcmp(wanted[i], kind->name) == 0;
    if (!selected) continue;
    long count = kind->count * scale * (kind->fill == NULL ? smallFactor : 1);
    for (long number = 0; number < count; number++) {
      if ((number / 100) % workerCount != worker) continue;
      if (!WriteFile(outDir, kind, number, buffer)) return 0;
    }
  }
  free(buffer);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: corpus OUTDIR SCALE SMALLFACTOR [KIND...]\n");
    return 2;
  }
  const char* outDir = argv[1];
  long scale = atol(argv[2]);
  long smallFactor = atol(argv[3]);
  if (scale < 1 || smallFactor < 1) return 2;
  BuildVocabulary();
  BuildInstructions();

  if (!MakeDirectory(outDir)) return 1;
  char path[4096];
  for (size_t k = 0; k < sizeof kinds / sizeof *kinds; k++) {
    snprintf(path, sizeof path, "%s/%s", outDir, kinds[k].name);
    int selected = argc == 4;
    for (int i = 4; i < argc; i++) selected |= strcmp(argv[i], kinds[k].name) == 0;
    if (selected && !MakeDirectory(path)) return 1;
  }

  long workerCount = sysconf(_SC_NPROCESSORS_ONLN);
  if (workerCount < 1) workerCount = 1;
  for (int worker = 0; worker < workerCount; worker++) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0)
      _exit(WriteShare(outDir, scale, smallFactor, argv + 4, argc - 4, worker, (int)workerCount) ? 0 : 1);
  }
  int failed = 0;
  int status = 0;
  while (wait(&status) > 0) failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return failed;
}
