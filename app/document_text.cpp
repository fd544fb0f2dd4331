/*
 * Produces the preview text of a document or archive copy in three ways. ArchiveListing opens the
 * file through libarchive, first with every format and then raw, and ListEntries turns the entry
 * headers into a fixed-width table. OpenXmlText reads a zip container, keeps only the members that
 * TextPartRank accepts, strips each with XmlText and joins them in rank order. ExtractorText runs
 * an external program through platform::RunCaptured and takes what it prints. Each path caps what
 * it keeps, by entries, by bytes per member or by kDocumentTextLimit.
 */
#include "app/document_text.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "base/status.h"
#include "platform/desktop.h"

namespace keldrin {
namespace {

// kListingLimit and kListingEntries cap only the lines shown; kCountedEntries caps how many
// headers are read at all, so the footer's total and count stop there too.
constexpr std::size_t kListingLimit = 1024 * 1024;
constexpr std::size_t kXmlPartLimit = 16 * 1024 * 1024;  // a bigger text part is not read
constexpr int kListingEntries = 10000;
constexpr int kCountedEntries = 1000000;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// With raw, libarchive's raw format presents the whole file as one entry after undoing any
// compression filter. Returns null when allocation or opening fails; ArchiveCloser frees the
// reader in either case.
ArchivePtr OpenArchive(const std::string& path, bool raw) {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  archive_read_support_filter_all(a.get());
  if (raw) {
    archive_read_support_format_raw(a.get());
  } else {
    archive_read_support_format_all(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) a.reset();
  return a;
}

std::string EntryLine(archive_entry* entry) {
  // Nineteen blanks, the width of "YYYY-MM-DD HH:MM:SS", keep the columns aligned when an entry
  // has no modification time; times that are set are shown in UTC through gmtime_r.
  char when[32] = "                   ";
  if (archive_entry_mtime_is_set(entry)) {
    time_t t = archive_entry_mtime(entry);
    struct tm tm {};
    if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  }
  const char* name = archive_entry_pathname_utf8(entry);
  // The UTF-8 name is preferred; when neither call yields a name, "?" is printed.
  if (name == nullptr) name = archive_entry_pathname(entry);
  bool folder = archive_entry_filetype(entry) == AE_IFDIR;
  char size[32];
  if (folder) {
    std::snprintf(size, sizeof size, "%12s", "<DIR>");
  } else {
    std::snprintf(size, sizeof size, "%12lld", static_cast<long long>(archive_entry_size(entry)));
  }
  return std::string(when) + " " + size + "  " + (name != nullptr ? name : "?") + "\n";
}

// Lists the entries; false when nothing could be read as an archive.
bool ListEntries(archive* a, bool raw, std::string& out) {
  const std::string rule = "------------------- ------------  ------------------------\n";
  std::string body;
  int entries = 0;
  uint64_t total = 0;
  archive_entry* entry = nullptr;
  int rc;
  // Headers are read until EOF or an error. An error after some entries still gives a listing of
  // the entries read, and ARCHIVE_WARN entries are listed like good ones.
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    // A single compressed file read raw: only worth listing when a compression was undone.
    if (raw && archive_filter_count(a) < 2) return false;
    // The body stops growing at the caps, but counting goes on, so the footer reports every entry
    // up to kCountedEntries.
    if (entries < kListingEntries && body.size() < kListingLimit) body += EntryLine(entry);
    // Counting stops somewhere: a hostile archive may claim entries without end.
    if (++entries > kCountedEntries) break;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      uint64_t size = static_cast<uint64_t>(archive_entry_size(entry));
      // Saturating add: a sum that would pass UINT64_MAX stays at UINT64_MAX instead of wrapping.
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    archive_read_data_skip(a);
  }
  // An empty archive yields false, as does the raw early return above, and in both cases out is
  // left as it was.
  if (entries == 0) return false;
  if (entries > kListingEntries || body.size() >= kListingLimit) body += "...\n";
  char foot[96];
  std::snprintf(foot, sizeof foot, "%31llu  %d entries\n", static_cast<unsigned long long>(total),
                entries);
  out = "Date       Time             Size  Name\n" + rule + body + rule + foot;
  return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The number in "ppt/slides/slide12.xml", so slide 10 follows slide 9.
int PartNumber(std::string_view name) {
  // Walks back from the last '.' over digits: for "slide12.xml" start stops at '1' and end is at
  // '.', so n is 12; a name without digits gives 0. Callers pass only names ending in ".xml", so a
  // '.' is present. The n < 1000000 stop keeps a long run of digits from overflowing int.
  std::size_t end = name.rfind('.');
  std::size_t start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  int n = 0;
  for (std::size_t i = start; i < end && n < 1000000; ++i) n = n * 10 + (name[i] - '0');
  return n;
}

// Which zip members carry a document's text, and in which order they are read.
int TextPartRank(std::string_view name) {
  // Rank 0 for the main text parts, so Word and spreadsheet text come first. Slides and pages get
  // 1 plus their number, so slide1 is 2 and slide10 is 11, and -1 marks a member to skip.
  // OpenXmlText appends parts of equal rank into one entry.
  if (name == "word/document.xml" || name == "content.xml") return 0;
  if (name == "xl/sharedStrings.xml") return 0;
  if ((StartsWith(name, "ppt/slides/slide") || StartsWith(name, "visio/pages/page")) &&
      EndsWith(name, ".xml")) {
    return 1 + PartNumber(name);
  }
  return -1;
}

void AppendCodePoint(uint32_t c, std::string& out) {
  // NUL, values past 0x10FFFF and UTF-16 surrogate values are dropped, so a bad reference adds
  // nothing. Other values follow UTF-8: 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The local name of a tag: "w:p" -> "p".
std::string_view LocalName(std::string_view tag) {
  // Cutting at a blank, '/' or '>' drops attributes and the self-closing slash: "w:br/" gives
  // "br", and "text:p text:style-name=..." gives "p".
  std::size_t end = tag.find_first_of(" \t\r\n/>");
  tag = tag.substr(0, end);
  std::size_t colon = tag.find(':');
  return colon == std::string_view::npos ? tag : tag.substr(colon + 1);
}

bool IsBlank(const std::string& s) {
  // An empty string counts as blank.
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

int32_t ArchiveListing(const std::string& path, std::string& out) {
  // Each try gets its own reader; the raw try is the fallback for a lone compressed file that no
  // archive format accepts.
  for (bool raw : {false, true}) {
    ArchivePtr a = OpenArchive(path, raw);
    if (a && ListEntries(a.get(), raw, out)) return 0;
  }
  return kStatusBadArgument;
}

std::string XmlText(std::string_view xml) {
  std::string out;
  std::size_t i = 0;
  while (i < xml.size()) {
    char c = xml[i];
    if (c == '<') {
      std::size_t close = xml.find('>', i);
      // A '<' with no closing '>' ends the text, and nothing after it is kept.
      if (close == std::string_view::npos) break;
      std::string_view tag = xml.substr(i + 1, close - i - 1);
      bool end_tag = !tag.empty() && tag[0] == '/';
      // Declarations such as "?xml" match none of the names below and add nothing.
      std::string_view name = LocalName(end_tag ? tag.substr(1) : tag);
      // Paragraphs (Word, DrawingML, OpenDocument), shared strings, rows and explicit breaks.
      if (end_tag && (name == "p" || name == "si" || name == "row" || name == "h")) {
        out += '\n';
      } else if (!end_tag && (name == "br" || name == "line-break")) {
        out += '\n';
      } else if (!end_tag && (name == "tab")) {
        out += '\t';
      } else if (end_tag && (name == "c" || name == "table-cell")) {
        out += '\t';
      }
      i = close + 1;
    } else if (c == '&') {
      std::size_t semi = xml.find(';', i);
      // Without a ';' within 12 characters, the '&' is copied as an ordinary character.
      if (semi == std::string_view::npos || semi - i > 12) {
        out += c;
        ++i;
        continue;
      }
      std::string_view ref = xml.substr(i + 1, semi - i - 1);
      // Named references other than these five, such as "nbsp", produce no output but are still
      // consumed up to the ';'.
      if (ref == "amp")
        out += '&';
      else if (ref == "lt")
        out += '<';
      else if (ref == "gt")
        out += '>';
      else if (ref == "quot")
        out += '"';
      else if (ref == "apos")
        out += '\'';
      else if (!ref.empty() && ref[0] == '#') {
        uint32_t code = 0;
        bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
        // The code <= 0x10FFFF test stops accumulating once the value is out of range, so the loop
        // cannot overflow, and AppendCodePoint then drops the result. "&#65;" and "&#x41;" both
        // give 'A'.
        for (std::size_t k = hex ? 2 : 1; k < ref.size() && code <= 0x10FFFF; ++k) {
          char d = ref[k];
          int v = d >= '0' && d <= '9'          ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          if (v < 0) {
            // A non-digit makes the whole reference produce nothing, since AppendCodePoint ignores
            // 0.
            code = 0;
            break;
          }
          code = code * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        AppendCodePoint(code, out);
      }
      i = semi + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

int32_t OpenXmlText(const std::string& path, std::string& out) {
  ArchivePtr a(archive_read_new());
  if (!a) return kStatusNoMemory;
  // Only the zip format is enabled, with no filters, so a file that is not a zip fails to open and
  // gives kStatusBadArgument.
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return kStatusBadArgument;
  }
  std::map<int, std::string> parts;  // by rank, so slides come in their order
  std::size_t kept = 0;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(entry);
    int rank = name != nullptr ? TextPartRank(name) : -1;
    // Once the kept text reaches kDocumentTextLimit, every later ranked member is skipped as well.
    if (rank < 0 || kept >= kDocumentTextLimit) {
      archive_read_data_skip(a.get());
      continue;
    }
    std::string xml;
    char buffer[64 * 1024];
    la_ssize_t n;
    // The size test runs before each append, so reading stops at the first buffer that reaches
    // kXmlPartLimit, and the part may pass the limit by up to one buffer; only that leading part
    // is parsed.
    while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0 &&
           xml.size() < kXmlPartLimit) {
      xml.append(buffer, static_cast<std::size_t>(n));
    }
    // The member's partial XML is dropped, and nothing is added for its rank.
    if (n < 0) continue;  // a damaged member: the others may still read
    std::string text = XmlText(xml);
    kept += text.size();
    parts[rank] += text;
  }
  std::string all;
  // The map iterates in ascending rank: main text first, then slides or pages by number. A newline
  // is added only where the text so far does not already end with one.
  for (auto& [rank, text] : parts) {
    if (!all.empty() && all.back() != '\n') all += '\n';
    all += text;
  }
  if (IsBlank(all)) return kStatusBadArgument;
  // The cut is by bytes and comes after the blank test.
  if (all.size() > kDocumentTextLimit) all.resize(kDocumentTextLimit);
  out = std::move(all);
  return 0;
}

int32_t ExtractorText(const std::vector<std::string>& argv, std::string& out,
                      const std::function<bool()>& stop, int timeout_ms) {
  std::string text;
  // -1 stays and counts as a failure when RunCaptured never sets the exit code.
  int exit_code = -1;
  int32_t s = platform::RunCaptured(argv, timeout_ms, kDocumentTextLimit, text, &exit_code, stop);
  // A start error, timeout or stop status is passed on unchanged; out is not touched on any
  // failure.
  if (s != 0) return s;
  if (exit_code != 0 || IsBlank(text)) return kStatusBadArgument;
  out = std::move(text);
  return 0;
}

}  // namespace keldrin
