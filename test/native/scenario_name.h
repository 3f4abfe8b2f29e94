#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// The name GoogleTest gives the test of a table case, from the case's `name`
// field: "one slot still runs a job" -> "one_slot_still_runs_a_job", so that
// `ctest -R` selects it and `ctest -N` lists it. Names must be unique within
// their table.
struct ScenarioTestName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name;
    for (const char c : std::string(info.param.name)) {
      name.push_back(std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_');
    }
    return name;
  }
};
