/*
 * Keeps the rescue map as an ordered map from block start to status, where each block runs to the
 * next start or to the map's size, and converts it to and from mapfile text. Besides the
 * constructor, only Set changes the blocks. It keeps a start at 0 whenever the size is non-zero
 * and merges equal neighbours, and BlockAt and PreviousBlock rely on both. ParseMapFile reads the
 * status line first, then replays each block line through Set on a map of the expected size, so
 * clipping and gap filling come from Set and the constructor. ReadMapFile loads the whole file
 * before parsing it.
 */
#include "storage/rescue_map.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "base/status.h"
#include "platform/platform.h"

namespace keldrin {
namespace {

// The five block characters. IsPhase also lets the status line use 'F' and 'G'.
bool IsBlockStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }
bool IsPhase(char c) { return IsBlockStatus(c) || c == 'F' || c == 'G'; }

// C++ integer syntax as the mapfile allows it: 0x hex, leading 0 octal, else decimal.
bool ParseNumber(const std::string& word, uint64_t* value) {
  if (word.empty()) return false;
  int base = 10;
  std::size_t skip = 0;
  // Hex needs at least one digit after "0x": "0x" alone falls to the octal branch and fails on the
  // 'x', and a lone "0" stays decimal.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    skip = 2;
  } else if (word.size() > 1 && word[0] == '0') {
    base = 8;
    skip = 1;
  }
  const char* first = word.data() + skip;
  const char* last = word.data() + word.size();
  auto [end, error] = std::from_chars(first, last, *value, base);
  // Rejects trailing characters and values past 64 bits. from_chars stops at the first non-digit,
  // so "12k" leaves end before last, and it reports out-of-range on overflow.
  return error == std::errc() && end == last;
}

// The words of a line before its comment.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    // '#' starts a comment only at the start of a word; inside a word such as "a#b" it stays part
    // of the word.
    if (c == '#' && word.empty()) break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Upper-case hex with at least eight digits: 4096 prints as 0x00001000, and larger values grow
// past eight digits.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

// The readable comment line for the phase. Copying pass 2 is labelled backwards and any other pass
// forwards.
std::string PhaseText(const RescueMap& map) {
  switch (map.phase) {
    case RescuePhase::kCopying:
      return "Copying non-tried blocks... Pass " + std::to_string(map.current_pass) +
             (map.current_pass == 2 ? " (backwards)" : " (forwards)");
    case RescuePhase::kTrimming:
      return "Trimming failed blocks...";
    case RescuePhase::kScraping:
      return "Scraping failed blocks...";
    case RescuePhase::kRetrying:
      return "Retrying bad sectors... Retry " + std::to_string(map.current_pass);
    case RescuePhase::kFinished:
      return "Finished";
  }
  return {};
}

}  // namespace

RescueMap::RescueMap(uint64_t size) : size_(size) {
  // A zero-size map has no blocks at all. Every other map keeps a start at key 0, which lets
  // BlockAt and PreviousBlock step back from a bound without leaving the map.
  if (size_ > 0) starts_[0] = BlockStatus::kNonTried;
}

BlockStatus RescueMap::StatusAt(uint64_t pos) const {
  // upper_bound finds the first start after pos, and the block before it holds pos. Past the end,
  // or on a map with no starts, the answer is non-tried.
  auto it = starts_.upper_bound(pos);
  if (it == starts_.begin() || pos >= size_) return BlockStatus::kNonTried;
  return std::prev(it)->second;
}

MapBlock RescueMap::BlockAt(uint64_t pos) const {
  if (pos >= size_) return {size_, 0, BlockStatus::kNonTried};
  auto it = std::prev(starts_.upper_bound(pos));
  auto next = std::next(it);
  // The last block ends at the map size, since no key follows it.
  uint64_t end = next == starts_.end() ? size_ : next->first;
  return {it->first, end - it->first, it->second};
}

