// Prints each argument as the program's start-up hands it over, one per line
// in brackets, so that the Windows tests can see that wildcards arrive as
// typed. Linked with the Windows layer, whose start-up setting is under test.
#include <cstdio>

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; i++) printf("[%s]\n", argv[i]);
  return 0;
}
