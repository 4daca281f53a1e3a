// The suites' golden files under testdata/: compared byte for byte, or rewritten in place when
// NUMIR_UPDATE_GOLDENS=1. For the app's tests only (it reads the suite's test folder).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/base/testing.h"

namespace numir::app {

inline void golden(const std::string& name, const std::string& got) {
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    std::ofstream(std::string(NUMIR_TEST_DIR) + "/testdata/" + name, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, base::testing::ReadTestdata(name)) << name;
}

}  // namespace numir::app
