/*
 * Reads a title, an artist, a camera and creation and change dates out of carved files so they can
 * be given names. ReadFileMetadata picks a parser family from the extension and wraps the caller's
 * read callback in one BudgetedReader, which caps both the number of reads and the bytes read for
 * that file. The families are EXIF in JPEG, TIFF and raw files, the PDF Info dictionary or XMP,
 * the metadata part of ZIP-based documents, ID3 and Vorbis comments, and MP4 boxes. Every parser
 * answers nullopt when it finds nothing usable, and dates pass through Checked before they are
 * kept. DateName and CleanMetadataName turn the result into a file name, and CivilToFileTime turns
 * a date into 100-nanosecond ticks since 1601.
 */
#include "carving/file_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace keldrin {
namespace {

using Bytes = std::span<const uint8_t>;

// The 64 KiB windows read at the start and at the end of a file by the PDF, TIFF, Ogg and MP3
// parsers; JPEG may read up to kHeadBytes + 16.
constexpr std::size_t kHeadBytes = 64 * 1024;
constexpr std::size_t kTailBytes = 64 * 1024;
// XML members of office files and one udta box: larger ones hold no title worth the time.
constexpr std::size_t kMemberBytes = 96 * 1024;

// These readers do no bounds checks, so callers must already know the bytes exist. For example,
// Be16 of {0x01, 0x02} is 0x0102, which is 258.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// The high half comes first: Be32 of the first four bytes is shifted left by 32, then OR-ed with
// Be32 of the next four.
uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }
// The byte order is reversed, so the same bytes {0x01, 0x02} give 0x0201, which is 513.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// A view over the same memory with no copy, so it is valid only while the bytes it views are
// alive.
std::string_view AsText(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The test at <= size comes first so that size - at cannot wrap. A text that would run past the
// end gives false instead of reading out of range.
bool Has(Bytes bytes, std::size_t at, std::string_view text) {
  return at <= bytes.size() && bytes.size() - at >= text.size() &&
         std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// Encodes one code point as one to four bytes. It does not check the code point, so callers pass
// only values they have checked. Example: U+00E9 becomes 0xC0|(0xE9>>6) = 0xC3 and then
// 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Each Latin-1 byte equals its code point, so widening it is enough. Bytes 0x80 to 0xFF become two
// UTF-8 bytes each.
std::string Latin1ToUtf8(Bytes bytes) {
  std::string out;
  for (uint8_t b : bytes) AppendUtf8(out, b);
  return out;
}

// UTF-16 in the given byte order; a byte-order mark, where present, decides instead.
std::string Utf16BytesToUtf8(Bytes bytes, bool big_endian) {
  std::size_t at = 0;
  // A byte-order mark overrides the byte order the caller passed and is skipped by starting at 2.
  if (bytes.size() >= 2) {
    if (bytes[0] == 0xFE && bytes[1] == 0xFF)
      big_endian = true, at = 2;
    else if (bytes[0] == 0xFF && bytes[1] == 0xFE)
      big_endian = false, at = 2;
  }
  std::u16string units;
  // The loop needs two bytes per unit, so an odd trailing byte is dropped.
  for (; at + 1 < bytes.size(); at += 2) {
    units += static_cast<char16_t>(big_endian ? Be16(&bytes[at]) : Le16(&bytes[at]));
  }
  return platform::Utf16ToUtf8(units);
}

// NUL counts as blank because fixed-width tag fields are padded with it.
std::string Trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Digits at text[at, at+n) as a number; -1 when any is not a digit or the text is short.
int Digits(std::string_view text, std::size_t at, std::size_t n) {
  // at is tested before size - at is computed so the subtraction cannot wrap. Example:
  // Digits("2019:07", 5, 2) is 7, and Digits("2019:0x", 5, 2) is -1.
  if (at > text.size() || text.size() - at < n) return -1;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. Each year is treated as
// starting in March so that a leap day falls at the year's end, and eras are 400-year cycles of
// 146097 days. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilTime CivilFromUnix(int64_t seconds) {
  // Division truncates toward zero, so a negative remainder is moved into the previous day. That
  // keeps rest in [0, 86400). Example: -1 gives days -1 and rest 86399, which is 1969-12-31
  // 23:59:59.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) rest += 86400, --days;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month is counted from March. An mp of 10 or 11 is January or February of the next civil
  // year, which is why the year gains (m <= 2).
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime t;
  t.year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  // The seconds are taken as UTC, so no zone offset applies.
  t.offset_minutes = 0;
  return t;
}

// Cameras and writers leave 0000:00:00 and the like where they knew no date; dates before
// digital files existed are as unlikely.
std::optional<CivilTime> Checked(const CivilTime& t) {
  // Valid rejects impossible fields, including any -1 left by Digits, and the year window rejects
  // dates too early or late to be real.
  if (!t.Valid() || t.year < 1980 || t.year > 2200) return std::nullopt;
  return t;
}

// "2019:07:14 15:22:31", EXIF's form.
std::optional<CivilTime> ParseExifDate(std::string_view text) {
  // Only the digit positions are read and the separators are never checked, so "2019-07-14
  // 15:22:31" parses too. A short or partly blank string leaves a -1 that Checked rejects.
  CivilTime t;
  t.year = Digits(text, 0, 4);
  t.month = Digits(text, 5, 2);
  t.day = Digits(text, 8, 2);
  t.hour = Digits(text, 11, 2);
  t.minute = Digits(text, 14, 2);
  t.second = Digits(text, 17, 2);
  return Checked(t);
}

// "+02:00", "-0530", "Z".
std::optional<int> ParseOffset(std::string_view text) {
  // Example: "+02:00" has a colon at 3, so minutes are read at 4, giving 120. "-0530" reads
  // minutes at 3, giving -330. PDF's "+02'00'" is handled by the apostrophe test.
  if (text.empty()) return std::nullopt;
  if (text[0] == 'Z') return 0;
  if (text[0] != '+' && text[0] != '-') return std::nullopt;
  const int hours = Digits(text, 1, 2);
  int minutes = Digits(text, text.size() > 3 && (text[3] == ':' || text[3] == '\'') ? 4 : 3, 2);
  // Hours above 14 reject the offset. Missing or bad minutes only count as 0, so "+02" still gives
  // 120.
  if (hours < 0 || hours > 14) return std::nullopt;
  if (minutes < 0 || minutes > 59) minutes = 0;
  const int total = hours * 60 + minutes;
  return text[0] == '-' ? -total : total;
}

// ISO 8601 as XML metadata writes it: "2019-07-14T15:22:31Z", fractions and zones optional.
std::optional<CivilTime> ParseIsoDate(std::string_view text) {
  CivilTime t;
  // The date fields are read before the separator check. Short text makes Digits return -1, and
  // the check on the next lines rejects it either way.
  t.year = Digits(text, 0, 4);
  t.month = Digits(text, 5, 2);
  t.day = Digits(text, 8, 2);
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // A time is read only when there are at least 19 characters with 'T' or a space at index 10.
  // Fractional digits after '.' are skipped so the zone parse starts after them. A missing zone
  // leaves the offset empty.
  if (text.size() >= 19 && (text[10] == 'T' || text[10] == ' ')) {
    t.hour = Digits(text, 11, 2);
    t.minute = Digits(text, 14, 2);
    t.second = Digits(text, 17, 2);
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
      ++at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    t.offset_minutes = ParseOffset(text.substr(at));
  }
  return Checked(t);
}

// "D:20190714152231+02'00'": everything after the year may be left out.
std::optional<CivilTime> ParsePdfDate(std::string_view text) {
  // Month and day default to 1, and the loop stops at the first two-digit field that is missing,
  // so "D:2019" is 2019-01-01. at advances two per field kept, so the zone is read right after the
  // last one. The full example sets all five fields, stops at 14 and reads "+02'00'" as 120.
  if (text.starts_with("D:")) text.remove_prefix(2);
  CivilTime t;
  t.year = Digits(text, 0, 4);
  t.month = 1;
  t.day = 1;
  const int parts[] = {Digits(text, 4, 2), Digits(text, 6, 2), Digits(text, 8, 2),
                       Digits(text, 10, 2), Digits(text, 12, 2)};
  // Pairs each entry of parts with the field it fills, in the same order.
  int* fields[] = {&t.month, &t.day, &t.hour, &t.minute, &t.second};
  std::size_t at = 4;
  for (int i = 0; i < 5 && parts[i] >= 0; ++i, at += 2) *fields[i] = parts[i];
  // min keeps the start within the text when it is shorter than the four year digits.
  t.offset_minutes = ParseOffset(text.substr(std::min(at, text.size())));
  return Checked(t);
}

// ---------------------------------------------------------------------------------------------
// EXIF

struct Tiff {
  // The byte order is chosen once, from "II" or "MM". U16 and U32 index without checks, so every
  // caller tests the offset first.
  Bytes bytes;
  bool little;
  uint16_t U16(std::size_t at) const { return little ? Le16(&bytes[at]) : Be16(&bytes[at]); }
  uint32_t U32(std::size_t at) const { return little ? Le32(&bytes[at]) : Be32(&bytes[at]); }
};

// Raw strings gathered from IFD0 and the Exif IFD into one object. A later entry with the same tag
// overwrites an earlier one. exif_ifd holds the offset of the Exif IFD, relative to the TIFF
// header.
struct IfdText {
  std::string make, model, taken, digitized, offset;
  uint32_t exif_ifd = 0;
};

// An ASCII value of the entry at `at`: inline when it fits in four bytes, else at its offset.
std::string AsciiValue(const Tiff& tiff, std::size_t at) {
  // Only type 2 entries are read, and at most 256 bytes. Values of four bytes or fewer sit inline
  // in the entry's value field at at + 8; longer ones are stored at the offset found there, and
  // that whole range must fit in the block.
  if (tiff.U16(at + 2) != 2) return {};
  const uint32_t count = tiff.U32(at + 4);
  if (count == 0 || count > 256) return {};
  std::size_t start = at + 8;
  if (count > 4) {
    start = tiff.U32(at + 8);
    if (start > tiff.bytes.size() || tiff.bytes.size() - start < count) return {};
  }
  std::string_view text = AsText(tiff.bytes.subspan(start, count));
  // Cut at the first NUL, since EXIF strings are NUL-terminated and often padded.
  text = text.substr(0, text.find('\0'));
  return Trim(text);
}

void ReadIfd(const Tiff& tiff, uint32_t offset, IfdText& out) {
  // Offsets under 8 are rejected, because those bytes hold the TIFF header itself; that also
  // rejects a zero offset.
  if (offset < 8 || offset > tiff.bytes.size() || tiff.bytes.size() - offset < 2) return;
  const std::size_t count = tiff.U16(offset);
  // The entries that fit: a count past the block's end reads what is there.
  const std::size_t fit = std::min(count, (tiff.bytes.size() - offset - 2) / 12);
  for (std::size_t i = 0; i < fit; ++i) {
    const std::size_t at = offset + 2 + i * 12;
    // Each tag fills the IfdText field its case names. An entry with any other tag is passed over.
    switch (tiff.U16(at)) {
      case 0x010F:
        out.make = AsciiValue(tiff, at);
        break;
      case 0x0110:
        out.model = AsciiValue(tiff, at);
        break;
      case 0x9003:
        out.taken = AsciiValue(tiff, at);
        break;
      case 0x9004:
        out.digitized = AsciiValue(tiff, at);
        break;
      case 0x9011:
        out.offset = AsciiValue(tiff, at);
        break;
      case 0x8769:
        // The pointer is taken only when the entry's type is 4 or 13, and the offset is read from
        // the value field at at + 8.
        if (tiff.U16(at + 2) == 4 || tiff.U16(at + 2) == 13) out.exif_ifd = tiff.U32(at + 8);
        break;
      default:
        break;
    }
  }
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which would be undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Canon" + "Canon EOS 80D" is "Canon EOS 80D"; "Apple" + "iPhone 12" is "Apple iPhone 12";
// "NIKON CORPORATION" + "NIKON D750" is "NIKON D750".
std::string CameraName(const std::string& make, const std::string& model) {
  // The brand is make up to its first space. An empty model gives the brand alone, and an empty
  // make gives the model unchanged. The prefix test ignores case.
  const std::string brand = make.substr(0, make.find(' '));
  if (model.empty()) return brand;
  if (brand.empty() || LowerAscii(model).starts_with(LowerAscii(brand))) return model;
  return brand + " " + model;
}

// The Exif blocks of formats that hold one somewhere inside (HEIF, CR3, RAF): the first one
// in bytes that reads.
std::optional<FileMetadata> FindExifBlock(Bytes bytes) {
  using namespace std::string_view_literals;
  const std::string_view text = AsText(bytes);
  // Up to 8 occurrences of the marker are tried, and the next one is tried when a block fails to
  // parse. The 6 bytes skipped are the marker itself, so ReadExifBlock starts at the TIFF header.
  int tries = 0;
  for (std::size_t at = text.find("Exif\0\0"sv); at != std::string_view::npos && tries < 8;
       at = text.find("Exif\0\0"sv, at + 1), ++tries) {
    if (auto found = ReadExifBlock(bytes.subspan(at + 6))) return found;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Text of PDF objects and XML

// PDFDocEncoding's 0x80..0xA0; the rest above 0xA0 is Latin-1.
constexpr std::array<char16_t, 33> kPdfDocHigh = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC};

// A UTF-16BE mark makes the string UTF-16. A UTF-8 mark is stripped and the rest is kept as UTF-8.
// Otherwise the string is PDFDocEncoding: bytes 0x80 to 0xA0 go through the table, whose 33
// entries match b - 0x80 from 0 to 32, and every other byte is its Latin-1 code point.
std::string PdfTextToUtf8(const std::string& raw) {
  const Bytes bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    return Utf16BytesToUtf8(bytes, true);
  }
  if (Has(bytes, 0, "\xEF\xBB\xBF")) return raw.substr(3);
  std::string out;
  for (uint8_t b : bytes) {
    if (b >= 0x80 && b <= 0xA0) {
      AppendUtf8(out, kPdfDocHigh[b - 0x80]);
    } else {
      AppendUtf8(out, b);
    }
  }
  return out;
}

// PDF whitespace, which includes form feed and NUL. The XML tag matching below reuses it.
bool PdfSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}

// -1 marks a character that is not a hex digit, and callers test for it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The string object at text[at]: a literal "(...)" with its escapes and nested brackets, or a
// hex string "<...>". Its raw bytes.
std::optional<std::string> PdfString(std::string_view text, std::size_t at) {
  while (at < text.size() && PdfSpace(text[at])) ++at;
  if (at >= text.size()) return std::nullopt;
  std::string out;
  // In a hex string, whitespace between digits is skipped and any other non-hex character fails. A
  // missing '>' fails. An odd final digit is padded with a zero, so "<4>" is the byte 0x40.
  if (text[at] == '<') {
    int high = -1;
    for (++at; at < text.size() && text[at] != '>'; ++at) {
      const int v = HexValue(text[at]);
      if (v < 0) {
        if (PdfSpace(text[at])) continue;
        return std::nullopt;
      }
      if (high < 0) {
        high = v;
      } else {
        out += static_cast<char>(high << 4 | v);
        high = -1;
      }
    }
    if (at >= text.size()) return std::nullopt;
    if (high >= 0) out += static_cast<char>(high << 4);
    return out;
  }
  if (text[at] != '(') return std::nullopt;
  // depth counts unescaped brackets, so "(a(b)c)" gives "a(b)c" and only the bracket that balances
  // the first one ends the string. Running out of text first gives nullopt.
  int depth = 1;
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '\\') {
      if (++at >= text.size()) return std::nullopt;
      c = text[at];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        // A backslash before a line end continues the line and adds nothing. CR LF counts as one
        // line end.
        case '\r':
          if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
          break;
        case '\n':
          break;
        default:
          // Up to three octal digits make one byte, so "\101" is 65, 'A'. The --at undoes the step
          // past the last digit, because the outer loop's ++at would otherwise skip the next
          // character.
          if (c >= '0' && c <= '7') {
            int v = 0;
            for (int n = 0; n < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7';
                 ++n, ++at) {
              v = v * 8 + (text[at] - '0');
            }
            --at;
            out += static_cast<char>(v & 0xFF);
          } else {
            // Any other escaped character stands for itself, so "\(" and "\\" give "(" and "\".
            out += c;
          }
      }
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return out;
    out += c;
  }
  return std::nullopt;
}

