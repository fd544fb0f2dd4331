// How many bytes a carved file spans, from the sector where its header was detected.
//
// Header sizes read a length out of the header sector alone. Look-ahead sizes read the sectors
// after the header in 64 KiB pieces and stop at the format's end marker, at the first sector that
// begins another file or holds file-system metadata, or at the format's limit. A size finder
// never fails: when reading stops early, the size reached so far is the answer. The context's
// last callback result tells the caller whether the user cancelled during the look-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "carving/detectors.h"

namespace keldrin {

// Bytes beyond the header sector that each look-ahead finder may read.
inline constexpr uint64_t kMidiLimit = 8388608;            // 8 MiB
inline constexpr uint64_t kCompoundFileLimit = 134217727;  // also Open XML archives
inline constexpr uint64_t kPictureLimit = 134217728;       // 128 MiB
inline constexpr uint64_t kSmallMediaLimit = 268435456;    // 256 MiB
inline constexpr uint64_t kPdfLimit = 1073741824;          // 1 GiB
inline constexpr uint64_t kMailLimit = 2147483648;         // 2 GiB
inline constexpr uint64_t kArchiveLimit = 4294967296;      // 4 GiB
inline constexpr uint64_t kVideoLimit = 6442450944;        // 6 GiB
inline constexpr uint64_t kLongStreamLimit = 68719476736;  // 64 GiB

// Forward and backward byte-pattern searches; nothing for an absent or too short buffer.
std::optional<std::size_t> FindForward(const uint8_t* data, std::size_t length,
                                       std::string_view pattern, std::size_t from = 0);
std::optional<std::size_t> FindBackward(const uint8_t* data, std::size_t length,
                                        std::string_view pattern);

// A marker of marker_bytes at position of a sector-aligned buffer ends the file only where a
// file can end: at a sector end, or followed by nothing but zeros to the end of its sector.
bool IsAcceptedEndMarker(const uint8_t* data, std::size_t length, std::size_t position,
                         std::size_t marker_bytes, uint32_t unit);

namespace size_finders {

// Header sizes.
uint64_t BitmapLength(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t RiffLength(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t FlashMovieLength(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t AsfFileProperties(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t CabinetLength(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t IconDirectory(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t FontTables(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t CompoundFileSize(DetectorContext& context, const uint8_t* bytes, std::size_t length);

// Look-ahead sizes ending at a marker.
uint64_t RealMediaIndexEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t EncoderNoteEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t MpegEndCode(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t Id3v1TagEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t MidiTracks(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t ApeTagEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t ZipEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t OpenXmlEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t PdfEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t SevenZipEnd(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t RarEndBlock(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t TransportStreamExtent(DetectorContext& context, const uint8_t* bytes, std::size_t length);

// Look-ahead sizes that follow the file's own records (atoms, tags, elements, pages) to its
// end, and otherwise end at a boundary sector or the limit like the finders below.
uint64_t IsoMediaAtoms(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t FlashVideoTags(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t MatroskaSegment(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t SqlitePages(DetectorContext& context, const uint8_t* bytes, std::size_t length);

// Structure walks that follow the whole file (chunks, blocks, segments, a compressed stream,
// directories) to its exact end. When the walk does not reach the end, the size is what was
// found and the context's size_incomplete is set.
uint64_t JpegEndMarker(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t GifTrailer(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t PngEndChunk(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t GzipMember(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t TiffExtent(DetectorContext& context, const uint8_t* bytes, std::size_t length);

// Look-ahead sizes that end only at a boundary sector or the limit.
uint64_t UntilBoundary128M(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t UntilBoundary256M(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t UntilBoundary2G(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t UntilBoundary4G(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t UntilBoundary6G(DetectorContext& context, const uint8_t* bytes, std::size_t length);
uint64_t UntilBoundary64G(DetectorContext& context, const uint8_t* bytes, std::size_t length);

}  // namespace size_finders
}  // namespace keldrin
