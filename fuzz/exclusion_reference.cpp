/*
 * Joins the values into one lower-cased text and cuts it again for each name, so a value holding a
 * space or comma counts as several tokens.
 */
#include "fuzz/exclusion_reference.h"

static std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ReferenceExclusionList(const std::vector<std::string>& values) {
  std::string list;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    if (!list.empty()) list += ',';
    list += value;
  }
  return LowerAscii(list);
}

bool ReferenceIsExcluded(const std::string& list, const std::string& name) {
  size_t period = name.rfind('.');
  if (period == std::string::npos || period + 1 == name.size()) return false;
  std::string extension = LowerAscii(name.substr(period + 1));

  std::string token;
  // The extra pass at i == list.size() closes the last token, which no separator follows. Empty
  // tokens, as in "a,,b", never match.
  for (size_t i = 0; i <= list.size(); i++) {
    if (i == list.size() || list[i] == ' ' || list[i] == ',') {
      if (!token.empty() && token == extension) return true;
      token.clear();
    } else {
      token += list[i];
    }
  }
  return false;
}