// The value of /Key in a dictionary's text (a string object), the key matched whole.
std::optional<std::string> PdfDictString(std::string_view dict, std::string_view key) {
  // A match followed by a letter or digit is a longer key, such as "/TitleX", and is skipped. When
  // the value is not a string object (for example an indirect reference), PdfString fails and the
  // search goes on to the next occurrence.
  for (std::size_t at = dict.find(key); at != std::string_view::npos; at = dict.find(key, at + 1)) {
    const std::size_t after = at + key.size();
    if (after < dict.size() && std::isalnum(static_cast<unsigned char>(dict[after]))) continue;
    if (auto value = PdfString(dict, after)) return value;
  }
  return std::nullopt;
}

std::string DecodeXmlText(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // Markup is dropped, so the text of nested elements joins the result directly.
    if (text[at] == '<') {  // markup inside the element (XMP's rdf:Alt and rdf:li)
      const std::size_t end = text.find('>', at);
      if (end == std::string_view::npos) break;
      at = end + 1;
      continue;
    }
    if (text[at] == '&') {
      const std::size_t end = text.find(';', at);
      // Only the five named entities and numeric references are decoded. An unknown name, or a ';'
      // more than 10 characters away, leaves the '&' as literal text.
      if (end != std::string_view::npos && end - at <= 10) {
        const std::string_view name = text.substr(at + 1, end - at - 1);
        char32_t c = 0;
        if (name == "amp")
          c = '&';
        else if (name == "lt")
          c = '<';
        else if (name == "gt")
          c = '>';
        else if (name == "quot")
          c = '"';
        else if (name == "apos")
          c = '\'';
        else if (name.size() > 1 && name[0] == '#') {
          // Example: "&#x41;" and "&#65;" both give 'A'. A bad digit turns the whole reference
          // into U+FFFD.
          const bool hex = name[1] == 'x' || name[1] == 'X';
          uint32_t v = 0;
          for (char d : name.substr(hex ? 2 : 1)) {
            const int digit = hex ? HexValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
            // The check comes before the multiply, so v stops growing once it passes the largest
            // code point and cannot wrap.
            if (digit < 0 || v > 0x10FFFF) {
              v = 0xFFFD;
              break;
            }
            v = v * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
          }
          // Zero, values past U+10FFFF and surrogates all become U+FFFD. That also keeps c
          // non-zero, so a numeric reference is always consumed.
          c = v == 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000) ? 0xFFFD : v;
        }
        if (c != 0) {
          AppendUtf8(out, c);
          at = end + 1;
          continue;
        }
      }
    }
    out += text[at++];
  }
  return Trim(out);
}

