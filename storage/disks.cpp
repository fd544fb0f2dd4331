#include "storage/disks.h"

namespace keldrin {

std::string DiskPath(int32_t) { return {}; }

}  // namespace keldrin
