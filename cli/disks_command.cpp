#include <cstdio>

#include "cli/commands.h"
#include "cli/exit_codes.h"

namespace keldrin::cli {

int RunDisks(const DisksOptions&) {
  std::fprintf(stderr, "keldrin: disk listing is not available in this build\n");
  return kExitSource;
}

}  // namespace keldrin::cli