// The text of the first <tag ...>...</tag> element (nested markup removed).
std::optional<std::string> XmlElement(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    // The tag name must be followed by '>' or whitespace, so "<dc:titleX" is not taken for
    // "<dc:title".
    if (after >= xml.size() || (xml[after] != '>' && !PdfSpace(xml[after]))) continue;
    const std::size_t start = xml.find('>', after);
    // A self-closing element has no text, so the search moves on to the next opening.
    if (start == std::string_view::npos || xml[start - 1] == '/') continue;
    const std::size_t end = xml.find("</" + std::string(tag), start);
    // The element runs to the first closing tag after its start. When none exists, the search
    // gives up instead of trying later openings.
    if (end == std::string_view::npos) return std::nullopt;
    return DecodeXmlText(xml.substr(start + 1, end - start - 1));
  }
  return std::nullopt;
}

// XMP also writes simple properties as attributes: xmp:CreateDate="...".
std::optional<std::string> XmlValue(std::string_view xml, std::string_view name) {
  // The element form is preferred, and the attribute form is used only when no element matches.
  // The attribute is the first name="..." anywhere in the text.
  if (auto element = XmlElement(xml, name)) return element;
  const std::string attribute = std::string(name) + "=\"";
  const std::size_t at = xml.find(attribute);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + attribute.size();
  const std::size_t end = xml.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return DecodeXmlText(xml.substr(start, end - start));
}

