// Formats recognised beyond the first table: today's pictures, camera raw, audio streams, text
// documents and archives. Every one has a matcher that checks structure, not only a magic
// number, and a size finder that walks the file's own records to the byte where it ends.
//
// The walkers read the medium through FileReader, which never goes past the limit it was given
// (the format's cap, the end of the medium, and the end of the search the engine allows), so
// each one can be run on any bytes without reading out of bounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "carving/detectors.h"

namespace keldrin {

// Type codes of the added formats. They follow NoMatch so that the codes of the first table,
// and NoMatch itself, keep their values.
namespace type_codes {
inline constexpr TypeCode kWebp = 50;
inline constexpr TypeCode kHeic = 51;
inline constexpr TypeCode kAvif = 52;
inline constexpr TypeCode kCr3 = 53;
inline constexpr TypeCode kCr2 = 54;
inline constexpr TypeCode kNef = 55;
inline constexpr TypeCode kArw = 56;
inline constexpr TypeCode kDng = 57;
inline constexpr TypeCode kOrf = 58;
inline constexpr TypeCode kRw2 = 59;
inline constexpr TypeCode kPef = 60;
inline constexpr TypeCode kRaf = 61;
inline constexpr TypeCode kOggVorbis = 62;
inline constexpr TypeCode kOggOpus = 63;
inline constexpr TypeCode kOggFlac = 64;
inline constexpr TypeCode kFlac = 65;
inline constexpr TypeCode kMp3Frames = 66;
inline constexpr TypeCode kHtml = 67;
inline constexpr TypeCode kXml = 68;
inline constexpr TypeCode kSvg = 69;
inline constexpr TypeCode kPostScript = 70;
inline constexpr TypeCode kEps = 71;
inline constexpr TypeCode kRtf = 72;
inline constexpr TypeCode kText = 73;
inline constexpr TypeCode kXz = 74;
inline constexpr TypeCode kBzip2 = 75;
inline constexpr TypeCode kTar = 76;
inline constexpr TypeCode kZstd = 77;
inline constexpr TypeCode kEnd = 78;  // one past the last code
}  // namespace type_codes

// The bytes of the file that begins at the context's candidate start, read from the medium in
// 64 KiB windows. Offsets count from the file's first byte. Nothing at or past the limit is
// ever read; the header bytes the caller already holds are used without a read.
class FileReader {
 public:
  FileReader(DetectorContext& context, const uint8_t* head, std::size_t head_length,
             uint64_t limit);

  // Bytes of the file that may be read: the given limit cut to the end of the medium.
  uint64_t Limit() const { return limit_; }

  // n bytes at offset (n at most kMaxSpan), or null when any of them lies past the limit,
  // cannot be read, or the user cancelled.
  static constexpr std::size_t kMaxSpan = 32768;
  const uint8_t* At(uint64_t offset, std::size_t n);

  // The readable bytes from offset to the end of the window that holds it (at least one),
  // for walks that look at every byte; empty past the limit or on a failed read.
  std::span<const uint8_t> From(uint64_t offset);

  // Whether sector index (counted from the file's first sector, above 0) begins another file
  // or holds file-system metadata. Only for sectors the walk has just read.
  bool IsBoundary(uint64_t sector_index);

  // Whether a read stopped because the user cancelled (the context keeps the code).
  bool Cancelled() const { return cancelled_; }

  // Marks the bytes before offset as the file's own: its structure led past them (a record
  // whose checks hold begins there), so a header that begins a sector among them is content,
  // not another file.
  void Vouch(uint64_t offset) { vouched_ = std::max(vouched_, offset); }

  // The end a walk found, cut at the first sector past the vouched bytes that begins another
  // file (as detection would start one there) or holds file-system metadata. A cut marks the
  // size incomplete.
  uint64_t CutAtNextFile(uint64_t end);

 private:
  bool Load(uint64_t offset);

  DetectorContext& context_;
  const uint8_t* head_;
  std::size_t head_length_;
  uint64_t limit_ = 0;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;  // file offset of window_[0]
  std::size_t window_bytes_ = 0;
  uint64_t progress_ = 0;
  bool cancelled_ = false;
  uint64_t vouched_ = 0;
};

// Checksums the formats carry.
uint32_t Crc32(const uint8_t* data, std::size_t n, uint32_t crc = 0);   // zlib/xz (reflected)
uint32_t OggCrc(const uint8_t* data, std::size_t n, uint32_t crc = 0);  // poly 04C11DB7, MSB first
uint8_t FlacCrc8(const uint8_t* data, std::size_t n);
uint16_t FlacCrc16Update(uint16_t crc, uint8_t byte);

namespace formats {

// Header matchers (same contract as the first table's).
TypeCode Webp(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode IsoImage(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode TiffRaw(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Raf(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Ogg(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Flac(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Mp3Frames(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode MarkupText(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Xz(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Bzip2(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Tar(DetectorContext& context, const uint8_t* bytes, std::size_t length);
TypeCode Zstd(DetectorContext& context, const uint8_t* bytes, std::size_t length);

// The extension check of text formats: a text file found by its name passes whatever its first
// bytes are.
bool AcceptAnyContent(const uint8_t* bytes, std::size_t length);

// Size finders.
uint64_t WebpSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t IsoImageSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t TiffRawSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t RafSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t OggSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t FlacSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t Mp3FramesSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t TextSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t XzSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t Bzip2Size(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t TarSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t ZstdSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);

// The walks behind the size finders, on any reader: each answers the file's end, or the
// reader's limit when the structure does not end before it (a file cut short keeps what
// there is).
uint64_t WalkIsoBoxes(FileReader& reader);
uint64_t WalkTiff(FileReader& reader);
uint64_t WalkOgg(FileReader& reader);
uint64_t WalkFlac(FileReader& reader);
uint64_t WalkMp3(FileReader& reader);
uint64_t WalkText(FileReader& reader, TypeCode code);
uint64_t WalkXz(FileReader& reader);
uint64_t WalkBzip2(FileReader& reader);
uint64_t WalkTar(FileReader& reader);
uint64_t WalkZstd(FileReader& reader);

// ZIP by its records: local entries (their data by the sizes in the header, or up to the
// descriptor that follows it), the central directory, the zip64 records and the end record with
// its comment. `complete` when the walk reached the end record behind a directory; otherwise
// `end` is where the structure stopped (or the reader's limit).
struct ZipWalk {
  uint64_t end;
  bool complete;
  // Offsets of the records that begin a sector: headers there are the archive's own.
  std::vector<uint64_t> sector_records;
  // Where the last record the walk read begins: the records before it each led to a sound one,
  // so everything up to here is the archive's own.
  uint64_t last_record = 0;
};
ZipWalk WalkZip(FileReader& reader, uint32_t unit);

}  // namespace formats
}  // namespace keldrin
