/*
 * Builds, checks and frees a writable copy of an argument list. A vector goes through these steps
 * in that order: the check reads the blocks that the release frees, and building again without a
 * release would leak them.
 */
#include "tests/support/argument_vector.h"

#include <cstdlib>
#include <cstring>

void BuildArguments(const std::vector<std::string>& texts, ArgumentVector* vector) {
  vector->originals.clear();
  vector->originals.push_back("zoplex");
  vector->originals.insert(vector->originals.end(), texts.begin(), texts.end());
  vector->arguments.clear();
  for (const std::string& text : vector->originals) {
    char* argument = static_cast<char*>(malloc(text.size() + 1));
    memcpy(argument, text.c_str(), text.size() + 1);
    vector->arguments.push_back(argument);
  }
  vector->arguments.push_back(nullptr);
  vector->count = static_cast<int>(vector->originals.size());
}

int ArgumentsUnchanged(const ArgumentVector& vector) {
  for (size_t i = 0; i < vector.originals.size(); i++)
    if (vector.originals[i] != vector.arguments[i]) return 0;
  return 1;
}

void ReleaseArguments(ArgumentVector* vector) {
  // The closing null pointer is passed to free as well, which ignores it.
  for (char* argument : vector->arguments) free(argument);
  vector->arguments.clear();
  vector->count = 0;
}