std::optional<CivilTime> XmlDate(std::string_view xml,
                                 std::initializer_list<std::string_view> names) {
  // Names are tried in order. A later name is used when an earlier one is missing or its text is
  // not a valid date.
  for (std::string_view name : names) {
    if (auto text = XmlValue(xml, name)) {
      if (auto time = ParseIsoDate(*text)) return time;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Reading the carved file within a budget

class BudgetedReader {
 public:
  // Keeps a reference to the callback, not a copy, so the callback must outlive the reader. The
  // budget counts calls and bytes across all reads of one file.
  BudgetedReader(uint64_t size, const ReadBytesFn& read) : size_(size), read_(read) {}
  uint64_t size() const { return size_; }
  // Up to n bytes from offset, fewer at the file's end or when the budget runs out.
  std::vector<uint8_t> Read(uint64_t offset, std::size_t n) {
    std::vector<uint8_t> out;
    // Once either budget is spent, every later Read is empty, and parsers then see short data and
    // stop.
    if (offset >= size_ || reads_ >= kMetadataReadBudget || spent_ >= kMetadataByteBudget) {
      return out;
    }
    // The request is clipped to the file's end and to the bytes left in the budget. spent_ is
    // charged the clipped request even when the callback delivers fewer.
    n = static_cast<std::size_t>(
        std::min<uint64_t>({n, size_ - offset, kMetadataByteBudget - spent_}));
    out.resize(n);
    ++reads_;
    spent_ += n;
    // The callback may deliver fewer bytes; the min also keeps a callback that reports more than
    // the buffer from growing it.
    out.resize(std::min(read_(offset, out), n));
    return out;
  }
  std::vector<uint8_t> Tail(std::size_t n) {
    // Example: with size 100 and n 128, from is 0 and the whole 100-byte file is read.
    const uint64_t from = size_ > n ? size_ - n : 0;
    return Read(from, static_cast<std::size_t>(size_ - from));
  }

 private:
  uint64_t size_;
  const ReadBytesFn& read_;
  int reads_ = 0;
  std::size_t spent_ = 0;
};

ReadBytesFn MemoryReader(Bytes bytes) {
  // The span is captured, not the bytes behind it, so that memory must stay alive as long as the
  // function is used.
  return [bytes](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - offset);
    std::memcpy(out.data(), bytes.data() + offset, n);
    return n;
  };
}

// ---------------------------------------------------------------------------------------------
// PDF

// The trailer's "/Info N G R": object number and generation.
std::optional<std::pair<uint32_t, uint32_t>> PdfInfoRef(std::string_view text) {
  // The search starts at the end and walks back, so the Info reference of the last trailer wins.
  // Each occurrence must be followed by two numbers and 'R'; "/Info 12 0 R" gives (12, 0). An
  // occurrence that does not fit is passed over.
  for (std::size_t at = text.rfind("/Info"); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind("/Info", at - 1)) {
    std::size_t p = at + 5;
    uint64_t numbers[2] = {0, 0};
    bool ok = true;
    for (uint64_t& number : numbers) {
      while (p < text.size() && PdfSpace(text[p])) ++p;
      const std::size_t start = p;
      // A number stops growing at 2^30, which bounds it before the cast to 32 bits.
      while (p < text.size() && text[p] >= '0' && text[p] <= '9' && number < 1u << 30) {
        number = number * 10 + static_cast<uint64_t>(text[p++] - '0');
      }
      ok = ok && p > start;
    }
    while (p < text.size() && PdfSpace(text[p])) ++p;
    if (ok && p < text.size() && text[p] == 'R') {
      return std::pair{static_cast<uint32_t>(numbers[0]), static_cast<uint32_t>(numbers[1])};
    }
  }
  return std::nullopt;
}

// The dictionary text of object "N G obj" in text; the last definition, since an update
// appended to the file redefines the objects it changes.
std::optional<std::string_view> PdfObject(std::string_view text, uint32_t number,
                                          uint32_t generation) {
  // Example: object 12, generation 0 looks for "12 0 obj".
  const std::string head = std::to_string(number) + " " + std::to_string(generation) + " obj";
  for (std::size_t at = text.rfind(head); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(head, at - 1)) {
    // A match must sit at the start or after whitespace, so "112 0 obj" is not taken for object
    // 12.
    if (at > 0 && !PdfSpace(text[at - 1])) continue;
    const std::size_t end = text.find("endobj", at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    // The body runs to "endobj", or to the end of the text, and is cut at 16 KiB.
    return text.substr(at + head.size(), std::min<std::size_t>(stop - at - head.size(), 16384));
  }
  return std::nullopt;
}

// A classic cross-reference table's offset of object `number`.
std::optional<uint64_t> PdfXrefOffset(BudgetedReader& reader, std::string_view tail,
                                      uint32_t number) {
  // The number after "startxref" is the byte offset of the cross-reference section, read from the
  // last occurrence in the tail.
  const std::size_t at = tail.rfind("startxref");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t p = at + 9;
  while (p < tail.size() && PdfSpace(tail[p])) ++p;
  uint64_t xref = 0;
  for (; p < tail.size() && tail[p] >= '0' && tail[p] <= '9' && xref < (1ull << 50); ++p) {
    xref = xref * 10 + static_cast<uint64_t>(tail[p] - '0');
  }
  const std::vector<uint8_t> table = reader.Read(xref, 32 * 1024);
  std::string_view text = AsText(table);
  // Only classic tables starting with "xref" are read. Any other section at that offset gives
  // nullopt.
  if (!text.starts_with("xref")) return std::nullopt;
  p = 4;
  auto number_at = [&](uint64_t& value) {
    while (p < text.size() && PdfSpace(text[p])) ++p;
    const std::size_t start = p;
    value = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9' && value < (1ull << 40); ++p) {
      value = value * 10 + static_cast<uint64_t>(text[p] - '0');
    }
    return p > start;
  };
  // Each subsection is a first object number and a count, followed by 20-byte entries whose first
  // 10 characters are the byte offset. At most 64 subsections are walked.
  for (int sections = 0; sections < 64; ++sections) {
    uint64_t first = 0, count = 0;
    if (!number_at(first) || !number_at(count)) return std::nullopt;
    while (p < text.size() && PdfSpace(text[p])) ++p;
    if (number >= first && number - first < count) {
      // Example: in subsection "0 20", object 12 sits at p + 12 * 20. Its offset "0000012345" is
      // read as two five-digit halves, 0 * 100000 + 12345, so each half stays within int.
      const std::size_t entry = p + static_cast<std::size_t>(number - first) * 20;
      if (entry + 10 > text.size()) return std::nullopt;
      const int64_t offset = Digits(text, entry, 5) * 100000ll + Digits(text, entry + 5, 5);
      if (Digits(text, entry, 5) < 0 || Digits(text, entry + 5, 5) < 0) return std::nullopt;
      return static_cast<uint64_t>(offset);
    }
    // A count larger than the text could hold stops the walk before p is moved past it.
    if (count > text.size() / 20) return std::nullopt;
    p += static_cast<std::size_t>(count) * 20;
  }
  return std::nullopt;
}

std::optional<FileMetadata> PdfFromReader(BudgetedReader& reader) {
  const std::vector<uint8_t> head = reader.Read(0, kHeadBytes);
  if (!Has(head, 0, "%PDF")) return std::nullopt;
  // The tail is read only when the head did not already cover the whole file, so a small file is
  // not read twice.
  const std::vector<uint8_t> tail =
      reader.size() > head.size() ? reader.Tail(kTailBytes) : std::vector<uint8_t>();
  const std::string_view head_text = AsText(head), tail_text = AsText(tail);
  FileMetadata meta;
  std::optional<std::string_view> info;
  std::vector<uint8_t> far;
  // The tail is searched before the head, and a found object is looked for in the tail, then the
  // head, then at the offset given by the cross-reference table.
  std::optional<std::pair<uint32_t, uint32_t>> ref = PdfInfoRef(tail_text);
  if (!ref) ref = PdfInfoRef(head_text);
  if (ref) {
    info = PdfObject(tail_text, ref->first, ref->second);
    if (!info) info = PdfObject(head_text, ref->first, ref->second);
    if (!info) {
      if (auto offset = PdfXrefOffset(reader, tail_text, ref->first)) {
        far = reader.Read(*offset, 16 * 1024);
        info = PdfObject(AsText(far), ref->first, ref->second);
      }
    }
  }
  if (info) {
    if (auto title = PdfDictString(*info, "/Title")) meta.name = Trim(PdfTextToUtf8(*title));
    if (auto date = PdfDictString(*info, "/CreationDate")) meta.created = ParsePdfDate(*date);
    if (auto date = PdfDictString(*info, "/ModDate")) meta.modified = ParsePdfDate(*date);
  }
  // XMP is tried only when the Info dictionary gave no title. It then supplies the name and any
  // date the Info dictionary left empty, from the first packet that yields metadata.
  if (meta.name.empty()) {
    for (std::string_view text : {head_text, tail_text}) {
      const std::size_t at = text.find("<x:xmpmeta");
      if (at == std::string_view::npos) continue;
      const std::size_t end = text.find("</x:xmpmeta", at);
      // When no closing tag is found, the length passed is npos, so substr keeps everything to the
      // end.
      auto xmp = ReadXmlMetadata(text.substr(at, end == std::string_view::npos ? end : end - at));
      if (!xmp) continue;
      meta.name = xmp->name;
      if (!meta.created) meta.created = xmp->created;
      if (!meta.modified) meta.modified = xmp->modified;
      break;
    }
  }
  if (meta.Empty()) return std::nullopt;
  return meta;
}

// ---------------------------------------------------------------------------------------------
// ZIP documents

// A member's bytes, stored or deflated, at most kMemberBytes of them.
std::optional<std::string> ZipMember(BudgetedReader& reader, uint64_t local_offset, uint16_t method,
                                     uint32_t compressed) {
  // A local header has 30 fixed bytes, and the name and extra-field lengths at 26 and 28 place the
  // start of the data after them.
  const std::vector<uint8_t> header = reader.Read(local_offset, 30);
  if (header.size() < 30 || !Has(header, 0, "PK\x03\x04")) return std::nullopt;
  const uint64_t data = local_offset + 30 + Le16(&header[26]) + Le16(&header[28]);
  // A member written with a data descriptor may say 0 here: inflate finds its own end.
  const std::size_t want =
      compressed == 0 ? kMemberBytes : std::min<std::size_t>(compressed, kMemberBytes);
  const std::vector<uint8_t> packed = reader.Read(data, want);
  // Method 0 is stored data, taken as it is, and method 8 is deflate. Any other method gives
  // nullopt.
  if (method == 0) return std::string(AsText(packed));
  if (method != 8) return std::nullopt;
  // The output is capped at kMemberBytes. A larger member ends with the buffer full, or input that
  // stops short ends early, and inflate's status is then accepted, so the prefix produced so far
  // is kept.
  std::string out(kMemberBytes, '\0');
  z_stream z{};
  // A negative window size selects raw deflate, because ZIP members carry no zlib header.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (status != Z_STREAM_END && status != Z_BUF_ERROR && status != Z_OK) return std::nullopt;
  out.resize(produced);
  return out;
}

// Office Open XML's core properties, OpenDocument's meta part, an EPUB's package document.
bool IsMetaMember(std::string_view name) {
  return name == "docProps/core.xml" || name == "meta.xml" ||
         (name.ends_with(".opf") && name.size() < 128);
}

std::optional<FileMetadata> ZipFromReader(BudgetedReader& reader) {
  std::optional<std::string> xml;
  // The central directory names every member with its place.
  const std::vector<uint8_t> tail = reader.Tail(65557);
  const std::string_view tail_text = AsText(tail);
  const std::size_t eocd = tail_text.rfind("PK\x05\x06");
  if (eocd != std::string_view::npos && tail.size() - eocd >= 22) {
    // The end record holds the directory's size at 12 and its offset at 16. Only 64 KiB of the
    // directory is read.
    const uint32_t cd_size = Le32(&tail[eocd + 12]);
    const uint32_t cd_offset = Le32(&tail[eocd + 16]);
    // Writers put the metadata part among the first members; a directory of thousands of
    // entries is read only as far as that.
    const std::vector<uint8_t> cd = reader.Read(cd_offset, std::min<uint32_t>(cd_size, 64 * 1024));
    // Each directory entry has 46 fixed bytes, followed by name, extra and comment, whose lengths
    // sit at 28, 30 and 32. The method is at 10, the compressed size at 20 and the local header
    // offset at 42. at never passes cd.size(), because a next beyond the buffer breaks first.
    for (std::size_t at = 0; cd.size() - at >= 46 && Has(cd, at, "PK\x01\x02");) {
      const uint16_t name_length = Le16(&cd[at + 28]);
      const std::size_t next = at + 46 + name_length + Le16(&cd[at + 30]) + Le16(&cd[at + 32]);
      if (at + 46 + name_length > cd.size()) break;
      const std::string_view name = AsText(Bytes(cd).subspan(at + 46, name_length));
      // Only the first member that matches is read, and the walk stops there even when that read
      // fails.
      if (IsMetaMember(name)) {
        xml = ZipMember(reader, Le32(&cd[at + 42]), Le16(&cd[at + 10]), Le32(&cd[at + 20]));
        break;
      }
      if (next > cd.size()) break;
      at = next;
    }
  }
  if (!xml) {
    // No directory (cut short, or a directory past the budget): the members from the start.
    uint64_t at = 0;
    for (int members = 0; members < 24; ++members) {
      // 30 + 256 bytes cover the fixed header and a name of up to 256 bytes.
      const std::vector<uint8_t> header = reader.Read(at, 30 + 256);
      if (header.size() < 30 || !Has(header, 0, "PK\x03\x04")) break;
      const uint16_t name_length = Le16(&header[26]);
      const uint32_t compressed = Le32(&header[18]);
      if (30u + name_length > header.size()) break;
      const std::string_view name = AsText(Bytes(header).subspan(30, name_length));
      if (IsMetaMember(name)) {
        xml = ZipMember(reader, at, Le16(&header[8]), compressed);
        break;
      }
      const uint64_t data = at + 30ull + name_length + Le16(&header[28]);
      // Example: a header at 0 with a 20-byte name, no extra field and 1000 compressed bytes puts
      // the next member at 30 + 20 + 1000 = 1050.
      if (compressed != 0 || (Le16(&header[6]) & 0x08) == 0) {
        at = data + compressed;
        continue;
      }
      // Sizes in a descriptor after the data: the next member's header is looked for instead.
      const std::vector<uint8_t> window = reader.Read(data, 64 * 1024);
      const std::size_t next = AsText(window).find("PK\x03\x04");
      if (next == std::string_view::npos) break;
      at = data + next;
    }
  }
  if (!xml) return std::nullopt;
  return ReadXmlMetadata(*xml);
}

// ---------------------------------------------------------------------------------------------
// Audio tags

// An ID3v2 text frame's first string.
std::string Id3Text(Bytes data) {
  if (data.empty()) return {};
  // The first byte names the encoding. 1 and 2 are UTF-16, and 2 is passed as big-endian; a
  // byte-order mark still decides for 1. 3 is UTF-8, and any other value is read as Latin-1.
  const uint8_t encoding = data[0];
  data = data.subspan(1);
  if (encoding == 1 || encoding == 2) {
    std::size_t end = 0;
    while (end + 1 < data.size() && (data[end] != 0 || data[end + 1] != 0)) end += 2;
    return Trim(Utf16BytesToUtf8(data.subspan(0, std::min(end, data.size())), encoding == 2));
  }
  const std::size_t end = std::min<std::size_t>(AsText(data).find('\0'), data.size());
  if (encoding == 3) return Trim(AsText(data.subspan(0, end)));
  return Trim(Latin1ToUtf8(data.subspan(0, end)));
}

// Removes the 0x00 that unsynchronisation puts after each 0xFF, so FF 00 E0 becomes FF E0.
std::vector<uint8_t> RemoveUnsync(Bytes bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.push_back(bytes[i]);
    if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0x00) ++i;
  }
  return out;
}

