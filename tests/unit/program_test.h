// The fixture of the unit tests: a fresh test volume and fresh run records
// for every test, and at its end the checks that hold after any run. And how
// the tests of a table are named.
#pragma once

#include "cli/settings.h"
#include "tests/support/test_volume.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The -x list and its scratch list stay when parsing ends the run, since the
  // process ends there; a test that stops after parsing gives them back.
  void ReleaseExclusionsLeftByParsing();
};

// Runs the whole program on the arguments (its own name is put first) and
// returns the bytes it wrote to standard output; *status gets the exit status.
std::string RunCapturing(const std::vector<std::string>& arguments, int* status);

// ParseCommandLine alone on the arguments; *goesOn gets its result.
std::string ParseCapturing(const std::vector<std::string>& arguments, int* goesOn);

std::string ExamineCapturing(char* fileSpec, int* result);

std::string ConsiderCapturing(const char* fileName);

// A writable file specification with exactly the room that the walk needs:
// the directory prefix, "*.*" or the pattern if longer, and a terminator.
std::vector<char> SpecificationBuffer(const std::string& fileSpec);

// The list as parsing leaves it: on the heap, with its scratch list.
void SetExclusionList(const char* list);

// The name of a test of a table: its row's `what`, the number of workers
// ("Workers4"), or both ("AtMinimum_Workers4"). GoogleTest reports every test
// by this name, so the rows have no printers of their own.
template <typename Row>
std::string RowName(const Row& row) {
  return row.what;
}

std::string RowName(int workers);

template <typename Row>
std::string RowName(const std::tuple<Row, int>& rowAndWorkers) {
  return RowName(std::get<0>(rowAndWorkers)) + "_" + RowName(std::get<1>(rowAndWorkers));
}

// The name generator of every INSTANTIATE_TEST_SUITE_P.
inline const auto NameAfterRow = [](const auto& info) { return RowName(info.param); };
