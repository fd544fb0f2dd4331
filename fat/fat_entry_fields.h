// Reading the fields of one 32-byte FAT directory entry as the FAT engines show them: the first
// cluster, the assembled short name, the characters a long-name entry carries, the cursor that
// joins long names to their short entries, and the guess of a deleted FAT32 entry's lost high
// cluster half. Pure functions of the bytes, except the guess, which reads candidate clusters
// through the caller's callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "fat/dir_entry.h"

namespace keldrin {

inline constexpr uint8_t kDeletedMark = 0xE5;
inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;
// A long name spans at most 20 entries (255 characters); more parts than this is not a name.
inline constexpr int kMaxLongNameParts = 19;

// Directory entry, little-endian.
//  off size field
//   0   8   name base (first byte 0xE5: deleted, 0: end of directory)
//   8   3   extension
//   0   1   long-name entries: part number, 0x40 on the part that ends the name (stored first)
//  11   1   attribute
//  13   1   long-name entries: checksum of the short name
//  20   2   first cluster, high half (FAT32)
//  26   2   first cluster, low half
//  28   4   size
inline constexpr std::size_t kEntryAttribute = 11;
inline constexpr std::size_t kEntryLongNameChecksum = 13;
// Each reads the entry at the start of e; a field beyond e's end reads as 0.
inline uint8_t EntryAttribute(std::span<const uint8_t> e) {
  return Fits(e, kEntryAttribute, 1) ? e[kEntryAttribute] : 0;
}
inline uint16_t EntryHighCluster(std::span<const uint8_t> e) { return LoadLe<uint16_t>(e, 20); }
inline uint16_t EntryLowCluster(std::span<const uint8_t> e) { return LoadLe<uint16_t>(e, 26); }
inline uint32_t EntryCluster(std::span<const uint8_t> e) {
  return (static_cast<uint32_t>(EntryHighCluster(e)) << 16) | EntryLowCluster(e);
}
inline uint32_t EntrySize(std::span<const uint8_t> e) { return LoadLe<uint32_t>(e, 28); }

// The first two entries are named "." and ".." (the loose form the tree walkers use to tell a
// folder's first cluster; the strict folder-start test lives in fat/dir_entry.h).
bool BeginsWithDotPair(std::span<const uint8_t> sector);

// "base.ext" with trailing blanks removed, A-Z lowercased, a deleted mark shown as "!". The
// extension is kept for folders as well: a folder named "DATA.OLD" is not "data".
std::string ShortEntryName(std::span<const uint8_t> entry);

// Puts the 13 UTF-16 characters of a long-name entry in front of name (parts come last first).
// (Nothing when entry is shorter than an entry.)
void PrependLongNameChars(std::span<const uint8_t> entry, std::u16string& name);
// The collected long name up to its terminating NUL, as UTF-8 that fits a record's name field.
std::string LongNameToUtf8(const std::u16string& name);

// One short entry with the name that belongs to it.
struct FatDirItem {
  std::span<const uint8_t> entry;  // the 32-byte short entry, inside the cursor's current buffer
  std::size_t offset;              // of the entry in that buffer
  std::string name;  // the long name when it belongs to the entry, else the short name
  uint8_t attribute;
  bool deleted;
  bool folder;
  bool dot;          // the "." entry of a folder
  bool dotdot;       // its ".." entry
  uint32_t cluster;  // both halves as stored
  uint32_t size;
  DirEntryTimes times;
};

// Walks directory entries buffer by buffer and joins long-name parts to the short entry after
// them. A live long name is used only when it is whole (its first part flagged as the end of the
// name) and its checksum matches the short name, so a fragment whose start lay in a lost cluster
// or a stale name left before another entry never shows; a deleted entry has lost what would
// prove it, so its long name is taken as it is. Entries that fail the validity test drop the
// parts collected before them. Long-name parts carry over from one buffer to the next.
class FatDirCursor {
 public:
  // Starts on the next buffer of the same directory.
  void Feed(std::span<const uint8_t> bytes) {
    bytes_ = bytes;
    off_ = 0;
    name_start_ = SIZE_MAX;
  }
  // The next short entry; nothing at the end mark, at the buffer's end, or after more long-name
  // parts than any name has.
  std::optional<FatDirItem> Next();
  bool AtEndMark() const { return end_mark_; }
  bool Overlong() const { return overlong_; }
  // Where in the current buffer the long-name parts pending at its end began (SIZE_MAX when
  // none, or when they began in an earlier buffer).
  std::size_t PendingLongNameStart() const { return parts_ > 0 ? name_start_ : SIZE_MAX; }
  void ForgetLongName();

 private:
  std::span<const uint8_t> bytes_;
  std::size_t off_ = 0;
  std::u16string long_name_;
  int parts_ = 0;
  std::size_t name_start_ = SIZE_MAX;
  uint8_t first_part_order_ = 0;
  uint8_t first_part_checksum_ = 0;
  bool end_mark_ = false;
  bool overlong_ = false;
};

// Reads the first sector of a cluster; false when the cluster lies beyond the medium or the read
// fails (the guess then stops).
using ClusterSectorReader = std::function<bool(uint32_t cluster, std::span<uint8_t> sector)>;
// Decides whether a file's first sector carries the header its extension promises.
using SignatureCheck = std::function<bool(std::span<const uint8_t> sector)>;

// A deleted FAT32 entry loses the high half of its cluster number. Tries high halves 0 to 256 and
// takes the first whose cluster looks right: a folder's must begin with "." and "..", a file's
// must pass check. Returns the low half alone when nothing fits.
uint32_t GuessDeletedCluster(uint16_t low, bool is_folder, std::span<uint8_t> scratch,
                             const ClusterSectorReader& read, const SignatureCheck& check);

}  // namespace keldrin