void RescueMap::Set(uint64_t pos, uint64_t size, BlockStatus status) {
  if (pos >= size_ || size == 0) return;
  // Computed without forming pos + size where that could wrap. With size_ 100, pos 90 and size 50,
  // end is 90 + 10 = 100.
  uint64_t end = std::min(size_, pos + std::min(size, size_ - pos));
  BlockStatus after = StatusAt(end);  // what follows the range keeps its status
  // Removes every start inside [pos, end). A start at end survives and is rewritten below with the
  // saved status.
  starts_.erase(starts_.lower_bound(pos), starts_.lower_bound(end));
  // Example: on 100 non-tried bytes, Set(10, 5, finished) leaves starts 0 '?', 10 '+', 15 '?'. A
  // following Set(15, 85, finished) first writes 15 '+', then merges it into 10, leaving 0 '?', 10
  // '+'.
  starts_[pos] = status;
  if (end < size_) starts_[end] = after;
  // Join with the neighbours of equal status.
  if (end < size_ && after == status) starts_.erase(end);
  auto it = starts_.find(pos);
  // Dropping the start at pos lets the previous block absorb the range. Key 0 is never dropped
  // because it has no predecessor.
  if (it != starts_.begin() && std::prev(it)->second == status) starts_.erase(it);
}

MapBlock RescueMap::NextBlock(uint64_t pos, BlockStatus status) const {
  if (pos >= size_) return {size_, 0, status};
  MapBlock b = BlockAt(pos);
  // A block of the wanted status that contains pos is returned whole, so its pos may lie below the
  // argument.
  if (b.status == status) return b;
  // Because equal neighbours are merged, the first later start with the status begins a whole
  // block.
  for (auto it = starts_.upper_bound(pos); it != starts_.end(); ++it) {
    if (it->second == status) return BlockAt(it->first);
  }
  return {size_, 0, status};
}

MapBlock RescueMap::PreviousBlock(uint64_t end, BlockStatus status) const {
  if (end == 0 || size_ == 0) return {0, 0, status};
  end = std::min(end, size_);
  // end is exclusive. lower_bound(end) is the first start at or after end, so the block before it
  // holds byte end - 1; key 0 makes that step back valid.
  auto it = std::prev(starts_.lower_bound(end));
  // Walks back one start at a time and stops after checking key 0.
  for (;; --it) {
    if (it->second == status) return BlockAt(it->first);
    if (it == starts_.begin()) break;
  }
  return {0, 0, status};
}

std::vector<MapBlock> RescueMap::Blocks() const {
  std::vector<MapBlock> blocks;
  // One block per start, in ascending order, with sizes that add up to the map size.
  blocks.reserve(starts_.size());
  for (auto it = starts_.begin(); it != starts_.end(); ++it) {
    auto next = std::next(it);
    uint64_t end = next == starts_.end() ? size_ : next->first;
    blocks.push_back({it->first, end - it->first, it->second});
  }
  return blocks;
}

uint64_t RescueMap::BytesWith(BlockStatus status) const {
  uint64_t total = 0;
  for (const auto& b : Blocks()) {
    if (b.status == status) total += b.size;
  }
  return total;
}

uint64_t RescueMap::FailedAreas() const {
  uint64_t areas = 0;
  bool in_area = false;
  for (const auto& b : Blocks()) {
    bool failed = b.status == BlockStatus::kBad || b.status == BlockStatus::kNonTrimmed ||
                  b.status == BlockStatus::kNonScraped;
    // Counts runs of adjacent failed blocks, whatever mix of failed statuses they hold. For
    // example, blocks '-', '*', '+', '/' give two areas.
    if (failed && !in_area) ++areas;
    in_area = failed;
  }
  return areas;
}

std::string FormatMapFile(const RescueMap& map, const std::string& command_line,
                          const std::string& start_time, const std::string& current_time) {
  std::string text = "# Mapfile. Created by Norvenda Keldrin\n";
  text += "# Command line: " + command_line + "\n";
  text += "# Start time:   " + start_time + "\n";
  text += "# Current time: " + current_time + "\n";
  text += "# " + PhaseText(map) + "\n";
  text += "# current_pos  current_status  current_pass\n";
  // The phase and block enums hold the mapfile characters themselves, so a cast yields the letter
  // to write. Block lines follow in the 'position size status' layout that ParseMapFile reads
  // back.
  text += Hex(map.current_pos) + "     " + static_cast<char>(map.phase) + "               " +
          std::to_string(map.current_pass) + "\n";
  text += "#      pos        size  status\n";
  for (const auto& b : map.Blocks()) {
    text += Hex(b.pos) + "  " + Hex(b.size) + "  " + static_cast<char>(b.status) + "\n";
  }
  return text;
}

