/*
 * Reads a run of sectors from a source in pieces of at most 64 KiB and offers each sector first to
 * the engine's folder-start test, then to the directory-sector test, counting how many went to
 * each engine callback.
 */
#include "tests/support/directory_feed.h"

#include <algorithm>
#include <span>
#include <vector>

#include "fat/dir_entry.h"

namespace keldrin::testing {

FeedCounts FeedDirectorySectors(CProfessionalFatRecovery& engine, SectorSource& source,
                                uint64_t first, uint64_t count) {
  FeedCounts counts;
  const uint32_t sector_size = engine.SectorSize();
  // With 512-byte sectors a piece holds 128 sectors; with 4096-byte sectors it holds 16.
  const uint64_t per_piece = 65536 / sector_size;
  std::vector<uint8_t> piece(per_piece * sector_size);
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min(per_piece, count - done);
    uint64_t got = 0;
    source.ReadSectors(n, first + done, sector_size, piece.data(), &got);
    for (uint64_t i = 0; i < got; ++i) {
      std::span<const uint8_t> sector(piece.data() + i * sector_size, sector_size);
      if (IsFolderStartSector(sector)) {
        engine.OnDotPairSector(sector.data(), first + done + i);
        ++counts.dot_pair_sectors;
      } else if (IsDirectorySector(sector)) {
        engine.OnDirectorySector(sector.data(), first + done + i);
        ++counts.directory_sectors;
      }
    }
    // Advances by n rather than got, so a short or failed read skips the rest of that piece
    // instead of retrying it.
    done += n;
  }
  return counts;
}

}  // namespace keldrin::testing
