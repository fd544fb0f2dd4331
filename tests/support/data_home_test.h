// A test with a data folder of its own, so scan logs and preview files never reach the real one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/scan_history_index.h"
#include "tests/support/files_and_tools.h"

namespace keldrin::testing {

class DataHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("KELDRIN_DATA_HOME", (dir_ + "/data").c_str(), 1);
    ScanHistoryIndex::ResetShared();
  }
  void TearDown() override {
    ScanHistoryIndex::ResetShared();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

}  // namespace keldrin::testing