std::optional<uint32_t> SyncSafe(const uint8_t* p) {
  // Each byte carries 7 bits, so any byte with its top bit set is invalid. Example: 00 00 02 01 is
  // 2 * 128 + 1 = 257.
  if ((p[0] | p[1] | p[2] | p[3]) & 0x80) return std::nullopt;
  return static_cast<uint32_t>(p[0]) << 21 | static_cast<uint32_t>(p[1]) << 14 |
         static_cast<uint32_t>(p[2]) << 7 | p[3];
}

// An artist without a title gives an empty name, which the callers treat as nothing found.
std::string ArtistTitle(const std::string& artist, const std::string& title) {
  if (title.empty()) return {};
  if (artist.empty()) return title;
  return artist + " \u2013 " + title;
}

std::optional<FileMetadata> Id3v2(Bytes head) {
  if (head.size() < 10 || !Has(head, 0, "ID3")) return std::nullopt;
  const uint8_t version = head[3];
  const uint8_t flags = head[5];
  const std::optional<uint32_t> size = SyncSafe(&head[6]);
  // Only major versions 2 to 4 are read, and the tag is clipped to the bytes at hand.
  if (!size || version < 2 || version > 4) return std::nullopt;
  std::vector<uint8_t> plain;
  Bytes tag = head.subspan(10, std::min<std::size_t>(*size, head.size() - 10));
  // Whole-tag unsynchronisation is undone here only before version 4, because version 4 marks it
  // frame by frame.
  if ((flags & 0x80) != 0 && version < 4) {
    plain = RemoveUnsync(tag);
    tag = plain;
  }
  std::size_t at = 0;
  if ((flags & 0x40) != 0 && version >= 3 && tag.size() >= 4) {
    // A version 3 extended-header size excludes its own four bytes, hence the + 4. A version 4
    // size is sync-safe and includes them. An offset past the tag ends the frame loop at once.
    const uint32_t extended = version == 3 ? Be32(&tag[0]) + 4 : SyncSafe(&tag[0]).value_or(0);
    at = extended;
  }
  // Version 2 frames have a 3-byte ID and a 3-byte size. Versions 3 and 4 add a 4-byte ID, a
  // 4-byte size and two flag bytes.
  const std::size_t header = version == 2 ? 6 : 10;
  std::string title, artist;
  for (int frames = 0; frames < 512 && at < tag.size() && tag.size() - at >= header; ++frames) {
    const uint8_t* p = &tag[at];
    if (p[0] == 0) break;  // padding
    uint32_t frame_size = 0;
    std::string_view id;
    uint16_t frame_flags = 0;
    if (version == 2) {
      id = AsText(tag.subspan(at, 3));
      frame_size = static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 8 | p[5];
    } else {
      id = AsText(tag.subspan(at, 4));
      // An invalid sync-safe size becomes UINT32_MAX, which the size check below rejects.
      frame_size = version == 4 ? SyncSafe(p + 4).value_or(UINT32_MAX) : Be32(p + 4);
      frame_flags = Be16(p + 8);
    }
    // The loop guarantees at least header bytes remain, so this subtraction cannot wrap, and a
    // frame that would run past the tag ends the walk.
    if (frame_size > tag.size() - at - header) break;
    Bytes data = tag.subspan(at + header, frame_size);
    at += header + frame_size;
    std::vector<uint8_t> frame_plain;
    if (version == 3) {
      if ((frame_flags & 0xC0) != 0) continue;  // compressed or encrypted
      if ((frame_flags & 0x20) != 0) data = data.subspan(std::min<std::size_t>(1, data.size()));
    } else if (version == 4) {
      // Version 4 moves these flags. Frames marked by 0x0C are skipped, a group byte (0x40) and a
      // four-byte data length (0x01) are dropped from the front, and 0x02 means the frame needs
      // unsynchronisation undone.
      if ((frame_flags & 0x0C) != 0) continue;
      if ((frame_flags & 0x40) != 0) data = data.subspan(std::min<std::size_t>(1, data.size()));
      if ((frame_flags & 0x01) != 0) data = data.subspan(std::min<std::size_t>(4, data.size()));
      if ((frame_flags & 0x02) != 0) {
        frame_plain = RemoveUnsync(data);
        data = frame_plain;
      }
    }
    if (id == "TIT2" || id == "TT2") title = Id3Text(data);
    if (id == "TPE1" || id == "TP1") artist = Id3Text(data);
    // A later frame with the same ID overwrites an earlier one until both fields are filled.
    if (!title.empty() && !artist.empty()) break;
  }
  FileMetadata meta;
  meta.name = ArtistTitle(artist, title);
  if (meta.name.empty()) return std::nullopt;
  return meta;
}

