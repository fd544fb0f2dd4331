/*
 * Holds the ordered table of carving signatures and uses it to tell what file starts at a sector,
 * whether a file's bytes fit its extension, and whether a sector starts something else and so ends
 * the file being carved. Detection and the boundary test go through a per-first-byte index built
 * once from the table, so only rows that could accept that byte are tried, in table order. All
 * three set the sector fields of the shared DetectorContext before a matcher runs.
 */
#include <array>
#include <cstring>

#include "carving/detectors.h"
#include "carving/formats.h"
#include "carving/matchers.h"
#include "carving/size_finders.h"
#include "fat/dir_entry.h"

namespace keldrin {
namespace {

using namespace std::string_view_literals;
using namespace matchers;
using namespace size_finders;
using namespace formats;
namespace tc = type_codes;

constexpr Carving kCarved = Carving::kCarved;
constexpr Carving kRecognisedOnly = Carving::kRecognisedOnly;
// Each character is one accepted first byte, not a sequence. The sv suffix keeps an embedded NUL,
// so a lead written as a single NUL holds one byte, while an empty lead admits every first byte.
constexpr std::string_view kTextLead = "<%{#\xEF \t\r\n"sv;

// Order matters: detection answers with the first row whose matcher accepts the bytes, so the
// narrower tests come first (Open XML before ZIP, compound-file types before Flash authoring).
constexpr SignatureRow kRows[] = {
    {{"mpeg", "mpg", "vob"}, 15, MpegStream, "\x00"sv, kCarved, MpegEndCode},
    {{"mp4"}, 18, Mp4, ""sv, kCarved, EncoderNoteEnd},
    {{"rmvb", "rm"}, 23, RealMedia, "."sv, kCarved, RealMediaIndexEnd},
    {{"wmv", "asf", "wma"}, 24, Asf, "\x30"sv, kCarved, AsfFileProperties},
    {{"swf"}, 26, FlashMovie, "CF"sv, kCarved, FlashMovieLength},
    {{"avi"}, 22, Avi, "R"sv, kCarved, RiffLength},
    {{"flv"}, 27, FlashVideo, "F"sv, kCarved, FlashVideoTags},
    {{"3gp"}, 16, ThreeGpp, ""sv, kCarved, IsoMediaAtoms},
    {{"mkv"}, 19, Matroska, "\x1A"sv, kCarved, MatroskaSegment},
    {{"ts"}, 20, TransportStream, "\x47"sv, kCarved, TransportStreamExtent},
    {{"mts"}, 47, BdavStream, ""sv, kCarved, UntilBoundary6G},
    {{"mxf"}, 48, Mxf, "\x06"sv, kCarved, UntilBoundary6G},
    {{"mp3"}, 12, Id3v2, "I"sv, kCarved, Id3v1TagEnd},
    {{"mid"}, 13, Midi, "M"sv, kCarved, MidiTracks},
    {{"ape"}, 25, MonkeysAudio, "M"sv, kCarved, ApeTagEnd},
    {{"wav"}, 21, Wave, "R"sv, kCarved, RiffLength},
    {{"mov"}, 17, QuickTime, ""sv, kCarved, IsoMediaAtoms},
    {{"mp2"}, 11, MpegAudioLayer2, "\xFF"sv, kCarved, UntilBoundary256M},
    {{"mmf"}, 14, Smaf, "M"sv, kCarved, UntilBoundary256M},
    {{"gif"}, 31, Gif, "G"sv, kCarved, GifTrailer},
    {{"bmp", "dib"}, 29, Bitmap, "B"sv, kCarved, BitmapLength},
    {{"jpg", "jpeg", "jpe", "jfif"}, 10, Jpeg, "\xFF"sv, kCarved, JpegEndMarker},
    {{"png"}, 30, Png, "\x89"sv, kCarved, PngEndChunk},
    {{"psd"}, 28, Photoshop, "8"sv, kCarved, UntilBoundary128M},
    // Camera raw files are TIFF files too: they must be told apart before the TIFF row.
    {{"cr2"}, tc::kCr2, TiffRaw, "MI"sv, kCarved, TiffRawSize},
    {{"nef", "nrw"}, tc::kNef, TiffRaw, "MI"sv, kCarved, TiffRawSize},
    {{"arw"}, tc::kArw, TiffRaw, "MI"sv, kCarved, TiffRawSize},
    {{"dng"}, tc::kDng, TiffRaw, "MI"sv, kCarved, TiffRawSize},
    {{"orf"}, tc::kOrf, TiffRaw, "MI"sv, kCarved, TiffRawSize},
    {{"rw2"}, tc::kRw2, TiffRaw, "MI"sv, kCarved, TiffRawSize},
    {{"pef"}, tc::kPef, TiffRaw, "MI"sv, kCarved, TiffRawSize},
    {{"tif", "tiff"}, 32, Tiff, "MI"sv, kCarved, UntilBoundary128M},
    {{"ico"}, 46, Icon, "\x00"sv, kCarved, IconDirectory},
    {{"doc", "dot", "wps", "wpt"}, 0, CompoundFile, "\xD0"sv, kCarved, CompoundFileSize},
    {{"xls", "xlt", "xla", "et", "ett"}, 3, CompoundFile, "\xD0"sv, kCarved, CompoundFileSize},
    {{"ppt", "pot", "pps", "dps", "dpt"}, 5, CompoundFile, "\xD0"sv, kCarved, CompoundFileSize},
    {{"ole"}, 2, CompoundFile, "\xD0"sv, kCarved, CompoundFileSize},
    {{"docx", "docm", "dotm", "dotx"}, 1, OpenXml, ""sv, kCarved, OpenXmlEnd},
    {{"xlsx", "xlsb", "xlsm", "xlam", "xltx", "xltm"}, 4, OpenXml, ""sv, kCarved, OpenXmlEnd},
    {{"pptx", "pptm", "potx", "potm", "ppsx", "ppsm"}, 6, OpenXml, ""sv, kCarved, OpenXmlEnd},
    // No matcher answers 7: the row serves the extension check only, which it always fails.
    {{"mso07"}, 7, OpenXml, ""sv, kCarved, OpenXmlEnd},
    {{"pdf"}, 8, Pdf, "%"sv, kCarved, PdfEnd},
    {{"gz", "gzip"}, 36, Gzip, "\x1F"sv, kCarved, UntilBoundary6G},
    {{"7z"}, 34, SevenZip, "7"sv, kCarved, SevenZipEnd},
    {{"zip"}, 35, Zip, "P"sv, kCarved, ZipEnd},
    {{"rar"}, 37, Rar, "R"sv, kCarved, RarEndBlock},
    {{"cab"}, 33, Cabinet, "M"sv, kCarved, CabinetLength},
    {{"exe"}, 41, Executable, "M"sv, kRecognisedOnly, nullptr},
    {{"dll"}, 42, Executable, "M"sv, kRecognisedOnly, nullptr},
    {{"sys"}, 43, Executable, "M"sv, kRecognisedOnly, nullptr},
    {{"gho"}, 9, DiskImageBackup, "\xFE"sv, kRecognisedOnly, nullptr},
    {{"db"}, 39, Sqlite, "S"sv, kCarved, SqlitePages},
    {{"dbx"}, 40, OutlookExpress, "\xCF"sv, kCarved, UntilBoundary2G},
    {{"pst"}, 38, OutlookPersonalFolders, "!"sv, kCarved, UntilBoundary2G},
    // Compound files take every D0 CF 11 E0 first: this row serves the extension check.
    {{"fla"}, 44, FlashAuthoring, "\xD0"sv, kCarved, UntilBoundary256M},
    {{"ttf"}, 45, TrueType, "\x00"sv, kCarved, FontTables},
    {{"webp"}, tc::kWebp, Webp, "R"sv, kCarved, WebpSize},
    {{"heic", "heif"}, tc::kHeic, IsoImage, ""sv, kCarved, IsoImageSize},
    {{"avif"}, tc::kAvif, IsoImage, ""sv, kCarved, IsoImageSize},
    {{"cr3"}, tc::kCr3, IsoImage, ""sv, kCarved, IsoImageSize},
    {{"raf"}, tc::kRaf, Raf, "F"sv, kCarved, RafSize},
    {{"ogg", "ogv", "spx"}, tc::kOggVorbis, Ogg, "O"sv, kCarved, OggSize},
    {{"opus"}, tc::kOggOpus, Ogg, "O"sv, kCarved, OggSize},
    {{"oga"}, tc::kOggFlac, Ogg, "O"sv, kCarved, OggSize},
    {{"flac"}, tc::kFlac, Flac, "f"sv, kCarved, FlacSize},
    {{"mp3"}, tc::kMp3Frames, Mp3Frames, "\xFF"sv, kCarved, Mp3FramesSize},
    // Text has no fixed first byte beyond these: a mark, a byte-order mark or white space.
    {{"html", "htm", "xhtml"},
     tc::kHtml,
     MarkupText,
     kTextLead,
     kCarved,
     TextSize,
     AcceptAnyContent},
    {{"xml"}, tc::kXml, MarkupText, kTextLead, kCarved, TextSize, AcceptAnyContent},
    {{"svg"}, tc::kSvg, MarkupText, kTextLead, kCarved, TextSize, AcceptAnyContent},
    {{"ps"}, tc::kPostScript, MarkupText, kTextLead, kCarved, TextSize},
    {{"eps"}, tc::kEps, MarkupText, kTextLead, kCarved, TextSize},
    {{"rtf"}, tc::kRtf, MarkupText, kTextLead, kCarved, TextSize},
    {{"txt"}, tc::kText, MarkupText, kTextLead, kCarved, TextSize, AcceptAnyContent},
    {{"xz", "txz"}, tc::kXz, Xz, "\xFD"sv, kCarved, XzSize},
    {{"bz2", "tbz2", "tbz"}, tc::kBzip2, Bzip2, "B"sv, kCarved, Bzip2Size},
    {{"tar"}, tc::kTar, Tar, ""sv, kCarved, TarSize},
    {{"zst", "tzst"}, tc::kZstd, Zstd, "\x28"sv, kCarved, ZstdSize},
    // Terminating row.
    {{}, NoMatch, nullptr, ""sv, kRecognisedOnly, nullptr},
};
// The terminating row is left out of the count and of SignatureTable.
constexpr std::size_t kRowCount = std::size(kRows) - 1;
// Row numbers are stored in uint8_t and int8_t, so the table must stay below 128 rows; the sum,
// 77, must change with every added or removed row.
static_assert(kRowCount == 49 + 7 + 21);
static_assert(kRows[kRowCount].code == NoMatch);

// For every first byte, the rows whose matcher could accept a sector starting with it, in
// table order, with a run of rows sharing one matcher kept once: that matcher answers the same
// for each of them. Random data then meets a handful of cheap tests instead of 49.
struct RowIndex {
  // Per first byte, row numbers into kRows; only the first count[b] entries are meaningful.
  std::array<std::array<uint8_t, kRowCount>, 256> rows{};
  std::array<uint8_t, 256> count{};
  // Row of each type code's first appearance, or -1; detection reports that row's extension and
  // size finder.
  std::array<int8_t, type_codes::kEnd> first_row_of_code{};
};

RowIndex BuildIndex() {
  RowIndex index;
  index.first_row_of_code.fill(-1);
  for (std::size_t r = 0; r < kRowCount; ++r) {
    const SignatureRow& row = kRows[r];
    // Codes outside 0..kEnd and NoMatch get no entry, and a later row with a code already seen
    // never replaces the first.
    if (row.code >= 0 && row.code < type_codes::kEnd && row.code != NoMatch &&
        index.first_row_of_code[row.code] < 0) {
      index.first_row_of_code[row.code] = static_cast<int8_t>(r);
    }
    for (int b = 0; b < 256; ++b) {
      const bool may_lead = row.lead_bytes.empty() ||
                            row.lead_bytes.find(static_cast<char>(b)) != std::string_view::npos;
      if (!may_lead) continue;
      uint8_t& n = index.count[b];
      if (n > 0 && kRows[index.rows[b][n - 1]].matcher == row.matcher) continue;
      index.rows[b][n++] = static_cast<uint8_t>(r);
    }
  }
  return index;
}

// Built on first use; the language makes a function-local static's initialisation happen once,
// even across threads.
const RowIndex& Index() {
  static const RowIndex index = BuildIndex();
  return index;
}

struct WalkResult {
  const SignatureRow* row;  // where the walk stopped; null when no row answered
  TypeCode answer;
};

// Tries only the indexed rows for the first byte, in table order, and stops at the first matcher
// that does not answer NoMatch. The row returned is the one whose matcher answered, which may
// differ from the row that owns the answered code.
WalkResult WalkRows(DetectorContext& context, const uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return {nullptr, NoMatch};
  const RowIndex& index = Index();
  const uint8_t lead = bytes[0];
  const uint8_t n = index.count[lead];
  for (uint8_t i = 0; i < n; ++i) {
    const SignatureRow& row = kRows[index.rows[lead][i]];
    const TypeCode answer = row.matcher(context, bytes, length);
    if (answer != NoMatch) return {&row, answer};
  }
  return {nullptr, NoMatch};
}

// Only text is folded, and only ASCII A to Z, so lower must already be lower case, as every table
// extension is.
bool EqualsIgnoringCase(std::string_view lower, std::string_view text) {
  if (lower.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Compares text.size() bytes with no length check: the caller must know that many bytes are there.
bool StartsWith(const uint8_t* bytes, std::string_view text) {
  return std::memcmp(bytes, text.data(), text.size()) == 0;
}

bool Contains(const uint8_t* bytes, std::size_t length, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(bytes), length).find(text) !=
         std::string_view::npos;
}

}  // namespace

std::span<const SignatureRow> SignatureTable() { return {kRows, kRowCount}; }

std::optional<Detection> DetectAtSector(DetectorContext& context, uint64_t sector,
                                        const uint8_t* bytes, std::size_t length) {
  // Set before the walk because matchers that read further sectors start from these fields.
  context.candidate_start = sector;
  context.current_sector = sector;
  const WalkResult walk = WalkRows(context, bytes, length);
  // Defaults left in the context whenever no carvable row answers.
  context.StreamFlag = true;
  context.TimecodeFlag = false;
  // A recognised-only answer, such as an executable, still ends the walk, so later rows are not
  // tried for these bytes and the sector yields no detection.
  if (walk.row == nullptr || walk.row->carving == Carving::kRecognisedOnly) return std::nullopt;
  // Codes 20 and 47 are the transport-stream and BDAV rows' codes in the table.
  context.StreamFlag = walk.answer == 20;
  context.TimecodeFlag = walk.answer == 47;
  // The answer may name a later row than the one whose matcher gave it (a workbook found by
  // the first compound-file row).
  const int8_t r = walk.answer >= 0 && walk.answer < type_codes::kEnd && walk.answer != NoMatch
                       ? Index().first_row_of_code[walk.answer]
                       : -1;
  if (r < 0) return std::nullopt;
  const SignatureRow& row = kRows[r];
  // The extension reported is the first one listed in that row, so a JPEG answer gives jpg.
  return Detection{walk.answer, row.extensions[0], row.size_finder, &row};
}

// Finds the first row listing the extension, case folded, and judges the bytes by that row alone,
// ignoring its lead bytes; an extension in no row passes with 1. A content check replaces the
// matcher where a row has one; otherwise the matcher must answer the row's own code, so mp3 is
// always judged by the ID3v2 row, code 12, never by the later frame row.
int CheckExtensionSignature(DetectorContext& context, const uint8_t* bytes, std::size_t length,
                            std::string_view extension, SectorSource* source, uint32_t unit,
                            uint64_t sector) {
  for (std::size_t r = 0; r < kRowCount; ++r) {
    const SignatureRow& row = kRows[r];
    for (std::string_view e : row.extensions) {
      if (e.empty() || !EqualsIgnoringCase(e, extension)) continue;
      // The caller's source, unit and sector go into the context so matchers that read further
      // sectors read them from this source.
      context.unit = unit;
      context.source = source;
      context.candidate_start = sector;
      context.current_sector = sector;
      context.StreamFlag = false;
      if (row.content_check != nullptr) return row.content_check(bytes, length) ? 1 : 0;
      return row.matcher(context, bytes, length) == row.code ? 1 : 0;
    }
  }
  return 1;
}

bool IsBoundarySector(DetectorContext& context, const uint8_t* bytes, uint32_t unit,
                      StreamHeaders stream_headers) {
  // Advanced before the walk, so current_sector names the tested sector when calls come for
  // consecutive sectors.
  ++context.current_sector;
  const WalkResult walk = WalkRows(context, bytes, unit);
  // Any row counts, recognised-only ones included, except an MPEG stream answer (15) when the
  // caller asks to ignore stream headers.
  if (walk.row != nullptr && !(walk.answer == 15 && stream_headers == StreamHeaders::kIgnore)) {
    return true;
  }
  return IsFileSystemSector(bytes, unit);
}

bool IsFileSystemSector(const uint8_t* bytes, uint32_t unit) {
  // Below 32 bytes no test runs; 32 covers the widest fixed read below, eight name bytes from
  // offset 3.
  if (bytes == nullptr || unit < 32) return false;
  // FILE and INDX start NTFS file records and index records.
  if (StartsWith(bytes, "FILE"sv) || StartsWith(bytes, "INDX"sv)) return true;
  // The log file's restart area names its file system in UTF-16.
  if (StartsWith(bytes, "RSTR"sv) && Contains(bytes, unit, "N\0T\0F\0S\0"sv)) return true;
  // The attribute definition table starts with "$STANDARD_INFORMATION".
  if (StartsWith(bytes, "$\0S\0T\0A\0"sv)) return true;
  // A jump instruction (EB xx 90) followed at offset 3 by a known OEM name marks a FAT, NTFS or
  // exFAT boot sector.
  if (bytes[0] == 0xEB && bytes[2] == 0x90) {
    static constexpr std::string_view kOemNames[] = {"MSDOS5.0"sv, "MSWIN4.0"sv, "MSWIN4.1"sv,
                                                     "NTFS    "sv, "EXFAT   "sv};
    for (std::string_view name : kOemNames) {
      if (StartsWith(bytes + 3, name)) return true;
    }
  }
  // Otherwise the directory-sector test runs over the whole unit.
  return IsDirectorySector({bytes, unit});
}

}  // namespace keldrin
