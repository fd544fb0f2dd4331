// The rescue copy of a failing medium into an image file, kept with a map (storage/rescue_map.h)
// so that it can be stopped and continued and never reads a sector twice once it is saved.
//
// It reads what reads easily first and comes back for the hard parts:
//   1. forwards in large blocks; after a read error (or a very slow read) it jumps ahead, the
//      jump doubling while errors go on and halving again after good reads;
//   2. backwards over what was jumped;
//   3. forwards over whatever is still untried, without jumping;
//   4. trimming: each failed block is read sector by sector from both ends up to the first bad
//      sector, which leaves its inside;
//   5. scraping: that inside, sector by sector;
//   6. the requested number of retries of the bad sectors.
// The image's data is synced before every save of the map, so the map never claims bytes the
// image does not hold. A source that disappears (the card pulled) stops the copy with the map
// saved; the same call continues it later.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "storage/image_copy.h"
#include "storage/rescue_map.h"
#include "storage/sector_source.h"

namespace keldrin {

// Status of a copy stopped because the source went away (ENODEV).
inline constexpr int32_t kStatusSourceGone = 19;

struct RescueProgress {
  RescuePhase phase = RescuePhase::kCopying;
  int32_t pass = 1;
  uint64_t position = 0;  // bytes into the image
  uint64_t total_bytes = 0;
  uint64_t rescued_bytes = 0;
  uint64_t non_tried_bytes = 0;
  uint64_t bad_areas = 0;  // runs of bad, non-trimmed or non-scraped bytes
  uint64_t bad_bytes = 0;
  uint64_t bytes_per_second = 0;  // rescued bytes over the time of this run
  uint64_t ms_since_good_read = 0;
  int32_t seconds_left = -1;  // of the first three passes; -1 when not known
  uint64_t reads = 0;
  const RescueMap* map = nullptr;  // valid during the call only
};
// Returns 0 to go on; anything else stops the copy (with the map saved) and becomes its result.
using RescueProgressCallback = std::function<int32_t(const RescueProgress&)>;

struct RescueRequest {
  uint64_t first_sector = 0;
  uint64_t sector_count = 0;  // 0: from first_sector to the end of the source
  std::string map_path;       // required
  int32_t retries = 0;
  uint64_t block_bytes = 65536;  // read size of the first three passes; rounded to sectors
  // In the first pass a read slower than this counts as a warning of a failing area: its data
  // is kept but the copy jumps ahead as after an error. 0: never.
  uint64_t slow_read_ms = 0;
  uint64_t map_save_ms = 5000;  // how often the map is saved while the copy runs
  uint64_t report_ms = 250;     // how often progress is reported
  std::string command_line;     // named in the map's comments
  RescueProgressCallback progress;
  // The same medium opened without the page cache, for the sector-by-sector reads; the copy's
  // own source when null.
  SectorSource* sector_reads = nullptr;
  std::function<uint64_t()> clock;  // milliseconds; the system's monotonic clock when empty
};

struct RescueResult {
  uint32_t bytes_per_sector = 0;
  uint64_t total_bytes = 0;
  uint64_t rescued_bytes = 0;
  uint64_t bad_bytes = 0;  // not rescued after the last pass that ran
  uint64_t bad_areas = 0;
  uint64_t reads = 0;
  bool resumed = false;        // continued from an existing map
  uint64_t resumed_bytes = 0;  // finished in the map when this run began
  uint64_t elapsed_ms = 0;
  std::string message;  // why the copy could not start or stopped, for the user
  RescueMap map;
};

// Copies the request's sectors of source into output with the map at request.map_path: a new
// copy (output emptied) when there is no map, else the continuation of the map's copy. Returns
// 0 when every pass ran (bad sectors may remain: see the result), kStatusSourceGone when the
// source went away, 87 for a bad request or a map that does not fit the output, the errno of a
// failed write or map save, or the callback's value.
int32_t RescueCopyToImage(SectorSource& source, const std::string& output,
                          const RescueRequest& request, RescueResult* result = nullptr);

// Opens a block device or image file read-only (and without the page cache for the sector
// reads) and rescues it. Refuses with 87 when output lies on the source.
int32_t RescuePathToImage(const std::string& source_path, const std::string& output,
                          const RescueRequest& request, RescueResult* result = nullptr);

// Where the map goes when the user names none: "<image>.map".
std::string DefaultMapPath(const std::string& image_path);

}  // namespace keldrin
