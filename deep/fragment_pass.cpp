// After the pass: carved pictures whose structure broke off are looked for in pieces. Runs
// over the carved records only, so a medium without broken files costs a listing.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/status.h"
#include "carving/fragment_search.h"
#include "carving/pieces_reader.h"
#include "core/file_category.h"
#include "deep/professional_recovery.h"
#include "fat/fast_fat_recovery.h"

namespace keldrin {
namespace {

// Sector spans [first, end), kept sorted for the lookups of the search.
class Spans {
 public:
  void Add(uint64_t first, uint64_t end) {
    if (end > first) spans_.push_back({first, end});
  }
  void Sort() { std::sort(spans_.begin(), spans_.end()); }
  void Insert(uint64_t first, uint64_t end) {
    if (end <= first) return;
    spans_.insert(std::upper_bound(spans_.begin(), spans_.end(), std::pair{first, end}),
                  {first, end});
  }
  // Whether any span overlaps [first, end), other than the one starting at `except`.
  bool Overlaps(uint64_t first, uint64_t end, uint64_t except = UINT64_MAX) const {
    auto it = std::upper_bound(spans_.begin(), spans_.end(), std::pair{end, uint64_t{0}});
    // Spans are short and few overlap: walk back while they could reach `first`.
    for (int steps = 0; it != spans_.begin() && steps < 64; ++steps) {
      --it;
      if (it->second > first && it->first < end && it->first != except) return true;
    }
    return false;
  }
  bool Covers(uint64_t first, uint64_t end) const {
    auto it = std::upper_bound(spans_.begin(), spans_.end(), std::pair{first, UINT64_MAX});
    if (it == spans_.begin()) return false;
    --it;
    return it->first <= first && it->second >= end;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
};

}  // namespace

void CProfessionalRecovery::SetFragmentSearch(bool on, const fragments::Limits& limits) {
  fragment_search_ = on;
  fragment_limits_ = limits;
  if (auto* fat = dynamic_cast<CFastFatRecovery*>(fast_.get())) fat->SetFragmentSearch(on, limits);
}

int32_t CProfessionalRecovery::ReassembleCarved() {
  reassembled_ = 0;
  if (!fragment_search_) return kStatusOk;
  std::vector<ScanRecord> carved;
  carver_.ListChildren(nullptr, 0, carved);
  const uint64_t bps = bytes_per_sector_;
  Spans claimed;
  std::vector<std::size_t> broken;
  for (std::size_t i = 0; i < carved.size(); ++i) {
    const ScanRecord& r = carved[i];
    const uint64_t location = r.location, size = r.size;
    const RecordExtra* extra = carver_.ExtraOf(r.record_id);
    if (extra && extra->Reassembled()) {
      for (const DataPiece& p : extra->runs)
        claimed.Add(p.sector, p.sector + (p.bytes + bps - 1) / bps);
      continue;
    }
    claimed.Add(location, location + std::max<uint64_t>((size + bps - 1) / bps, 1));
    if (r.content_check_passed == 0 &&
        fragments::FormatForExtension(ExtensionOf(r.Name())) != fragments::Format::kNone) {
      broken.push_back(i);
    }
  }
  claimed.Sort();

  // Free space by the file system, when it knows: continuations lie only there.
  // Listed only when some file is searched for: most media have none.
  Spans free_space;
  bool free_space_known = false;
  const auto know_free_space = [&] {
    if (free_space_known || !bitmap_mode_ || !fast_) return;
    free_space_known = true;
    uint64_t at = 0, length = 0;
    for (int guard = 0; guard < 1 << 24; ++guard) {
      length = 0;
      fast_->NextUnallocatedRun(&at, &length);
      if (length == 0) break;
      free_space.Add(partition_start_ + at, partition_start_ + at + length);
      at += length;
    }
    free_space.Sort();
  };
  uint64_t unit = std::max<uint64_t>(4096, bps);
  if (auto* fat = dynamic_cast<CFastFatRecovery*>(fast_.get()); fat && fat->IsOpen()) {
    unit = std::max<uint64_t>(fat->Geometry().cluster_bytes, bps);
  }

  bool cancelled = false;
  const fragments::MediumReader read = SectorMediumReader(source_, bytes_per_sector_);
  const auto progress_stop = [&] {
    if (scan_progress_ &&
        scan_progress_(user_data_, 109, scale_, 0, done_, total_, found_, 0) != 0) {
      cancelled = true;
    }
    return cancelled;
  };
  // One file from its first sector: its pieces, or nothing when it is whole or none were found.
  const auto search = [&](std::string_view name, uint64_t first_sector, uint64_t file_unit,
                          std::optional<uint64_t> known_size) -> std::optional<fragments::Result> {
    know_free_space();
    fragments::Request request;
    request.format = fragments::FormatForExtension(ExtensionOf(name));
    request.start = first_sector * bps;
    request.medium_bytes = source_.TotalSectors() * bps;
    request.unit_bytes = file_unit;
    request.known_size = known_size;
    request.unit_free = [&](uint64_t offset) {
      const uint64_t first = offset / bps, end = (offset + file_unit + bps - 1) / bps;
      if (bitmap_mode_ && !free_space.Covers(first, end)) return false;
      return !claimed.Overlaps(first, end, first_sector);
    };
    request.cancelled = progress_stop;
    fragments::Result result = fragments::Reassemble(request, read, fragment_limits_);
    if (result.outcome != fragments::Outcome::kReassembled) return std::nullopt;
    return result;
  };
  const auto claim = [&](const std::vector<DataPiece>& runs) {
    for (const DataPiece& p : runs) claimed.Insert(p.sector, p.sector + (p.bytes + bps - 1) / bps);
  };

  // Carved files first: what they are made of, by their first sector.
  std::unordered_map<uint64_t, std::pair<uint64_t, std::vector<DataPiece>>> carved_pieces;
  for (std::size_t n = 0; n < broken.size() && !progress_stop(); ++n) {
    const ScanRecord& r = carved[broken[n]];
    const uint64_t location = r.location;
    std::optional<fragments::Result> result = search(r.Name(), location, unit, std::nullopt);
    if (!result) continue;
    std::vector<DataPiece> runs = PiecesAsRuns(result->pieces, bytes_per_sector_);
    if (carver_.MarkReassembled(r.record_id, result->size, runs) != kStatusOk) continue;
    claim(runs);
    carved_pieces[location] = {result->size, runs};
    ++reassembled_;
  }

  // Deleted files of rebuilt FAT folders know their first cluster and size; their data were
  // taken to follow on from there. The carved copy of the same file, when it was put together,
  // gives its pieces; otherwise the search starts from the entry.
  std::vector<ScanRecord> rebuilt;
  fat_.SearchByType("*.png|*.jpg|*.jpeg|*.jpe|*.jfif", rebuilt);
  for (const ScanRecord& r : rebuilt) {
    if (cancelled || progress_stop()) break;
    const uint64_t size = r.size, file_unit = r.unit_bytes;
    if (r.IsFolder() || file_unit == 0 || size <= file_unit) continue;
    const std::optional<uint64_t> first = FirstDataSector(r);
    if (!first) continue;
    RecordExtra extra;
    if (fat_.GetRecordExtra(r, &extra) == kStatusOk && extra.Reassembled()) continue;
    std::vector<DataPiece> runs;
    if (auto it = carved_pieces.find(*first); it != carved_pieces.end()) {
      if (it->second.first != size) continue;
      runs = it->second.second;
    } else {
      if (fragments::EndsAsExpected(fragments::FormatForExtension(ExtensionOf(r.Name())), read,
                                    *first * bps, size)) {
        continue;
      }
      std::optional<fragments::Result> result = search(r.Name(), *first, file_unit, size);
      if (!result) continue;
      runs = PiecesAsRuns(result->pieces, bytes_per_sector_);
      claim(runs);
    }
    if (fat_.SetRecordPieces(r.record_id, std::move(runs)) == kStatusOk) ++reassembled_;
  }
  return cancelled ? CancelCode : kStatusOk;
}

}  // namespace keldrin
