/*
 * Builds one scratch scan context on first use, in a fresh folder whose data subfolder holds the
 * index, and deletes that folder at program exit.
 */
#include "tests/support/scan_context_for_tests.h"

#include <filesystem>

#include "tests/support/files_and_tools.h"

namespace keldrin::testing {

const ScanContext& ScratchScanContext() {
  struct Scratch {
    std::string folder = FreshFolder("scratch_scan_context");
    TestScanContext scan{folder + "/data"};
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  };
  static Scratch scratch;
  return scratch.scan.Context();
}

}  // namespace keldrin::testing
