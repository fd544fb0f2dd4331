/*
 * Decodes NTFS on-disk structures from raw byte spans: the boot sector's geometry, the MFT record
 * header and its update sequence, the attribute chain, run lists, attribute lists and file-name
 * values. A record is meant to go through ApplyFixup before AttributeWalker and the functions
 * built on it (FindAttribute, ReadRecordNames) see it, because the update sequence hides the last
 * word of every sector that attribute data may cross. Multi-byte fields are read little-endian
 * through the small loaders below. Failures show as nullopt, an empty result, a stopped walk or
 * kCut, never as an error code.
 */
#include "ntfs/ntfs_record.h"

#include <cstring>

#include "base/byte_order.h"

namespace keldrin::ntfs {
namespace {

uint16_t U16(std::span<const uint8_t> b, std::size_t off) { return LoadLe<uint16_t>(b, off); }
uint32_t U32(std::span<const uint8_t> b, std::size_t off) { return LoadLe<uint32_t>(b, off); }
uint64_t U64(std::span<const uint8_t> b, std::size_t off) { return LoadLe<uint64_t>(b, off); }

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Upper bounds on medium-supplied values: 2 MiB per cluster, 64 KiB per record, and 2^40 clusters
// per run when the volume's cluster count is unknown.
constexpr uint64_t kMaxClusterBytes = 2u * 1024 * 1024;
constexpr uint32_t kMaxRecordBytes = 65536;
constexpr uint64_t kMaxRunClusters = uint64_t{1} << 40;

}  // namespace

std::optional<BootValues> ParseBootSector(std::span<const uint8_t> boot) {
  // 0x48 bytes cover every field read below, the last being the clusters-per-record byte at 0x40.
  if (!Fits(boot, 0, 0x48)) return std::nullopt;
  BootValues v;
  v.bytes_per_sector = U16(boot, 0x0B);
  if (v.bytes_per_sector == 0) v.bytes_per_sector = 512;
  if (!IsPowerOfTwo(v.bytes_per_sector) || v.bytes_per_sector < 256 || v.bytes_per_sector > 4096) {
    return std::nullopt;
  }
  uint8_t spc = boot[0x0D];
  if (spc == 0) return std::nullopt;
  if (spc > 0x80) {
    // Clusters above 128 sectors are stored as a negative power of two; 0x80 itself is 128.
    unsigned shift = 256u - spc;
    // The shift check keeps 1u << shift defined, e.g. 0x81 would ask for 2^127. As an example,
    // 0xF4 gives 4096 sectors: that is 2 MiB on 512-byte sectors and passes the cap exactly, but
    // 16 MiB on 4096-byte sectors and is rejected.
    if (shift > 31) return std::nullopt;
    v.sectors_per_cluster = 1u << shift;
  } else {
    v.sectors_per_cluster = spc;
  }
  // Widened before multiplying, since 2^31 sectors times 4096 bytes does not fit 32 bits.
  v.cluster_bytes = static_cast<uint64_t>(v.sectors_per_cluster) * v.bytes_per_sector;
  // Values 1 to 128 taken directly must still be powers of two, e.g. 3 is rejected.
  if (!IsPowerOfTwo(v.sectors_per_cluster) || v.cluster_bytes > kMaxClusterBytes) {
    return std::nullopt;
  }
  v.total_volume_sectors = U64(boot, 0x28);
  v.mft_cluster = U64(boot, 0x30);

  uint32_t record_size = v.bytes_per_sector == 512 ? 1024 : v.bytes_per_sector;
  // The byte is signed: a positive value counts clusters per record, a negative n means 2^-n
  // bytes. For example, 0xF6 is -10 and gives 1024 bytes, while 2 with 4096-byte clusters gives
  // 8192. The -cpr < 32 test keeps the shift defined.
  auto cpr = static_cast<int8_t>(boot[0x40]);
  uint64_t from_field = 0;
  if (cpr > 0) {
    from_field = static_cast<uint64_t>(cpr) * v.cluster_bytes;
  } else if (cpr < 0 && -cpr < 32) {
    from_field = uint64_t{1} << (-cpr);
  }
  // A size below one sector, above 64 KiB or not a power of two is ignored, and the default from
  // the sector size stays.
  if (from_field >= v.bytes_per_sector && from_field <= kMaxRecordBytes &&
      IsPowerOfTwo(from_field)) {
    record_size = static_cast<uint32_t>(from_field);
  }
  if (record_size % v.bytes_per_sector != 0) return std::nullopt;
  v.record_size = record_size;
  v.sectors_per_record = record_size / v.bytes_per_sector;
  return v;
}

bool HasFileSignature(std::span<const uint8_t> record) {
  return record.size() >= 4 && std::memcmp(record.data(), "FILE", 4) == 0;
}

uint16_t RecordFlags(std::span<const uint8_t> record) {
  return Fits(record, 0x16, 2) ? U16(record, 0x16) : 0;
}

uint32_t RecordBytesInUse(std::span<const uint8_t> record) { return U32(record, 0x18); }

uint32_t RecordAllocatedBytes(std::span<const uint8_t> record) { return U32(record, 0x1C); }

uint32_t RecordNumberField(std::span<const uint8_t> record) { return U32(record, 0x2C); }

bool FirstSectorCarriesSequence(std::span<const uint8_t> record) {
  return Fits(record, 0x1FE, 2) && U16(record, 0x30) == U16(record, 0x1FE);
}

uint32_t BaseRecordOf(std::span<const uint8_t> record) {
  return Fits(record, 0x20, 4) ? U32(record, 0x20) : 0;
}

std::optional<RecordHeader> ReadRecordHeader(std::span<const uint8_t> record) {
  if (!HasFileSignature(record) || !Fits(record, 0, 0x30)) return std::nullopt;
  RecordHeader h;
  h.first_attribute = U16(record, 0x14);
  h.flags = U16(record, 0x16);
  h.bytes_in_use = U32(record, 0x18);
  // The clamp keeps the walker's end inside the bytes given, even when the header claims more than
  // the span holds.
  if (h.bytes_in_use > record.size()) h.bytes_in_use = static_cast<uint32_t>(record.size());
  h.record_number = U32(record, 0x2C);
  // An offset below 0x18 would point into the header's own fields; one at or past the in-use end
  // leaves nothing to walk.
  if (h.first_attribute < 0x18 || h.first_attribute >= h.bytes_in_use) return std::nullopt;
  return h;
}

Fixup ApplyFixup(std::span<uint8_t> record) {
  if (!HasFileSignature(record) || !Fits(record, 0, 8)) return Fixup::kInvalid;
  uint16_t usa_offset = U16(record, 0x04);
  uint16_t usa_count = U16(record, 0x06);
  // There must be at least one saved word besides the sequence number, and the array must start on
  // an even offset past the first 8 header bytes.
  if (usa_count < 2 || usa_offset < 8 || (usa_offset & 1) != 0) return Fixup::kInvalid;
  // usa_count is the sequence number plus one saved word per stride. For example, a 1024-byte
  // record with usa_count 3 has 2 strides of 512 bytes, and usa_count 2 would make it one
  // 1024-byte stride.
  std::size_t strides = usa_count - 1u;
  if (record.size() % strides != 0) return Fixup::kInvalid;
  std::size_t stride = record.size() / strides;
  if (stride < 256 || !IsPowerOfTwo(stride)) return Fixup::kInvalid;
  // The array must lie in the first stride, before the words it restores.
  if (!Fits(record, usa_offset, 2u * usa_count) || usa_offset + 2u * usa_count > stride - 2) {
    return Fixup::kInvalid;
  }
  // These two bytes should stand at the end of every stride of an intact record.
  const uint8_t seq0 = record[usa_offset];
  const uint8_t seq1 = record[usa_offset + 1];
  bool torn = false;
  for (std::size_t i = 0; i < strides; ++i) {
    std::size_t end = (i + 1) * stride - 2;
    // A mismatch does not stop the loop: every stride's last word at (i+1)*stride-2 is still
    // restored from array slot i+1, and only the result marks the record as torn.
    if (record[end] != seq0 || record[end + 1] != seq1) torn = true;
    record[end] = record[usa_offset + 2 + 2 * i];
    record[end + 1] = record[usa_offset + 3 + 2 * i];
  }
  return torn ? Fixup::kTorn : Fixup::kApplied;
}

// Without a readable header, done_ stays true and the first Next returns nullopt.
AttributeWalker::AttributeWalker(std::span<const uint8_t> record) : record_(record) {
  if (auto h = ReadRecordHeader(record)) {
    offset_ = h->first_attribute;
    end_ = h->bytes_in_use;
    done_ = false;
  }
}

std::optional<Attribute> AttributeWalker::Next() {
  if (done_) return std::nullopt;
  // Type and length must be readable; a resident header is the smallest one.
  if (offset_ >= end_ || end_ - offset_ < 8) {
    done_ = true;
    return std::nullopt;
  }
  Attribute a;
  a.type = U32(record_, offset_);
  // Besides the end marker, a type of 0 or any type from 0xFDFDFDFD up also stops the walk.
  if (a.type == kAttrEnd || a.type == 0 || a.type >= 0xFDFDFDFD) {
    done_ = true;
    return std::nullopt;
  }
  a.length = U32(record_, offset_ + 4);
  // 0x18 covers the resident value length and offset that ResidentValue reads. Because every
  // length is at least 0x18, offset_ always moves forward and the walk must end.
  if (a.length < 0x18 || a.length > end_ - offset_) {
    done_ = true;
    return std::nullopt;
  }
  a.offset = offset_;
  a.bytes = record_.subspan(offset_, a.length);
  // Bytes 8, 9 and 0x0C lie inside the 0x18 bytes already checked.
  a.non_resident = a.bytes[8] != 0;
  a.name_length = a.bytes[9];
  a.flags = U16(a.bytes, 0x0C);
  // A non-resident attribute must hold the full 0x40-byte header that ReadNonResidentHeader reads.
  if (a.non_resident && a.length < 0x40) {
    done_ = true;
    return std::nullopt;
  }
  offset_ += a.length;
  return a;
}

std::optional<Attribute> FindAttribute(std::span<const uint8_t> record, uint32_t type,
                                       bool unnamed_only) {
  AttributeWalker walker(record);
  while (auto a = walker.Next()) {
    // With unnamed_only, a named attribute of the type is passed over, so an unnamed one further
    // on is still found.
    if (a->type == type && (!unnamed_only || a->name_length == 0)) return a;
  }
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> ResidentValue(const Attribute& a) {
  if (a.non_resident) return std::nullopt;
  uint32_t length = U32(a.bytes, 0x10);
  uint16_t offset = U16(a.bytes, 0x14);
  // Offset plus length is checked against the attribute alone, so a value never reaches into the
  // next attribute.
  if (!Fits(a.bytes, offset, length)) return std::nullopt;
  return a.bytes.subspan(offset, length);
}

std::optional<NonResidentHeader> ReadNonResidentHeader(const Attribute& a) {
  if (!a.non_resident || !Fits(a.bytes, 0, 0x40)) return std::nullopt;
  NonResidentHeader h;
  h.lowest_vcn = U64(a.bytes, 0x10);
  h.highest_vcn = U64(a.bytes, 0x18);
  h.runs_offset = U16(a.bytes, 0x20);
  h.allocated_size = U64(a.bytes, 0x28);
  h.real_size = U64(a.bytes, 0x30);
  h.initialized_size = U64(a.bytes, 0x38);
  return h;
}

RunListEnd DecodeRunList(const Attribute& a, uint64_t cluster_limit, std::vector<DataRun>& out) {
  auto header = ReadNonResidentHeader(a);
  if (!header) return RunListEnd::kCut;
  std::span<const uint8_t> b = a.bytes;
  std::size_t pos = header->runs_offset;
  // lcn carries the running start cluster, because each offset field is a signed delta from the
  // previous run that had one.
  int64_t lcn = 0;
  while (pos < b.size()) {
    uint8_t head = b[pos];
    // Only a 0 header byte makes the list complete; running off the attribute ends in kCut below.
    if (head == 0) return RunListEnd::kComplete;
    // The low nibble gives the length field's byte count and the high nibble the offset field's.
    // For example, head 0x21 followed by 0x10 0x00 0x04 is 16 clusters starting 0x0400 (1024)
    // clusters past the previous run.
    std::size_t len_bytes = head & 0x0F;
    std::size_t off_bytes = head >> 4;
    if (len_bytes == 0 || len_bytes > 8 || off_bytes > 8) return RunListEnd::kCut;
    if (!Fits(b, pos + 1, len_bytes + off_bytes)) return RunListEnd::kCut;
    DataRun run;
    run.length = LoadLeN(b, pos + 1, len_bytes);
    // No run is longer than the volume (0 = unknown: still small enough that lengths times
    // sectors per cluster cannot overflow).
    if (run.length == 0 || run.length > (cluster_limit ? cluster_limit : kMaxRunClusters)) {
      return RunListEnd::kCut;
    }
    // A run without an offset is sparse and leaves lcn unchanged, so the next delta still counts
    // from the last real run.
    if (off_bytes == 0) {
      run.sparse = true;
    } else {
      uint64_t raw = LoadLeN(b, pos + 1 + len_bytes, off_bytes);
      // For example, a one-byte offset of 0xF0 has its top bit set and becomes -16, moving the
      // start 16 clusters back. An 8-byte field is already full width.
      if (off_bytes < 8 && (raw >> (8 * off_bytes - 1)) & 1) {
        raw |= ~uint64_t{0} << (8 * off_bytes);  // sign-extend
      }
      int64_t delta = static_cast<int64_t>(raw);
      if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0) return RunListEnd::kCut;
      run.lcn = static_cast<uint64_t>(lcn);
      // Written as a subtraction so that lcn plus length is never computed and cannot overflow.
      if (cluster_limit != 0 &&
          (run.lcn >= cluster_limit || run.length > cluster_limit - run.lcn)) {
        return RunListEnd::kCut;
      }
    }
    // Runs decoded before a later cut stay in out, so callers receive them along with kCut.
    out.push_back(run);
    pos += 1 + len_bytes + off_bytes;
  }
  return RunListEnd::kCut;
}

uint64_t TotalClusters(const std::vector<DataRun>& runs) {
  uint64_t total = 0;
  for (const auto& r : runs) {
    // On overflow the sum saturates at UINT64_MAX instead of wrapping to a small count.
    if (__builtin_add_overflow(total, r.length, &total)) return UINT64_MAX;
  }
  return total;
}

std::vector<AttributeListEntry> ParseAttributeList(std::span<const uint8_t> list) {
  std::vector<AttributeListEntry> entries;
  std::size_t pos = 0;
  // 0x1A bytes cover every field read for an entry. A length below 0x1A or past the list stops the
  // parse, keeping the entries already read, and the minimum length also guarantees that pos
  // advances.
  while (Fits(list, pos, 0x1A)) {
    uint16_t length = U16(list, pos + 4);
    if (length < 0x1A || !Fits(list, pos, length)) break;
    AttributeListEntry e;
    e.type = U32(list, pos);
    if (e.type == kAttrEnd || e.type == 0) break;
    e.name_length = list[pos + 6];
    e.start_vcn = U64(list, pos + 8);
    e.record_number = U32(list, pos + 0x10);
    entries.push_back(e);
    pos += length;
  }
  return entries;
}

std::optional<FileName> ReadFileName(const Attribute& a) {
  auto value = ResidentValue(a);
  // 0x42 bytes are the fixed part that precedes the name.
  if (!value || value->size() < 0x42) return std::nullopt;
  std::span<const uint8_t> v = *value;
  FileName f;
  f.parent = U32(v, 0x00);
  f.created = U64(v, 0x08);
  f.modified = U64(v, 0x10);
  f.accessed = U64(v, 0x20);
  f.real_size = U64(v, 0x30);
  // The name length counts UTF-16 units, so 2 * units bytes must follow at 0x42.
  uint8_t units = v[0x40];
  f.name_space = v[0x41];
  if (!Fits(v, 0x42, 2u * units)) return std::nullopt;
  f.name.resize(units);
  for (std::size_t i = 0; i < units; ++i) f.name[i] = static_cast<char16_t>(U16(v, 0x42 + 2 * i));
  return f;
}

void RecordNames::Offer(const FileName& fn) {
  // The first name offered fixes first (parent, times, size) for good; later names can only swap
  // the shown name from a DOS one to a non-DOS one. For example, DOS then Win32 shows the Win32
  // name, and Win32 then DOS keeps Win32. A Win32AndDos name (3) is not kNameSpaceDos, so it is
  // never replaced.
  if (!first) {
    first = fn;
    name = fn.name;
    name_space = fn.name_space;
  } else if (name_space == kNameSpaceDos && fn.name_space != kNameSpaceDos) {
    name = fn.name;
    name_space = fn.name_space;
  }
}

RecordNames ReadRecordNames(std::span<const uint8_t> record) {
  RecordNames names;
  AttributeWalker walker(record);
  while (auto a = walker.Next()) {
    // Other attributes and unreadable file names are skipped; a record with none leaves first
    // empty.
    if (a->type != kAttrFileName) continue;
    if (auto fn = ReadFileName(*a)) names.Offer(*fn);
  }
  return names;
}

}  // namespace keldrin::ntfs
