/*
 * Turns raw 32-byte directory entries into named items. Short names are assembled and lowercased,
 * and long-name parts are collected back to front and converted to UTF-8. FatDirCursor walks one
 * buffer at a time and joins the collected parts to the short entry that follows them, keeping any
 * pending parts across Feed calls. GuessDeletedCluster stands apart: it probes candidate clusters
 * through the caller's callbacks.
 */
#include "fat/fat_entry_fields.h"

#include "platform/platform.h"

namespace keldrin {
namespace {

// Inclusive bound, so one guess reads at most 257 candidate clusters (high halves 0 through 256).
constexpr uint32_t kMaxGuessedHighHalf = 256;

// Only trailing spaces go; blanks inside a name are kept.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

bool BeginsWithDotPair(std::span<const uint8_t> sector) {
  if (sector.size() < 64) return false;
  // Byte 0 and 1 of the first entry must be "." and a blank, and bytes 0 and 1 of the second entry
  // (offset 32) must be "..". Under 64 bytes there is no room for both entries.
  return sector[0] == '.' && sector[1] == ' ' && sector[32] == '.' && sector[33] == '.';
}

std::string ShortEntryName(std::span<const uint8_t> entry) {
  if (!Fits(entry, 0, 11)) return {};
  std::string_view base = TrimBlanks({reinterpret_cast<const char*>(entry.data()), 8});
  std::string_view ext = TrimBlanks({reinterpret_cast<const char*>(entry.data()) + 8, 3});
  std::string name(base);
  // An extension whose first byte is blank is dropped even if later bytes are not: base "FILE"
  // with extension " AB" gives "file".
  if (!ext.empty() && entry[8] != ' ') {
    name.push_back('.');
    name.append(ext);
  }
  // Short names hold OEM code-page bytes, which are not UTF-8 as they stand: such a byte is
  // shown as "_" rather than stored as a broken name.
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<uint8_t>(name[i]);
    // Only the first byte carries the deleted mark; a 0xE5 later in the name falls to the
    // 0x80-and-above case and becomes "_".
    if (i == 0 && c == kDeletedMark) {
      name[i] = '!';
    } else if (c >= 'A' && c <= 'Z') {
      name[i] = static_cast<char>(c - 'A' + 'a');
    } else if (c >= 0x80) {
      name[i] = '_';
    }
  }
  return name;
}

void PrependLongNameChars(std::span<const uint8_t> entry, std::u16string& name) {
  // The 13 UTF-16 slots of a long-name entry sit around the attribute at 11, the checksum at 13
  // and the cluster field at 26.
  static constexpr std::size_t kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  if (!Fits(entry, 0, kDirEntryBytes)) return;
  std::u16string part;
  part.reserve(13);
  for (std::size_t off : kOffsets)
    part.push_back(static_cast<char16_t>(LoadLe<uint16_t>(entry, off)));
  // Parts are stored last part first, so each part read later holds earlier characters and goes in
  // front.
  name.insert(0, part);
}

std::string LongNameToUtf8(const std::u16string& name) {
  std::u16string_view view(name);
  // Characters after the first NUL (the padding) are cut; a name that fills its last part exactly
  // has no NUL and is kept whole.
  if (auto nul = view.find(u'\0'); nul != std::u16string_view::npos) view = view.substr(0, nul);
  return platform::Utf16ToUtf8(view, 259);
}

void FatDirCursor::ForgetLongName() {
  long_name_.clear();
  parts_ = 0;
  // SIZE_MAX is the "no pending start" value that PendingLongNameStart also reports.
  name_start_ = SIZE_MAX;
}

std::optional<FatDirItem> FatDirCursor::Next() {
  while (bytes_.size() - off_ >= kDirEntryBytes) {
    const std::span<const uint8_t> e = bytes_.subspan(off_, kDirEntryBytes);
    // Zero marks the end of the directory. off_ stays on it, so later calls on the same buffer
    // stop here again.
    if (e[0] == 0) {
      end_mark_ = true;
      return std::nullopt;
    }
    if (!IsValidDirEntry(bytes_.subspan(off_))) {
      // A name cannot run across an entry that fails the test, so parts gathered before it are
      // dropped.
      ForgetLongName();
      off_ += kDirEntryBytes;
      continue;
    }
    const uint8_t attribute = EntryAttribute(e);
    if (attribute == kAttrLongName) {
      if (parts_ == 0) {
        // The part met first is the one flagged as the name's end; its order byte and checksum
        // later decide whether the name belongs to the short entry.
        name_start_ = off_;
        first_part_order_ = e[0];
        first_part_checksum_ = e[kEntryLongNameChecksum];
      }
      if (++parts_ > kMaxLongNameParts) {
        // On the 20th part the cursor gives up with overlong_ set, and off_ stays on that part.
        ForgetLongName();
        overlong_ = true;
        return std::nullopt;
      }
      PrependLongNameChars(e, long_name_);
      off_ += kDirEntryBytes;
      continue;
    }
    // Example: first part order 0x42 with a checksum equal to the short entry's gives the long
    // name; order 0x02, or a different checksum, gives the short name. A deleted short entry or a
    // deleted first part skips the proof.
    const bool long_name_fits =
        parts_ > 0 &&
        (e[0] == kDeletedMark || first_part_order_ == kDeletedMark ||
         ((first_part_order_ & 0x40) && first_part_checksum_ == ShortNameChecksum(e.data())));
    FatDirItem item{};
    item.entry = e;
    item.offset = off_;
    item.name = long_name_fits ? LongNameToUtf8(long_name_) : ShortEntryName(e);
    item.attribute = attribute;
    item.deleted = e[0] == kDeletedMark;
    item.folder = (attribute & kAttrDirectory) != 0;
    item.dot = item.folder && e[0] == '.' && e[1] == ' ';
    item.dotdot = item.folder && e[0] == '.' && e[1] == '.';
    item.cluster = EntryCluster(e);
    item.size = EntrySize(e);
    item.times = EntryTimes(e);
    // Parts are cleared whether or not they were used, so they can never attach to a later short
    // entry.
    ForgetLongName();
    off_ += kDirEntryBytes;
    return item;
  }
  return std::nullopt;
}

uint32_t GuessDeletedCluster(uint16_t low, bool is_folder, std::span<uint8_t> scratch,
                             const ClusterSectorReader& read, const SignatureCheck& check) {
  // High half 0 comes first, so the cluster as stored is tried before any cluster further out.
  for (uint32_t high = 0; high <= kMaxGuessedHighHalf; ++high) {
    uint32_t cluster = (high << 16) | low;
    // The first cluster that cannot be read ends the search.
    if (!read(cluster, scratch)) break;
    if (is_folder ? BeginsWithDotPair(scratch) : check(scratch)) return cluster;
  }
  // The fallback equals the high-half-0 cluster, the value the entry gives as it stands.
  return low;
}

}  // namespace keldrin
