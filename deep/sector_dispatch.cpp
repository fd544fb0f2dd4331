/*
 * Walks one piece sector by sector and gives each sector to the first structure test that accepts
 * it, with the carver as the last resort. The carver can report a run of sectors that a recorded
 * file covers. Normally the loop jumps over that run. With searching inside carved files on, the
 * run's end is only remembered in carved_end_, so later sectors still get the structure tests but
 * not the carver. The result reports how far the last jump reached past the piece, or how many
 * sectors were left unexamined when the carver was cancelled.
 */
#include "deep/sector_dispatch.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/status.h"
#include "exfat/exfat_format.h"
#include "fat/dir_entry.h"
#include "ntfs/ntfs_record.h"

namespace keldrin {
namespace {}  // namespace

// The buffer holds at least kReadAheadBytes, which is what ReadAhead is asked for, and at least
// one record: 4096-byte sectors give record_bytes_ 4096 and a buffer of 8192 bytes.
SectorDispatcher::SectorDispatcher(uint32_t sector_size)
    : sector_size_(sector_size),
      record_bytes_(FileRecordBytesFor(sector_size)),
      read_ahead_(std::max<std::size_t>(kReadAheadBytes, FileRecordBytesFor(sector_size))) {}

bool SectorDispatcher::LooksLikeFileRecord(const uint8_t* data, std::size_t available) const {
  const std::span<const uint8_t> record(data, available);
  // The record must fill exactly the size demanded for this sector size and use no more of it;
  // 512-byte sectors demand 1024-byte records, which is why at least 512 bytes are needed before
  // looking.
  if (available < 512 || !ntfs::HasFileSignature(record)) return false;
  return ntfs::RecordBytesInUse(record) <= record_bytes_ &&
         ntfs::RecordAllocatedBytes(record) == record_bytes_ &&
         ntfs::FirstSectorCarriesSequence(record);
}

DispatchResult SectorDispatcher::Dispatch(DispatchTarget& target, const uint8_t* piece,
                                          std::size_t bytes, uint64_t first_sector) {
  DispatchResult result;
  // Trailing bytes that make up less than a whole sector are never examined.
  const uint64_t count = bytes / sector_size_;
  uint64_t i = 0;
  while (i < count) {
    const uint8_t* data = piece + i * sector_size_;
    // Bytes from this sector to the end of the piece, so the record test and the straddle check
    // below see whether the record fits.
    const std::size_t left = bytes - i * sector_size_;
    const uint64_t sector = first_sector + i;
    std::span<const uint8_t> one(data, sector_size_);
    uint64_t consumed = 1;
    if (LooksLikeFileRecord(data, left)) {
      const uint8_t* record = data;
      bool whole = true;
      if (left < record_bytes_) {
        // The record runs past the piece: take a fresh copy from the medium.
        whole = target.ReadAhead(sector, kReadAheadBytes, read_ahead_.data());
        record = read_ahead_.data();
      }
      // When ReadAhead fails, the record is dropped. Folder records are never handed on, in either
      // case.
      if (whole && (ntfs::RecordFlags({record, record_bytes_}) & ntfs::kRecordDirectory) == 0) {
        target.FileRecord(record, record_bytes_, sector);
      }
    } else if (exfat_ && exfat::LooksLikeDirectorySector(one)) {
      target.ExfatDirectorySector(data, sector);
    } else if (IsFolderStartSector(one)) {
      target.FolderStart(data, sector);
    } else if (IsDirectorySector(one)) {
      target.DirectorySector(data, sector);
    } else if (!inside_carved_ || sector >= carved_end_) {
      uint64_t advance = 1;
      int32_t status = target.Carve(data, sector, &advance);
      if (status == CancelCode) {
        result.status = CancelCode;
        // Counts the current sector as unexamined: with 8 sectors and the cancel at i = 3,
        // overshoot is -5.
        result.overshoot = -static_cast<int64_t>(count - i);
        return result;
      }
      // Any other status, such as 87, leaves consumed at 1.
      if (status == kStatusOk) {
        // An advance of 0 still moves one sector, so the loop always makes progress.
        consumed = std::max<uint64_t>(advance, 1);
        if (inside_carved_) {
          carved_end_ = sector + consumed;
          consumed = 1;
        }
      }
    }
    // A jump past the piece ends it early: with count 8, i 6 and consumed 5, overshoot is 3.
    if (consumed > count - i) {
      result.overshoot = static_cast<int64_t>(consumed - (count - i));
      return result;
    }
    i += consumed;
  }
  return result;
}

}  // namespace keldrin
