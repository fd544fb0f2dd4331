/*
 * Scans a run of sectors for NTFS file records the way the deep scan does, hands each
 * non-directory record to the engine, then runs the engine's closing pass. Sectors arrive in 64
 * KiB pieces. A record that would run past the end of a piece is read again, starting at its own
 * sector, into a second buffer.
 */
#include "tests/support/ntfs_images.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_order.h"

namespace keldrin::testing {

bool HaveNtfsTools() {
  return RunTool(
      "command -v mkntfs >/dev/null 2>&1 && command -v ntfs-3g >/dev/null 2>&1 && "
      "command -v fls >/dev/null 2>&1 && command -v icat >/dev/null 2>&1 && "
      "command -v blkls >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1 && "
      "test -e /dev/fuse && test \"$(id -u)\" = 0");
}

int32_t FeedNtfsRecords(SectorSource& source, uint64_t first, uint64_t count,
                        CProfessionalNtfsRecovery& engine, RecordFeedCounts* counts,
                        uint32_t bytes_per_sector) {
  RecordFeedCounts local;
  RecordFeedCounts& c = counts ? *counts : local;
  const uint32_t bps = bytes_per_sector;
  // Record size is two sectors when sectors are 512 bytes or smaller, else one sector: 512-byte
  // sectors give 1024, 4096-byte sectors give 4096.
  const std::size_t m = bps <= 512 ? 2 * bps : bps;
  std::vector<uint8_t> piece(65536);
  std::vector<uint8_t> straddling(8192);
  const uint64_t per_piece = piece.size() / bps;
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min(per_piece, count - done);
    uint64_t got = 0;
    source.ReadSectors(n, first + done, bps, piece.data(), &got);
    for (uint64_t i = 0; i < got; ++i) {
      const uint8_t* sector = piece.data() + i * bps;
      // A sector starts a record only if it has the FILE tag, the dword at 0x18 is at most m, the
      // dword at 0x1C is exactly m, and the word at 0x30 equals the sector's last two bytes.
      if (std::memcmp(sector, "FILE", 4) != 0 || LoadLe32(sector + 0x18) > m ||
          LoadLe32(sector + 0x1C) != m || LoadLe16(sector + 0x30) != LoadLe16(sector + 0x1FE)) {
        continue;
      }
      const uint8_t* record = sector;
      if ((got - i) * bps < m) {
        uint64_t more = 0;
        source.ReadSectors(straddling.size() / bps, first + done + i, bps, straddling.data(),
                           &more);
        if (more * bps < m) continue;
        record = straddling.data();
      }
      if (LoadLe16(record + 0x16) & 0x0002) {
        ++c.directories;
        continue;
      }
      ++c.offered;
      if (engine.ProcessFileRecord(record, m, first + done + i, 0, 0) != 0) ++c.refused;
    }
    done += n;
  }
  return engine.FinishDeepScan();
}

}  // namespace keldrin::testing