std::optional<FileMetadata> Id3v1(Bytes tail) {
  if (tail.size() < 128) return std::nullopt;
  // An ID3v1 tag is the file's last 128 bytes, starting with "TAG".
  const Bytes tag = tail.subspan(tail.size() - 128);
  if (!Has(tag, 0, "TAG")) return std::nullopt;
  auto field = [&](std::size_t at) {
    const Bytes raw = tag.subspan(at, 30);
    const std::size_t end = std::min<std::size_t>(AsText(raw).find('\0'), raw.size());
    return Trim(Latin1ToUtf8(raw.subspan(0, end)));
  };
  FileMetadata meta;
  // The title sits at 3 and the artist at 33, in 30-byte Latin-1 fields cut at the first NUL.
  meta.name = ArtistTitle(field(33), field(3));
  if (meta.name.empty()) return std::nullopt;
  return meta;
}

std::optional<FileMetadata> VorbisComments(Bytes block) {
  if (block.size() < 8) return std::nullopt;
  const uint32_t vendor = Le32(&block[0]);
  // The test leaves room for the four-byte comment count after the vendor string, so the Le32 read
  // of it stays in range.
  if (vendor > block.size() - 8) return std::nullopt;
  std::size_t at = 4 + vendor;
  const uint32_t count = Le32(&block[at]);
  at += 4;
  std::string title, artist;
  // The comments are length-prefixed "KEY=value" strings. Keys compare without case, only the
  // first title and artist are kept, and at most 4096 are read.
  for (uint32_t i = 0; i < count && i < 4096 && block.size() - at >= 4; ++i) {
    const uint32_t length = Le32(&block[at]);
    at += 4;
    if (length > block.size() - at) break;
    const std::string_view comment = AsText(block.subspan(at, length));
    at += length;
    const std::size_t equals = comment.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = LowerAscii(comment.substr(0, equals));
    if (key == "title" && title.empty()) title = Trim(comment.substr(equals + 1));
    if (key == "artist" && artist.empty()) artist = Trim(comment.substr(equals + 1));
  }
  FileMetadata meta;
  meta.name = ArtistTitle(artist, title);
  if (meta.name.empty()) return std::nullopt;
  return meta;
}

// ---------------------------------------------------------------------------------------------
// MP4 and QuickTime

struct Box {
  // size includes the header, and header is 16 when a 64-bit size follows the type.
  uint64_t start = 0, size = 0, header = 8;
  std::string type;
};

// The box at `at` of a container ending at `end`, read through the reader.
std::optional<Box> BoxAt(BudgetedReader& reader, uint64_t at, uint64_t end) {
  if (at >= end || end - at < 8) return std::nullopt;
  const std::vector<uint8_t> h = reader.Read(at, 16);
  if (h.size() < 8) return std::nullopt;
  Box box;
  box.start = at;
  box.size = Be32(&h[0]);
  box.type.assign(reinterpret_cast<const char*>(&h[4]), 4);
  // A size of 1 means a 64-bit size follows the type. A size of 0 means the box runs to the end of
  // its container.
  if (box.size == 1) {
    if (h.size() < 16) return std::nullopt;
    box.size = Be64(&h[8]);
    box.header = 16;
  } else if (box.size == 0) {
    box.size = end - at;
  }
  // A box smaller than its header or longer than its container is rejected, and that bounds every
  // walk that uses BoxAt. Example: "00 00 00 18 ftyp" at 0 is a 24-byte box, so the next box
  // starts at 24.
  if (box.size < box.header || box.size > end - at) return std::nullopt;
  return box;
}

// Boxes in memory: calls visit(type, body) for each child of bytes.
template <typename Visit>
void EachBox(Bytes bytes, Visit&& visit) {
  // The in-memory walk knows neither the 64-bit nor the zero size. It stops at the first size it
  // cannot use and visits at most 256 boxes.
  for (std::size_t at = 0, n = 0; bytes.size() - at >= 8 && n < 256; ++n) {
    const uint32_t size = Be32(&bytes[at]);
    if (size < 8 || size > bytes.size() - at) return;
    visit(AsText(bytes.subspan(at + 4, 4)), bytes.subspan(at + 8, size - 8));
    at += size;
  }
}

// udta's title and artist, QuickTime style (©nam with a length and language) or iTunes style
// (meta/ilst/©nam/data).
void ReadUdta(Bytes udta, std::string& title, std::string& artist) {
  // The artist literal is split because a hex escape takes every hex digit after it, and "\xA9A"
  // would read the 'A' as part of the escape.
  const std::string_view kName = "\xA9nam", kArtist =
                                                "\xA9"
                                                "ART";
  EachBox(udta, [&](std::string_view type, Bytes body) {
    // QuickTime's form has a two-byte text length and two bytes of language before the text. The
    // length must fit in the body.
    if ((type == kName || type == kArtist) && body.size() >= 4 &&
        Be16(&body[0]) <= body.size() - 4) {
      std::string& field = type == kName ? title : artist;
      if (field.empty()) field = Trim(AsText(body.subspan(4, Be16(&body[0]))));
    }
    if (type != "meta") return;
    // meta is a full box in MP4 (four bytes of version and flags) but not in QuickTime.
    if (body.size() >= 4 && Be32(&body[0]) == 0) body = body.subspan(4);
    EachBox(body, [&](std::string_view list_type, Bytes list) {
      if (list_type != "ilst") return;
      EachBox(list, [&](std::string_view item, Bytes item_body) {
        if (item != kName && item != kArtist) return;
        EachBox(item_body, [&](std::string_view data_type, Bytes data) {
          if (data_type != "data" || data.size() < 8) return;
          std::string& field = item == kName ? title : artist;
          // The data box has 8 bytes of type and locale before the text. The first value found for
          // each field is kept.
          if (field.empty()) field = Trim(AsText(data.subspan(8)));
        });
      });
    });
  });
}

std::optional<FileMetadata> Mp4FromReader(BudgetedReader& reader) {
  std::string title, artist;
  std::optional<CivilTime> created, modified;
  uint64_t at = 0;
  for (int n = 0; n < 64; ++n) {
    std::optional<Box> box = BoxAt(reader, at, reader.size());
    if (!box) break;
    // The first box must be one of these types, or the file is not read as MP4 at all.
    if (n == 0 && box->type != "ftyp" && box->type != "moov" && box->type != "wide" &&
        box->type != "free" && box->type != "mdat") {
      return std::nullopt;
    }
    // Only the first moov box is read, and the walk ends after it.
    if (box->type == "moov") {
      const uint64_t end = box->start + box->size;
      uint64_t child_at = box->start + box->header;
      for (int c = 0; c < 256; ++c) {
        std::optional<Box> child = BoxAt(reader, child_at, end);
        if (!child) break;
        const uint64_t body = child->start + child->header;
        if (child->type == "mvhd") {
          const std::vector<uint8_t> b = reader.Read(body, 20);
          uint64_t c_time = 0, m_time = 0;
          // Version 0 holds 32-bit times at offsets 4 and 8, and version 1 holds 64-bit times at 4
          // and 12.
          if (b.size() >= 12 && b[0] == 0) c_time = Be32(&b[4]), m_time = Be32(&b[8]);
          if (b.size() >= 20 && b[0] == 1) c_time = Be64(&b[4]), m_time = Be64(&b[12]);
          // Seconds since 1904 in UTC.
          constexpr uint64_t k1904To1970 = 2082844800;
          constexpr uint64_t kLatest = uint64_t{1} << 40;
          // Example: 3600000000 - 2082844800 = 1517155200, which CivilFromUnix turns into
          // 2018-01-28 16:00:00. Zero, earlier times and values of 2^40 or more are ignored.
          if (c_time > k1904To1970 && c_time < kLatest) {
            created = Checked(CivilFromUnix(static_cast<int64_t>(c_time - k1904To1970)));
          }
          if (m_time > k1904To1970 && m_time < kLatest) {
            modified = Checked(CivilFromUnix(static_cast<int64_t>(m_time - k1904To1970)));
          }
        } else if (child->type == "udta" && child->size - child->header <= kMemberBytes) {
          const std::vector<uint8_t> udta =
              reader.Read(body, static_cast<std::size_t>(child->size - child->header));
          ReadUdta(udta, title, artist);
        }
        child_at = child->start + child->size;
      }
      break;
    }
    at = box->start + box->size;
  }
  FileMetadata meta;
  meta.name = ArtistTitle(artist, title);
  meta.created = created;
  // The modification date falls back to the creation date, and the name falls back to a bare date
  // when there is no title.
  meta.modified = modified ? modified : created;
  if (meta.name.empty() && created) meta.name = DateName(*created, "");
  if (meta.Empty()) return std::nullopt;
  return meta;
}

