// MFT record routines shared by the NTFS engines: pure functions over byte spans that read the
// boot sector, apply the update sequence, walk attributes, decode run lists and attribute lists
// and read file-name attributes. Every offset and length taken from the medium is checked
// against the span it points into; nothing here reads outside the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace keldrin::ntfs {

inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

inline constexpr uint16_t kAttributeCompressed = 0x00FF;  // any compression method
inline constexpr uint16_t kAttributeEncrypted = 0x4000;

inline constexpr uint16_t kRecordInUse = 0x0001;
inline constexpr uint16_t kRecordDirectory = 0x0002;

inline constexpr uint32_t kRootRecord = 5;
inline constexpr uint32_t kBitmapRecord = 6;
// Records 0 to 11 are the volume's own metadata files.
inline constexpr uint32_t kFirstUserRecord = 12;

// Name spaces of a file-name attribute.
inline constexpr uint8_t kNameSpacePosix = 0;
inline constexpr uint8_t kNameSpaceWin32 = 1;
inline constexpr uint8_t kNameSpaceDos = 2;
inline constexpr uint8_t kNameSpaceWin32AndDos = 3;

struct BootValues {
  uint32_t bytes_per_sector = 512;
  uint32_t sectors_per_cluster = 0;
  uint64_t cluster_bytes = 0;
  uint64_t mft_cluster = 0;
  uint64_t total_volume_sectors = 0;  // boot sector's count (0 when absent)
  uint32_t record_size = 1024;
  uint32_t sectors_per_record = 2;
};

// Reads the geometry from the first sector of an NTFS volume. A bytes-per-sector field of 0 is
// taken as 512; a sectors-per-cluster byte above 0x80 encodes 2^(256 - value) sectors. The
// record size comes from the clusters-per-record byte when that gives a sane size, else from the
// sector size (1024 bytes for 512-byte sectors, one sector otherwise). nullopt when the values
// cannot describe a volume (sector size not a power of two in 256..4096, cluster above 2 MiB,
// record size not a whole number of sectors).
std::optional<BootValues> ParseBootSector(std::span<const uint8_t> boot);

struct RecordHeader {
  uint16_t first_attribute = 0;
  uint16_t flags = 0;
  uint32_t bytes_in_use = 0;  // already cut to the record
  uint32_t record_number = 0;
};

bool HasFileSignature(std::span<const uint8_t> record);
// Flags word of a record (0 when too short), read whatever its signature.
uint16_t RecordFlags(std::span<const uint8_t> record);
// Header fields read wherever the signature stands, 0 when the record is too short: the bytes in
// use (0x18), the allocated size (0x1C) and the record's own number (0x2C, NTFS 3.1).
uint32_t RecordBytesInUse(std::span<const uint8_t> record);
uint32_t RecordAllocatedBytes(std::span<const uint8_t> record);
uint32_t RecordNumberField(std::span<const uint8_t> record);
// The first sector of a record still ends with the update sequence number at its usual place
// (0x30): the record was not yet fixed up, as it lies on the medium (false when too short).
bool FirstSectorCarriesSequence(std::span<const uint8_t> record);
// Number of the base record that an extension record belongs to; 0 for a base record.
uint32_t BaseRecordOf(std::span<const uint8_t> record);
// Header of a record that starts with "FILE"; nullopt without the signature or when the
// first-attribute offset lies outside the record.
std::optional<RecordHeader> ReadRecordHeader(std::span<const uint8_t> record);

enum class Fixup {
  kApplied,  // every sector's last word matched the sequence number and was restored
  kTorn,     // restored, but some sector did not carry the sequence number: a torn write
  kInvalid,  // no signature, or an update-sequence array that does not fit the record
};
// Restores the last word of every stride of the record from the update-sequence array. The
// array's place and length come from the record header; the stride is record size divided by
// the number of saved words (512 bytes on every volume written by the usual drivers).
Fixup ApplyFixup(std::span<uint8_t> record);

struct Attribute {
  uint32_t type = 0;
  uint32_t offset = 0;  // from the record's first byte
  uint32_t length = 0;
  bool non_resident = false;
  uint8_t name_length = 0;
  uint16_t flags = 0;              // kAttributeCompressed, kAttributeEncrypted, sparse
  std::span<const uint8_t> bytes;  // the whole attribute
};

// Walks the attributes of a record whose update sequence has been applied. The walk stops at
// the end marker, at a length that is 0 or leads past the bytes in use, or at a header that does
// not fit; every attribute handed out lies inside the record.
class AttributeWalker {
 public:
  explicit AttributeWalker(std::span<const uint8_t> record);
  std::optional<Attribute> Next();

 private:
  std::span<const uint8_t> record_;
  uint32_t offset_ = 0;
  uint32_t end_ = 0;
  bool done_ = true;
};

// First attribute of the type, unnamed when unnamed_only.
std::optional<Attribute> FindAttribute(std::span<const uint8_t> record, uint32_t type,
                                       bool unnamed_only);

// Resident value of an attribute, inside it; nullopt for non-resident or malformed ones.
std::optional<std::span<const uint8_t>> ResidentValue(const Attribute& attribute);

struct NonResidentHeader {
  uint64_t lowest_vcn = 0;
  uint64_t highest_vcn = 0;
  uint16_t runs_offset = 0;
  uint64_t allocated_size = 0;
  uint64_t real_size = 0;
  uint64_t initialized_size = 0;
};
std::optional<NonResidentHeader> ReadNonResidentHeader(const Attribute& attribute);

// One data run with its absolute start cluster. Sparse runs have no place on disk and read as
// zeros.
struct DataRun {
  uint64_t length = 0;  // clusters
  uint64_t lcn = 0;     // absolute start cluster; meaningless when sparse
  bool sparse = false;
};

enum class RunListEnd {
  kComplete,  // the list ended with its terminating 0 byte
  kCut,       // the list ran into the end of the attribute or held a field that cannot be
              // (size nibble above 8, length 0, start cluster below 0 or past cluster_limit)
};
// Decodes the run list of a non-resident attribute, bounded by the attribute itself, and
// appends the runs. cluster_limit (0 = unknown) is the volume's cluster count: a run that starts
// or ends beyond it, or a sparse run longer than the volume, ends the list, since reading it
// would give another volume's data, nothing, or an endless stream of zeros.
RunListEnd DecodeRunList(const Attribute& attribute, uint64_t cluster_limit,
                         std::vector<DataRun>& out);

uint64_t TotalClusters(const std::vector<DataRun>& runs);

struct AttributeListEntry {
  uint32_t type = 0;
  uint8_t name_length = 0;
  uint64_t start_vcn = 0;
  uint32_t record_number = 0;  // low 32 bits of the 48-bit reference
};
// Entries of an attribute list value (resident value or the non-resident list's bytes).
std::vector<AttributeListEntry> ParseAttributeList(std::span<const uint8_t> list);

struct FileName {
  uint32_t parent = 0;  // low 32 bits of the parent reference
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t accessed = 0;
  uint64_t real_size = 0;
  uint8_t name_space = 0;
  std::u16string name;
};
// The value of a file-name attribute, from the attribute's own value offset.
std::optional<FileName> ReadFileName(const Attribute& attribute);

// The names a record shows: the first file-name attribute gives the parent, times and sizes; a
// Win32 or POSIX name met after a DOS 8.3 one replaces it.
struct RecordNames {
  std::optional<FileName> first;
  std::u16string name;
  uint8_t name_space = 0;

  void Offer(const FileName& fn);
};
RecordNames ReadRecordNames(std::span<const uint8_t> record);

}  // namespace keldrin::ntfs