bool ParseMapFile(const std::string& text, uint64_t expected_size, RescueMap* out,
                  std::string* error) {
  // The line number counts every line, blank and comment lines included. error may be null.
  auto fail = [&](const std::string& why, int line) {
    if (error) *error = "line " + std::to_string(line) + ": " + why;
    return false;
  };
  // Starting from an all-non-tried map of the expected size leaves gaps before the first block or
  // after the last non-tried. Set drops blocks that start past the size.
  RescueMap map(expected_size);
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  bool have_status = false;
  uint64_t next_pos = 0;
  bool first_block = true;
  while (std::getline(lines, line)) {
    ++number;
    std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    // The first line with words must be the status line. Its pass is optional, defaults to 1 and
    // must lie in 1 to 1000000.
    if (!have_status) {
      uint64_t pos = 0, pass = 1;
      if (w.size() < 2 || !ParseNumber(w[0], &pos) || w[1].size() != 1 || !IsPhase(w[1][0])) {
        return fail("expected the status line 'position status pass'", number);
      }
      if (w.size() >= 3) {
        auto [end, e] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), pass);
        if (e != std::errc() || end != w[2].data() + w[2].size() || pass == 0 || pass > 1000000) {
          return fail("the pass of the status line is not a positive number", number);
        }
      }
      char c = w[1][0];
      // 'F' and 'G' are accepted but read as copying; the other characters map directly to a
      // phase.
      map.phase = (c == 'F' || c == 'G') ? RescuePhase::kCopying : static_cast<RescuePhase>(c);
      map.current_pos = pos;
      map.current_pass = static_cast<int32_t>(pass);
      have_status = true;
      continue;
    }
    uint64_t pos = 0, size = 0;
    if (w.size() != 3 || !ParseNumber(w[0], &pos) || !ParseNumber(w[1], &size) ||
        w[2].size() != 1 || !IsBlockStatus(w[2][0])) {
      return fail("expected a block 'position size status'", number);
    }
    // Only the first block may start anywhere. Each later one must start where the previous ended,
    // which rejects overlaps, gaps and reordering.
    if (!first_block && pos != next_pos) {
      return fail("blocks are not contiguous", number);
    }
    // Checked before next_pos is formed, so pos + size cannot wrap.
    if (pos > UINT64_MAX - size) return fail("the block runs past the largest position", number);
    first_block = false;
    next_pos = pos + size;
    map.Set(pos, size, static_cast<BlockStatus>(w[2][0]));
  }
  // Text with no lines, or with only comments and blanks, fails here with the count of lines read.
  if (!have_status) return fail("no status line", number);
  // A position past the copied size is pulled back to the size. out is written only on success.
  if (map.current_pos > expected_size) map.current_pos = expected_size;
  *out = std::move(map);
  return true;
}

int32_t ReadMapFile(const std::string& path, uint64_t expected_size, RescueMap* out,
                    std::string* error) {
  platform::UniqueFd fd;
  if (int32_t s = platform::OpenReadOnly(path, fd); s != 0) {
    *error = "cannot read the map " + path + ": " + platform::ErrorText(s);
    return s;
  }
  std::string text;
  // Reads 64 KiB pieces at increasing offsets until one comes back short, so the whole file is in
  // memory before parsing.
  std::vector<char> piece(65536);
  for (uint64_t offset = 0;;) {
    std::size_t got = 0;
    if (int32_t s = platform::ReadAt(fd.get(), piece.data(), piece.size(), offset, &got); s != 0) {
      *error = "cannot read the map " + path + ": " + platform::ErrorText(s);
      return s;
    }
    text.append(piece.data(), got);
    offset += got;
    if (got < piece.size()) break;
  }
  std::string why;
  if (!ParseMapFile(text, expected_size, out, &why)) {
    *error = path + " is not a map (" + why + ")";
    // A parse failure is reported as a bad argument, apart from the errno of a failed open or
    // read.
    return kStatusBadArgument;
  }
  return kStatusOk;
}

}  // namespace keldrin
