// Reading a file that lies in pieces on the medium: the recovery and preview of a reassembled
// record, and the medium reads of the fragment search.
#pragma once

#include <cstdint>
#include <vector>

#include "carving/fragment_search.h"
#include "core/extraction.h"
#include "core/record_extra.h"
#include "storage/sector_source.h"

namespace keldrin {

// Gives a record's data piece by piece, at most `unit_bytes` per call and never two pieces in
// one call; the last piece ends inside its final sector.
class PiecesReader : public RecordUnitReader {
 public:
  PiecesReader(SectorSource& source, uint32_t sector_bytes, std::vector<DataPiece> pieces,
               uint64_t unit_bytes);
  int32_t ReadNextUnit(uint8_t* buffer, uint64_t* got) override;

 private:
  SectorSource& source_;
  uint32_t sector_bytes_;
  std::vector<DataPiece> pieces_;
  uint64_t unit_bytes_;
  std::size_t index_ = 0;
  uint64_t done_in_piece_ = 0;  // bytes of the current piece already given
};

// Byte reads over a sector source, for the fragment search (offsets from the source's start).
fragments::MediumReader SectorMediumReader(SectorSource& source, uint32_t sector_bytes);

// The search's pieces (byte offsets) as a record's runs (sectors of sector_bytes).
std::vector<DataPiece> PiecesAsRuns(const std::vector<fragments::Piece>& pieces,
                                    uint32_t sector_bytes);

}  // namespace keldrin
