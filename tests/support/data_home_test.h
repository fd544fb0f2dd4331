// A test with a data folder of its own, so scan logs and preview files never reach the real one.
// Engines made with Context() keep their logs there; the command-line program started by a test
// finds the same folder through the environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/files_and_tools.h"
#include "tests/support/scan_context_for_tests.h"

namespace keldrin::testing {

class DataHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("KELDRIN_DATA_HOME", (dir_ + "/data").c_str(), 1);
    // Where the program keeps its index under that data folder.
    scan_.emplace(dir_ + "/data/Norvenda Keldrin");
  }
  void TearDown() override {
    scan_.reset();
    std::filesystem::remove_all(dir_);
  }
  const ScanContext& Context() const { return scan_->Context(); }
  ScanHistoryIndex& History() { return scan_->History(); }

  std::string dir_;
  std::optional<TestScanContext> scan_;
};

}  // namespace keldrin::testing
