// Offers every sector of one piece of the medium, in order, to the tests of the deep scan: an NTFS
// file record first, then exFAT entry sets (on exFAT volumes only), then the start of a FAT
// folder, then FAT directory data, and otherwise the carver. The first test that takes a sector
// wins it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keldrin {

// What the dispatch hands its findings to. The deep-scan driver forwards to its engines; tests
// record the calls.
class DispatchTarget {
 public:
  virtual ~DispatchTarget() = default;
  // A non-folder file record of length bytes found at sector.
  virtual void FileRecord(const uint8_t* record, std::size_t length, uint64_t sector) = 0;
  // A sector that starts a FAT folder ("." and ".." entries).
  virtual void FolderStart(const uint8_t* data, uint64_t sector) = 0;
  // A sector of FAT directory entries.
  virtual void DirectorySector(const uint8_t* data, uint64_t sector) = 0;
  // A sector that holds exFAT directory entry sets.
  virtual void ExfatDirectorySector(const uint8_t*, uint64_t) {}
  // The carver at sector; *advance (1 on entry) becomes the sectors a recorded file covers.
  // 0 recorded, 87 nothing here, CancelCode stop.
  virtual int32_t Carve(const uint8_t* data, uint64_t sector, uint64_t* advance) = 0;
  // Reads bytes from sector on into out for a file record that runs past the piece; false when
  // they did not all arrive.
  virtual bool ReadAhead(uint64_t sector, std::size_t bytes, uint8_t* out) = 0;
};

struct DispatchResult {
  // Sectors past the end of the piece that were consumed (positive), or minus the sectors not
  // examined when the piece ended early.
  int64_t overshoot = 0;
  int32_t status = 0;  // 0, or CancelCode when the carver was stopped
};

// The file-record size the record test demands for a sector size.
constexpr uint32_t FileRecordBytesFor(uint32_t sector_size) {
  return sector_size <= 512 ? 2 * sector_size : sector_size;
}

class SectorDispatcher {
 public:
  // Bytes re-read for a file record that straddles the end of a piece.
  static constexpr std::size_t kReadAheadBytes = 8192;

  // sector_size must be a power of two of at least 512.
  explicit SectorDispatcher(uint32_t sector_size);

  // Dispatches the bytes of one piece whose first sector is first_sector.
  DispatchResult Dispatch(DispatchTarget& target, const uint8_t* piece, std::size_t bytes,
                          uint64_t first_sector);

  // Tests sectors for exFAT entry sets too. Off unless the target is an exFAT volume, so that
  // other volumes see exactly the tests they always did.
  void SetExfat(bool on) { exfat_ = on; }

  // Keeps offering the sectors of a carved file to the structure tests (not to the carver)
  // instead of stepping over them. A carved file's end is only an estimate: a fragmented file
  // measured as one run covers whatever lay between its pieces, folders included, and on a
  // reformatted volume those folders are the only record of their files' names. Costs reading
  // those sectors, so it is on only where such folders can exist.
  void SetSearchInsideCarved(bool on) { inside_carved_ = on; }

  // The record test alone, on the bytes from the sector on (at least 512 of them).
  bool LooksLikeFileRecord(const uint8_t* data, std::size_t available) const;

 private:
  uint32_t sector_size_;
  uint32_t record_bytes_;
  bool exfat_ = false;
  bool inside_carved_ = false;
  uint64_t carved_end_ = 0;  // first sector past the last carved file (SetSearchInsideCarved)
  std::vector<uint8_t> read_ahead_;
};

}  // namespace keldrin
