// The map of a rescue copy: which byte ranges of the source were copied, which failed and how far
// their handling has come. Stored as the plain-text mapfile that GNU ddrescue reads and writes, so
// that a user can look at it with existing map viewers, finish a copy with another tool, or hand
// one of theirs to a scan.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace keldrin {

// The status characters of a block, as the mapfile spells them.
enum class BlockStatus : char {
  kNonTried = '?',
  kNonTrimmed = '*',
  kNonScraped = '/',
  kBad = '-',
  kFinished = '+',
};

// What the copy was doing when the map was saved (the mapfile's status line).
enum class RescuePhase : char {
  kCopying = '?',
  kTrimming = '*',
  kScraping = '/',
  kRetrying = '-',
  kFinished = '+',
};

struct MapBlock {
  uint64_t pos;
  uint64_t size;
  BlockStatus status;
  bool operator==(const MapBlock&) const = default;
};

class RescueMap {
 public:
  RescueMap() = default;
  // A map of size bytes, all non-tried.
  explicit RescueMap(uint64_t size);

  uint64_t Size() const { return size_; }
  BlockStatus StatusAt(uint64_t pos) const;
  // Marks [pos, pos + size) (clipped to the map) and joins equal neighbours.
  void Set(uint64_t pos, uint64_t size, BlockStatus status);
  // The block of equal status that holds pos; size 0 when pos is at or past the end.
  MapBlock BlockAt(uint64_t pos) const;
  // The first block of the given status that starts at or ends after pos; size 0 when none.
  MapBlock NextBlock(uint64_t pos, BlockStatus status) const;
  // The last block of the given status that begins before end; size 0 when none.
  MapBlock PreviousBlock(uint64_t end, BlockStatus status) const;
  std::vector<MapBlock> Blocks() const;
  uint64_t BytesWith(BlockStatus status) const;
  // Runs of bad, non-trimmed or non-scraped bytes (what ddrescue counts as "bad areas").
  uint64_t FailedAreas() const;

  RescuePhase phase = RescuePhase::kCopying;
  uint64_t current_pos = 0;
  int32_t current_pass = 1;

 private:
  uint64_t size_ = 0;
  std::map<uint64_t, BlockStatus> starts_;  // block start -> status; a block runs to the next
};

// The mapfile text; the comment lines name the program, the command and the times.
std::string FormatMapFile(const RescueMap& map, const std::string& command_line,
                          const std::string& start_time, const std::string& current_time);
// Parses a mapfile (hexadecimal, decimal or octal numbers, '#' comments). expected_size is the
// size of what is being copied: blocks past it are dropped and a gap to it is non-tried. Returns
// false, with the reason in *error, for text that is not a mapfile (a missing status line,
// overlapping or out-of-order blocks, unknown status characters).
bool ParseMapFile(const std::string& text, uint64_t expected_size, RescueMap* out,
                  std::string* error);

// Reads and parses the mapfile at path (see ParseMapFile). 0, or the errno of a failed read or
// 87 for text that is not a mapfile, with a sentence naming the path in *error.
int32_t ReadMapFile(const std::string& path, uint64_t expected_size, RescueMap* out,
                    std::string* error);

}  // namespace keldrin
