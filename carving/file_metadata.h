// Names and times a carved file carries inside itself: the date a photo was taken and the
// camera, a document's title, a song's artist and title, a video's title or recording time.
// Every reader works on bytes the caller hands it (no OS calls) and checks every offset and
// length against what it was given; a hostile block yields nothing, never a crash or a hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keldrin {

// A calendar time as a file states it; offset_minutes when the file says which zone it is in
// (0 for UTC).
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::optional<int> offset_minutes;
  bool Valid() const;
};

// FILETIME of a civil time as the clock read it, zone or not (FAT keeps its times so too).
// 0 for a time no calendar has.
uint64_t CivilToFileTime(const CivilTime& time);
// True when the time is stated in UTC (MP4 recording times, "Z" dates), so that the reading of
// the writer's clock is not known.
inline bool IsUtc(const CivilTime& time) { return time.offset_minutes == 0; }

struct FileMetadata {
  std::string name;  // UTF-8 base name without extension, not yet cleaned
  std::optional<CivilTime> created;
  std::optional<CivilTime> modified;
  bool Empty() const { return name.empty() && !created && !modified; }
};

// Reads up to out.size() bytes from offset of the carved file; how many arrived.
using ReadBytesFn = std::function<std::size_t(uint64_t offset, std::span<uint8_t> out)>;

// Most bytes the readers ask for per file, all reads together, and most reads.
inline constexpr std::size_t kMetadataByteBudget = 320 * 1024;
inline constexpr int kMetadataReadBudget = 48;

// True when the extension names a format one of the readers understands.
bool HasMetadataReader(std::string_view extension);
// What a file of `size` bytes with the given (carved) extension says about itself.
std::optional<FileMetadata> ReadFileMetadata(std::string_view extension, uint64_t size,
                                             const ReadBytesFn& read);

// The single readers, over bytes in memory (the fuzz targets and tests call them directly).
// A TIFF block ("II*\0" or "MM\0*", as in a JPEG's Exif segment or a raw file's start).
std::optional<FileMetadata> ReadExifBlock(std::span<const uint8_t> tiff);
// The first segments of a JPEG.
std::optional<FileMetadata> ReadJpegMetadata(std::span<const uint8_t> head);
// PDF: the Info dictionary's title and dates, else XMP's dc:title; head and tail of the file.
std::optional<FileMetadata> ReadPdfMetadata(std::span<const uint8_t> head,
                                            std::span<const uint8_t> tail);
// An XMP packet or any XML holding dc:title, dcterms:created/modified or the OpenDocument
// meta:creation-date and dc:date.
std::optional<FileMetadata> ReadXmlMetadata(std::string_view xml);
// ID3v2 at the start (head) or ID3v1 in the last 128 bytes (tail).
std::optional<FileMetadata> ReadId3Metadata(std::span<const uint8_t> head,
                                            std::span<const uint8_t> tail);
// Vorbis comments of an Ogg (Vorbis, Opus, Speex) or FLAC file's first bytes.
std::optional<FileMetadata> ReadVorbisCommentMetadata(std::span<const uint8_t> head);
// MP4/QuickTime: top-level boxes read through `read`.
std::optional<FileMetadata> ReadMp4Metadata(uint64_t size, const ReadBytesFn& read);
// A ZIP-based document (Office Open XML, OpenDocument, EPUB) read through `read`.
std::optional<FileMetadata> ReadZipDocumentMetadata(uint64_t size, const ReadBytesFn& read);

// A file name from a metadata name: path separators, control characters and characters no
// common file system takes become spaces or are dropped, runs of spaces fold, the result is cut
// to fit a record's name field with the extension kept. Empty when nothing usable is left.
std::string CleanMetadataName(std::string_view name, std::string_view extension);
// The base name for a date (and camera): "2019-07-14 15.22.31 Canon EOS 80D".
std::string DateName(const CivilTime& time, std::string_view suffix);

}  // namespace keldrin