// Where the first Exif segment of a JPEG ends (0 when the segments before it show none).
std::size_t JpegExifEnd(Bytes head) {
  if (head.size() < 4 || head[0] != 0xFF || head[1] != 0xD8) return 0;
  std::size_t at = 2;
  // The 10-byte minimum covers the marker, the length and the six-byte signature. The scan stops
  // at start of scan or at a byte that is not a marker.
  for (int segments = 0; segments < 16 && head.size() - at >= 10; ++segments) {
    if (head[at] != 0xFF || head[at + 1] == 0xDA) return 0;
    const std::size_t end = at + 2 + Be16(&head[at + 2]);
    if (head[at + 1] == 0xE1 && Has(head, at + 4, std::string_view("Exif\0\0", 6))) return end;
    at = end;
    // An end beyond the bytes read also gives 0, so the caller does not read more for it.
    if (at > head.size()) return 0;
  }
  return 0;
}

bool OneOf(std::string_view extension, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), extension) != list.end();
}

enum class Family { kNone, kJpeg, kTiff, kExifInside, kPdf, kZip, kMp3, kFlac, kOgg, kMp4 };

Family FamilyOf(std::string_view extension) {
  // The extension is lowercased first, so "JPG" and "jpg" choose the same family.
  const std::string e = LowerAscii(extension);
  if (OneOf(e, {"jpg", "jpeg", "jpe", "jfif"})) return Family::kJpeg;
  if (OneOf(e, {"tif", "tiff", "cr2", "nef", "nrw", "arw", "dng", "orf", "pef", "rw2"})) {
    return Family::kTiff;
  }
  if (OneOf(e, {"heic", "heif", "avif", "cr3", "raf"})) return Family::kExifInside;
  if (e == "pdf") return Family::kPdf;
  if (OneOf(e,
            {"docx", "docm", "dotx", "dotm", "xlsx", "xlsm", "xltx", "xltm", "xlam", "xlsb", "pptx",
             "pptm", "potx", "potm", "ppsx", "ppsm", "odt",  "ods",  "odp",  "odg",  "epub"})) {
    return Family::kZip;
  }
  if (e == "mp3") return Family::kMp3;
  if (e == "flac") return Family::kFlac;
  if (OneOf(e, {"ogg", "oga", "opus", "spx"})) return Family::kOgg;
  if (OneOf(e, {"mp4", "m4a", "m4b", "m4v", "mov", "3gp", "3g2", "f4v"})) return Family::kMp4;
  return Family::kNone;
}

