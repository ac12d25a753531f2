// The -x rule written out once more, plainly, to hold the program's filter
// against: the list is the non-empty -x values joined by commas with A to Z
// lower-cased; a name is excluded when the text after its last period, A to Z
// lower-cased, equals one of the list's space- and comma-separated tokens.
#pragma once

#include <string>
#include <vector>

std::string ReferenceExclusionList(const std::vector<std::string>& values);

bool ReferenceIsExcluded(const std::string& list, const std::string& name);
