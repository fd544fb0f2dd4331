// Putting a split file back together. A file whose structure checks itself (chunk CRCs, an
// entropy-coded scan that must decode to its last block) is walked from its first byte; where
// the walk breaks, the break lies on an allocation-unit boundary shortly before, and the file
// goes on in some later unit that no other file holds. Each pair of (break, later unit) is
// tried by resuming the walk there; the pair whose walk passes the failing point (and, for
// inexact checks, reaches the file's end) becomes the next piece. Bounded by a read and time
// budget per file, and cancellable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace keldrin::fragments {

// A run of the file's bytes on the medium.
struct Piece {
  uint64_t offset = 0;  // bytes from the start of what the reader reads
  uint64_t bytes = 0;
  bool operator==(const Piece&) const = default;
};

// Reads up to n bytes at a byte offset; answers how many arrived (fewer at the medium's end or
// on a read error).
using MediumReader = std::function<std::size_t(uint64_t offset, std::size_t n, uint8_t* out)>;

enum class Format : uint8_t { kNone, kPng, kJpeg };
// The format whose check exists for a file extension ("png", "jpg", any case); kNone otherwise.
Format FormatForExtension(std::string_view extension);

// Per-file budget of the search.
struct Limits {
  uint64_t read_bytes = uint64_t{128} << 20;  // medium bytes read for one file
  uint64_t milliseconds = 4000;               // wall time for one file
  uint64_t gap_bytes = uint64_t{16} << 20;    // furthest a continuation is looked for
  uint32_t max_pieces = 4;
};

struct Request {
  Format format = Format::kNone;
  uint64_t start = 0;          // the file's first byte
  uint64_t medium_bytes = 0;   // nothing at or past this is read
  uint64_t unit_bytes = 4096;  // allocation unit; pieces begin on its grid, counted from start
  std::optional<uint64_t> known_size;  // a directory entry's size, when there is one
  // Whether the unit at a byte offset may hold a continuation (free, claimed by nobody else).
  // Null: every unit may.
  std::function<bool(uint64_t offset)> unit_free;
  // Asked between tries; true stops the search.
  std::function<bool()> cancelled;
};

enum class Outcome : uint8_t {
  kWhole,        // the file checks out as one run from its start
  kReassembled,  // put together from two or more pieces
  kNotFound,     // broken, and no continuation within the budget
  kUnsupported,  // no check for this format, or a variant of it the check does not follow
  kCancelled,
};

struct Result {
  Outcome outcome = Outcome::kNotFound;
  std::vector<Piece> pieces;  // kWhole and kReassembled: the file's runs in order
  uint64_t size = 0;          // their total
  uint64_t sound_bytes = 0;   // kNotFound: how far from the start the file checked out
  uint64_t bytes_read = 0;
  uint64_t tries = 0;  // continuations tried
};

Result Reassemble(const Request& request, const MediumReader& read, const Limits& limits = {});

// Whether a file of known size read as one run from start ends the way its format ends (a PNG's
// end chunk, a JPEG's end-of-image marker). One read instead of the whole file: a guess that
// ends right is taken as whole, and only the others are searched.
bool EndsAsExpected(Format format, const MediumReader& read, uint64_t start, uint64_t size);

// Whether the bytes of a whole file in memory pass the format's check (tests and tools).
Outcome CheckBytes(Format format, const uint8_t* data, std::size_t length);

}  // namespace keldrin::fragments