// Excludes surrogates and anything past U+10FFFF.
bool ValidCodePoint(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

bool CivilTime::Valid() const {
  // February is allowed 29 days here, and the leap test below rejects the 29th in other years.
  // 1900 is not a leap year, 2000 is.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  // A seconds value of 60 is allowed, for a leap second.
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 61;
}

// Counts 100-nanosecond ticks since 1601-01-01, taking the time as given. An invalid time gives 0.
uint64_t CivilToFileTime(const CivilTime& time) {
  if (!time.Valid()) return 0;
  int64_t seconds =
      DaysFromCivil(time.year, static_cast<unsigned>(time.month), static_cast<unsigned>(time.day)) *
          86400 +
      time.hour * 3600 + time.minute * 60 + std::min(time.second, 59);
  constexpr int64_t k1601To1970 = 11644473600;
  if (seconds < -k1601To1970) return 0;
  // Example: 1970-01-01 00:00:00 gives 11644473600 * 10000000 = 116444736000000000.
  return static_cast<uint64_t>(seconds + k1601To1970) * 10000000u;
}

std::string DateName(const CivilTime& time, std::string_view suffix) {
  char text[32];
  // The time uses dots because CleanMetadataName treats ':' as reserved. Example: "2019-07-14
  // 15.22.31" plus the suffix "Canon EOS 80D".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d.%02d.%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  std::string name = text;
  if (!suffix.empty()) name += " " + std::string(suffix);
  return name;
}

std::optional<FileMetadata> ReadExifBlock(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  // The Tiff is built before the byte-order check, but nothing reads it until the check has
  // passed.
  Tiff tiff{bytes, bytes[0] == 'I'};
  if (!Has(bytes, 0, "II") && !Has(bytes, 0, "MM")) return std::nullopt;
  const uint16_t magic = tiff.U16(2);
  // TIFF, and the raw files that change only its magic number (RW2, ORF).
  if (magic != 42 && magic != 0x55 && magic != 0x4F52 && magic != 0x5352) return std::nullopt;
  IfdText text;
  ReadIfd(tiff, tiff.U32(4), text);
  // Only IFD0 and its Exif IFD are read, so a chain of IFDs pointing at each other is never
  // followed.
  if (text.exif_ifd != 0) ReadIfd(tiff, text.exif_ifd, text);
  std::optional<CivilTime> taken = ParseExifDate(text.taken);
  if (!taken) taken = ParseExifDate(text.digitized);
  // A block with a camera but no usable date gives nothing.
  if (!taken) return std::nullopt;
  // The offset string is parsed separately and attached to the date it accompanies.
  taken->offset_minutes = ParseOffset(text.offset);
  FileMetadata meta;
  meta.name = DateName(*taken, CameraName(text.make, text.model));
  meta.created = taken;
  meta.modified = taken;
  return meta;
}

std::optional<FileMetadata> ReadJpegMetadata(std::span<const uint8_t> head) {
  if (head.size() < 4 || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  for (int segments = 0; segments < 64 && head.size() - at >= 4; ++segments) {
    if (head[at] != 0xFF) return std::nullopt;
    const uint8_t marker = head[at + 1];
    // Extra 0xFF bytes may pad between segments, so a second 0xFF moves on by one byte.
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the picture data begins
    // The length counts its own two bytes but not the marker, so a value below 2 is invalid.
    const uint16_t length = Be16(&head[at + 2]);
    if (length < 2) return std::nullopt;
    const std::size_t end = std::min<std::size_t>(at + 2 + length, head.size());
    // 10 bytes come before the TIFF header: marker, length and the six-byte signature. end is
    // clipped to the bytes read, so a cut segment still gets a try. The first segment that parses
    // wins.
    if (marker == 0xE1 && Has(head, at + 4, std::string_view("Exif\0\0", 6)) && end > at + 10) {
      if (auto meta = ReadExifBlock(head.subspan(at + 10, end - at - 10))) return meta;
    }
    at += 2 + length;
    if (at > head.size()) break;
  }
  return std::nullopt;
}

std::optional<FileMetadata> ReadPdfMetadata(std::span<const uint8_t> head,
                                            std::span<const uint8_t> tail) {
  // The two pieces as one file: head, then tail right after it.
  std::vector<uint8_t> joined(head.begin(), head.end());
  joined.insert(joined.end(), tail.begin(), tail.end());
  const ReadBytesFn read = MemoryReader(joined);
  BudgetedReader reader(joined.size(), read);
  return PdfFromReader(reader);
}

std::optional<FileMetadata> ReadXmlMetadata(std::string_view xml) {
  FileMetadata meta;
  // The title is read only from a dc:title element. Each date takes the first of its names that
  // parses.
  if (auto title = XmlElement(xml, "dc:title")) meta.name = *title;
  meta.created = XmlDate(xml, {"dcterms:created", "meta:creation-date", "xmp:CreateDate"});
  meta.modified = XmlDate(xml, {"dcterms:modified", "dc:date", "xmp:ModifyDate"});
  if (meta.Empty()) return std::nullopt;
  return meta;
}

std::optional<FileMetadata> ReadId3Metadata(std::span<const uint8_t> head,
                                            std::span<const uint8_t> tail) {
  // The ID3v2 tag at the head is preferred, and the ID3v1 tag at the tail is the fallback.
  if (auto meta = Id3v2(head)) return meta;
  return Id3v1(tail);
}

std::optional<FileMetadata> ReadVorbisCommentMetadata(std::span<const uint8_t> head) {
  using namespace std::string_view_literals;
  if (Has(head, 0, "fLaC")) {
    std::size_t at = 4;
    for (int blocks = 0; blocks < 64 && head.size() - at >= 4; ++blocks) {
      // Each block header has a last-block flag in its top bit, a 7-bit type and a 24-bit length.
      // A type 4 block is clipped to the bytes at hand.
      const uint8_t type = head[at] & 0x7F;
      const bool last = (head[at] & 0x80) != 0;
      const uint32_t length = static_cast<uint32_t>(head[at + 1]) << 16 |
                              static_cast<uint32_t>(head[at + 2]) << 8 | head[at + 3];
      at += 4;
      if (type == 4) {
        return VorbisComments(head.subspan(at, std::min<std::size_t>(length, head.size() - at)));
      }
      // The walk stops after the last block, or at one that runs past the bytes read.
      if (last || length > head.size() - at) break;
      at += length;
    }
    return std::nullopt;
  }
  if (!Has(head, 0, "OggS")) return std::nullopt;
  const std::string_view text = AsText(head);
  // The comment block follows one of these markers. The first marker found anywhere in the head is
  // used; pages are not parsed.
  for (std::string_view magic : {"\x03vorbis"sv, "OpusTags"sv}) {
    const std::size_t at = text.find(magic);
    if (at != std::string_view::npos) return VorbisComments(head.subspan(at + magic.size()));
  }
  return std::nullopt;
}

std::optional<FileMetadata> ReadMp4Metadata(uint64_t size, const ReadBytesFn& read) {
  BudgetedReader reader(size, read);
  return Mp4FromReader(reader);
}

std::optional<FileMetadata> ReadZipDocumentMetadata(uint64_t size, const ReadBytesFn& read) {
  // Each of these entry points starts a fresh budget.
  BudgetedReader reader(size, read);
  return ZipFromReader(reader);
}

bool HasMetadataReader(std::string_view extension) { return FamilyOf(extension) != Family::kNone; }

std::optional<FileMetadata> ReadFileMetadata(std::string_view extension, uint64_t size,
                                             const ReadBytesFn& read) {
  // One reader serves the whole call, so every read for this file shares the same budget.
  BudgetedReader reader(size, read);
  switch (FamilyOf(extension)) {
    case Family::kNone:
      return std::nullopt;
    case Family::kJpeg: {
      // Most JPEGs carry their Exif segment in the first few KiB; a longer one (a large
      // thumbnail or maker notes) is read to its end.
      std::vector<uint8_t> head = reader.Read(0, 16 * 1024);
      const std::size_t wanted = JpegExifEnd(head);
      // A reread happens only when the first read came back full and the Exif segment ends beyond
      // it. Example: a segment ending at 40000 gets a 40000-byte read, capped at kHeadBytes + 16.
      if (wanted > head.size() && head.size() == 16 * 1024) {
        head = reader.Read(0, std::min(wanted, kHeadBytes + 16));
      }
      return ReadJpegMetadata(head);
    }
    case Family::kTiff:
      return ReadExifBlock(reader.Read(0, kHeadBytes));
    case Family::kExifInside:
      return FindExifBlock(reader.Read(0, 256 * 1024));
    case Family::kPdf:
      return PdfFromReader(reader);
    case Family::kZip:
      return ZipFromReader(reader);
    case Family::kMp4:
      return Mp4FromReader(reader);
    case Family::kOgg:
      return ReadVorbisCommentMetadata(reader.Read(0, kHeadBytes));
    case Family::kMp3:
    case Family::kFlac: {
      std::vector<uint8_t> head = reader.Read(0, kHeadBytes);
      // A tag holding a picture can outgrow the first read.
      if (head.size() >= 10 && Has(head, 0, "ID3")) {
        const uint32_t tag = SyncSafe(&head[6]).value_or(0);
        // A tag bigger than the first read is read again whole, up to 256 KiB.
        if (tag + 10u > head.size() && head.size() == kHeadBytes) {
          head = reader.Read(0, std::min<std::size_t>(tag + 10u, 256 * 1024));
        }
        if (auto meta = Id3v2(head)) return meta;
        // FLAC behind an ID3 tag.
        const std::size_t after = tag + 10u;
        if (after < head.size()) {
          if (auto meta = ReadVorbisCommentMetadata(Bytes(head).subspan(after))) return meta;
        }
      }
      // Plain FLAC, or a head whose ID3 tag gave nothing.
      if (auto meta = ReadVorbisCommentMetadata(head)) return meta;
      if (FamilyOf(extension) == Family::kMp3 && reader.size() >= 128) {
        // MP3 falls back to the ID3v1 tag in the last 128 bytes.
        return Id3v1(reader.Tail(128));
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string CleanMetadataName(std::string_view name, std::string_view extension) {
  std::string out;
  bool space = false;
  for (std::size_t at = 0; at < name.size();) {
    // One UTF-8 character; a broken sequence is dropped byte by byte.
    const uint8_t lead = static_cast<uint8_t>(name[at]);
    // Continuation bytes 0x80 to 0xBF as a lead give length 0. The sequence then fails the check
    // and is skipped one byte at a time.
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    bool ok = length > 0 && at + length <= name.size();
    for (std::size_t i = 1; ok && i < length; ++i) {
      const uint8_t b = static_cast<uint8_t>(name[at + i]);
      ok = (b & 0xC0) == 0x80;
      c = c << 6 | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms, such as a two-byte sequence for a value below 0x80, along with
    // surrogates and values beyond U+10FFFF.
    if (!ok || c < kMin[length] || !ValidCodePoint(c)) {
      ++at;
      continue;
    }
    at += length;
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFD || c == 0x2028 ||
                         c == 0x2029 || c == 0xFEFF;
    const bool separator = c == '/' || c == '\\';
    const bool reserved =
        c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
    if (separator) c = '-';
    // Runs of spaces, control and reserved characters collapse into one space. It is written only
    // before the next kept character, so none is left at the end.
    if (control || reserved || c == ' ') {
      // An empty output does not set space, so nothing can start the name with a space.
      space = !out.empty();
      continue;
    }
    // Example: "AC/DC: Live?" becomes "AC-DC Live", and with the extension "mp3" it becomes "AC-DC
    // Live.mp3".
    if (space) out += ' ';
    space = false;
    AppendUtf8(out, c);
  }
  // No hidden files, and no names Windows would trim.
  while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(0, 1);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // An empty result means no usable name.
  if (out.empty()) return {};
  // Room for the extension and a " (n)" that makes the name unique.
  constexpr std::size_t kBaseBytes = 160;
  // CutUtf8 is given the 160-byte limit, and the trim on the next line runs again because the cut
  // may leave a dot or space at the end.
  out = platform::CutUtf8(out, kBaseBytes);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return {};
  // The extension is appended unchanged, after the base name is cut.
  if (!extension.empty()) out += "." + std::string(extension);
  return out;
}

}  // namespace keldrin
