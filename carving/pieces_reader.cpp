/*
 * Streams a reassembled record from its sector runs for extraction or preview, and gives the
 * fragment search byte reads over a sector source. PiecesReader keeps its place as a piece index
 * plus the bytes already given from that piece, so each call continues where the previous one
 * stopped.
 */
#include "carving/pieces_reader.h"

#include <algorithm>
#include <cstring>

#include "base/status.h"

namespace keldrin {

// Sector size is held at one or more and the unit is cut to whole sectors, at least one: with
// 512-byte sectors, 10000 becomes 19 × 512 = 9728 and 100 becomes 512.
PiecesReader::PiecesReader(SectorSource& source, uint32_t sector_bytes,
                           std::vector<DataPiece> pieces, uint64_t unit_bytes)
    : source_(source),
      sector_bytes_(std::max<uint32_t>(sector_bytes, 1)),
      pieces_(std::move(pieces)),
      unit_bytes_(std::max<uint64_t>(unit_bytes / std::max<uint32_t>(sector_bytes, 1), 1) *
                  std::max<uint32_t>(sector_bytes, 1)) {}

int32_t PiecesReader::ReadNextUnit(uint8_t* buffer, uint64_t* got) {
  *got = 0;
  while (index_ < pieces_.size() && done_in_piece_ >= pieces_[index_].bytes) {
    ++index_;
    done_in_piece_ = 0;
  }
  // The end of the pieces is reported as a read failure.
  if (index_ >= pieces_.size()) return kStatusReadFailed;
  const DataPiece& piece = pieces_[index_];
  // Pieces other than the last are whole sectors, so every read starts on a sector.
  const uint64_t want = std::min(unit_bytes_, piece.bytes - done_in_piece_);
  const uint64_t sectors = (want + sector_bytes_ - 1) / sector_bytes_;
  const uint64_t first = piece.sector + done_in_piece_ / sector_bytes_;
  uint64_t arrived = 0;
  int32_t status = kStatusOk;
  if (want % sector_bytes_ == 0) {
    status = source_.ReadSectors(sectors, first, sector_bytes_, buffer, &arrived);
  } else {
    // The piece's last sector is partly beyond the file: read it aside so that the buffer,
    // sized for whole units, is never overrun.
    std::vector<uint8_t> tail(sectors * sector_bytes_);
    status = source_.ReadSectors(sectors, first, sector_bytes_, tail.data(), &arrived);
    std::memcpy(buffer, tail.data(),
                static_cast<std::size_t>(std::min(want, arrived * sector_bytes_)));
  }
  if (status != kStatusOk) return status;
  // A short read counts only the whole sectors that came, capped at the wanted bytes.
  const uint64_t bytes = std::min(want, arrived * sector_bytes_);
  done_in_piece_ += bytes;
  *got = bytes;
  return kStatusOk;
}

fragments::MediumReader SectorMediumReader(SectorSource& source, uint32_t sector_bytes) {
  const uint32_t unit = std::max<uint32_t>(sector_bytes, 1);
  // Reads every sector the range touches: with 512-byte sectors, offset 1000 and n 100 read
  // sectors 1 and 2 and copy from 488 bytes in. The source must outlive the lambda.
  return [&source, unit](uint64_t offset, std::size_t n, uint8_t* out) -> std::size_t {
    const uint64_t first = offset / unit;
    const uint64_t last = (offset + n + unit - 1) / unit;
    std::vector<uint8_t> data((last - first) * unit);
    uint64_t arrived = 0;
    if (source.ReadSectors(last - first, first, unit, data.data(), &arrived) != kStatusOk) {
      return 0;
    }
    const uint64_t skip = offset - first * unit;
    const uint64_t have = arrived * unit > skip ? arrived * unit - skip : 0;
    const std::size_t copied = static_cast<std::size_t>(std::min<uint64_t>(n, have));
    std::memcpy(out, data.data() + skip, copied);
    return copied;
  };
}

std::vector<DataPiece> PiecesAsRuns(const std::vector<fragments::Piece>& pieces,
                                    uint32_t sector_bytes) {
  std::vector<DataPiece> runs;
  for (const fragments::Piece& p : pieces) {
    // An offset inside a sector starts the run at that sector's first byte.
    runs.push_back({p.offset / std::max<uint32_t>(sector_bytes, 1), p.bytes});
  }
  return runs;
}

}  // namespace keldrin
