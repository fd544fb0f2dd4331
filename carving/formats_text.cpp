// Text documents: HTML, XML, SVG, PostScript and EPS, RTF, and scripts. A text file has no
// length field: it ends where valid UTF-8 text stops (a NUL, an invalid or control byte, or a
// sector that begins another file), and where the format has a closing token (</html>, the root
// element's end tag, %%EOF, the brace that closes an RTF group) it ends after the last one.
#include <algorithm>
#include <array>
#include <string>

#include "carving/format_util.h"

namespace keldrin::formats {
namespace {

using namespace std::string_view_literals;
namespace tc = type_codes;

char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool HasNoCase(const uint8_t* b, std::size_t n, std::size_t at, std::string_view lower) {
  if (at > n || n - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (Lower(b[at + i]) != lower[i]) return false;
  }
  return true;
}

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text bytes: printable ASCII, the usual white space, form feed, escape, and UTF-8 sequences.
// Validates one byte at a time, so that a walk can stop at the first byte that is not text.
class Utf8Check {
 public:
  // False at the first byte that cannot belong to text.
  bool Accept(uint8_t c) {
    if (pending_ > 0) {
      if ((c & 0xC0) != 0x80) return false;
      --pending_;
      return true;
    }
    if (c < 0x80)
      return c >= 0x20 ? c != 0x7F
                       : (c == '\t' || c == '\n' || c == '\r' || c == 0x0C || c == 0x1B);
    if (c >= 0xC2 && c <= 0xDF) {
      pending_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      pending_ = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      pending_ = 3;
    } else {
      return false;
    }
    return true;
  }
  // Whether the text so far ends on a whole character.
  bool Whole() const { return pending_ == 0; }

 private:
  int pending_ = 0;
};

// Bytes of text at the start of b (a whole UTF-8 prefix).
std::size_t TextPrefix(const uint8_t* b, std::size_t n) {
  Utf8Check check;
  std::size_t whole = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!check.Accept(b[i])) break;
    if (check.Whole()) whole = i + 1;
  }
  return whole;
}

// Where the document proper starts: after a byte-order mark and leading white space.
std::size_t SkipLead(const uint8_t* b, std::size_t n) {
  std::size_t at = Has(b, n, 0, "\xEF\xBB\xBF"sv) ? 3 : 0;
  while (at < n && at < 256 && IsSpace(b[at])) ++at;
  return at;
}

bool NameChar(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.' || c >= 0x80;
}

// The name of the first element of an XML document (after declarations, comments and the
// document type), or empty.
std::string RootElement(const uint8_t* b, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    const uint8_t* lt = static_cast<const uint8_t*>(std::memchr(b + at, '<', n - at));
    if (lt == nullptr) return {};
    at = static_cast<std::size_t>(lt - b) + 1;
    if (at >= n) return {};
    if (at + 3 <= n && std::memcmp(b + at, "!--", 3) == 0) {
      // A comment may hold markup of its own: it ends only at its closing "-->".
      const std::string_view rest(reinterpret_cast<const char*>(b + at + 3), n - at - 3);
      const std::size_t close = rest.find("-->");
      if (close == std::string_view::npos) return {};
      at += 3 + close + 3;
      continue;
    }
    if (b[at] == '?' || b[at] == '!') continue;
    std::size_t end = at;
    while (end < n && NameChar(b[end])) ++end;
    if (end == at || end >= n) return {};
    return std::string(reinterpret_cast<const char*>(b + at), end - at);
  }
  return {};
}

// Finds a closing token in a byte stream fed one byte at a time (without regard to case when
// the token is lower case).
class TokenWatch {
 public:
  explicit TokenWatch(std::string token, bool fold) : token_(std::move(token)), fold_(fold) {}
  // Whether no part of the token is pending: then only its first byte can start a match.
  bool Idle() const { return matched_ == 0; }
  const std::string& Token() const { return token_; }
  bool Feed(uint8_t c) {
    if (token_.empty()) return false;
    const char x = fold_ ? Lower(c) : static_cast<char>(c);
    if (x == token_[matched_]) {
      if (++matched_ == token_.size()) {
        matched_ = 0;
        return true;
      }
    } else {
      matched_ = x == token_[0] ? 1 : 0;
    }
    return false;
  }

 private:
  std::string token_;
  bool fold_;
  std::size_t matched_ = 0;
};

// A document's closing token ends its last line: the line breaks after it (CR, LF) are the
// file's; anything else, spaces included, is what lay behind it.
class LineBreakAfterClose {
 public:
  void Start() { open_ = true; }
  // Whether c continues the line breaks; the first byte that does not ends them.
  bool Take(uint8_t c) {
    open_ = open_ && (c == '\r' || c == '\n');
    return open_;
  }

 private:
  bool open_ = false;
};

}  // namespace

TypeCode MarkupText(DetectorContext&, const uint8_t* b, std::size_t n) {
  if (b == nullptr || n < 16) return NoMatch;
  const std::size_t at = SkipLead(b, n);
  TypeCode code = NoMatch;
  if (Has(b, n, at, "<?xml version="sv) || Has(b, n, at, "<?xml version ="sv)) {
    code = tc::kXml;
    const std::string root = RootElement(b + at, n - at);
    if (root == "svg" || root.ends_with(":svg")) code = tc::kSvg;
    if (root == "html") code = tc::kHtml;
  } else if (Has(b, n, at, "<svg"sv) && at + 4 < n && (IsSpace(b[at + 4]) || b[at + 4] == '>')) {
    code = tc::kSvg;
  } else if (HasNoCase(b, n, at, "<!doctype html"sv) ||
             (HasNoCase(b, n, at, "<html"sv) && at + 5 < n &&
              (IsSpace(b[at + 5]) || b[at + 5] == '>'))) {
    code = tc::kHtml;
  } else if (at == 0 && Has(b, n, 0, "%!PS-Adobe-"sv)) {
    const uint8_t* eol =
        static_cast<const uint8_t*>(std::memchr(b, '\n', std::min<std::size_t>(n, 80)));
    const std::size_t line = eol == nullptr ? std::min<std::size_t>(n, 80) : eol - b;
    const std::string_view first(reinterpret_cast<const char*>(b), line);
    code = first.find(" EPSF-"sv) != std::string_view::npos ? tc::kEps : tc::kPostScript;
  } else if (at == 0 && Has(b, n, 0, "{\\rtf1"sv)) {
    code = tc::kRtf;
  } else if (at == 0 && Has(b, n, 0, "#!/"sv)) {
    // An interpreter line: a path, then the end of the line.
    const uint8_t* eol =
        static_cast<const uint8_t*>(std::memchr(b, '\n', std::min<std::size_t>(n, 128)));
    if (eol == nullptr) return NoMatch;
    for (const uint8_t* p = b + 3; p < eol; ++p) {
      if (*p < 0x20 && *p != '\r' && *p != '\t') return NoMatch;
    }
    code = tc::kText;
  }
  if (code == NoMatch) return NoMatch;
  // What follows the header must be text as far as the file goes in this sector.
  const std::size_t text = TextPrefix(b, n);
  if (text < 16) return NoMatch;
  if (text < n && b[text] != 0) {
    // Text that stops at a stray byte rather than at the file's end (zeros) is no document.
    if (text < n / 2) return NoMatch;
  }
  return code;
}

bool AcceptAnyContent(const uint8_t*, std::size_t) {
  // A found file's first cluster holds whatever lay after its end (and an empty file holds
  // nothing), so its first bytes cannot tell text from binary: its name is trusted.
  return true;
}

uint64_t WalkText(FileReader& reader, TypeCode code) {
  const uint64_t head_bytes = std::min<uint64_t>(reader.Limit(), 16384);
  std::string token;
  bool fold = false;
  if (code == tc::kHtml) {
    token = "</html>", fold = true;
  } else if (code == tc::kSvg) {
    token = "</svg>";
  } else if (code == tc::kPostScript || code == tc::kEps) {
    token = "%%EOF";
  } else if (code == tc::kXml && head_bytes > 0) {
    const uint8_t* head = reader.At(0, static_cast<std::size_t>(head_bytes));
    if (head != nullptr) {
      const std::string root = RootElement(head, static_cast<std::size_t>(head_bytes));
      if (!root.empty()) token = "</" + root + ">";
    }
  }
  TokenWatch watch(token, fold);
  const bool rtf = code == tc::kRtf;
  // PostScript may hold binary image data; its end is the %%EOF of the outermost document
  // (documents embedded between %%BeginDocument and %%EndDocument have their own).
  const bool binary = code == tc::kPostScript || code == tc::kEps;
  TokenWatch begin_document("%%BeginDocument", false);
  TokenWatch end_document("%%EndDocument", false);
  int embedded = 0;
  int depth = 0;
  bool escaped = false;
  Utf8Check check;
  uint64_t closed = 0;       // end of the last closing token, its line break included
  bool after_close = false;  // nothing but the line break since the closing token
  LineBreakAfterClose line_break;
  uint64_t whole = 0;             // end of the last whole character
  uint64_t line_end = 0;          // end of the last line break
  bool stopped_by_stray = false;  // the text stopped at a byte other than NUL
  // Bytes that only extend the text: printable ASCII and tabs, other than those the closing
  // token or RTF groups watch for. Runs of them are passed over at once.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  plain['\t'] = plain['\r'] = true;
  if (!watch.Token().empty()) {
    const auto first = static_cast<uint8_t>(watch.Token()[0]);
    plain[first] = false;
    if (fold && first >= 'a' && first <= 'z') plain[first - 'a' + 'A'] = false;
  }
  if (rtf) plain['\\'] = plain['{'] = plain['}'] = false;
  uint64_t at = 0;
  while (at < reader.Limit()) {
    std::span<const uint8_t> part = reader.From(at);
    if (part.empty()) break;
    bool stop = false;
    std::size_t i = 0;
    for (; i < part.size(); ++i) {
      if (!binary && !after_close && !escaped && check.Whole() && watch.Idle()) {
        std::size_t k = i;
        std::size_t last_break = 0;
        for (; k < part.size(); ++k) {
          const uint8_t x = part[k];
          if (plain[x]) continue;
          if (x != '\n') break;
          last_break = k + 1;
        }
        if (k > i) {
          if (last_break != 0) line_end = at + last_break;
          whole = at + k;
          i = k;
          if (i == part.size()) break;
        }
      }
      const uint64_t pos = at + i;
      const uint8_t c = part[i];
      if (binary) {
        if (after_close) {
          if (!line_break.Take(c)) return closed;
          closed = whole = pos + 1;
          continue;
        }
        if (begin_document.Feed(c)) ++embedded;
        if (end_document.Feed(c) && embedded > 0) --embedded;
        if (watch.Feed(c) && embedded == 0) {
          closed = pos + 1;
          after_close = true;
          line_break.Start();
        }
        whole = pos + 1;
        continue;
      }
      if (!check.Accept(c)) {
        stop = true;
        stopped_by_stray = c != 0;
        break;
      }
      if (check.Whole()) whole = pos + 1;
      if (c == '\n') line_end = pos + 1;
      if (after_close) {
        if (line_break.Take(c)) {
          closed = pos + 1;
        } else {
          after_close = false;
        }
      }
      if (rtf) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '{') {
          ++depth;
        } else if (c == '}' && --depth == 0) {
          closed = pos + 1;
          after_close = true;
          line_break.Start();
        }
      } else if (watch.Feed(c)) {
        closed = pos + 1;
        after_close = true;
        line_break.Start();
      }
    }
    if (stop) break;
    at += i;
  }
  if (closed != 0) return closed;
  // Text files end with a line break. Where a stray byte rather than a NUL stopped the text,
  // the bytes before it since the last break are more likely the start of what followed.
  if (stopped_by_stray && line_end != 0) return line_end;
  return whole;
}

uint64_t TextSize(DetectorContext& context, const uint8_t* b, std::size_t n) {
  const uint32_t unit = context.unit;
  // The code decides the closing token; the matcher is asked again for it.
  const TypeCode code = MarkupText(context, b, n);
  FileReader reader(context, b, n, kTextCap);
  // Text never spans a sector that begins another file: find the first such sector as the
  // walk's limit, sector by sector, the way every sector of the text is read anyway.
  uint64_t limit = reader.Limit();
  if (unit != 0) {
    for (uint64_t s = 1; s * unit < limit; ++s) {
      const uint8_t* sector = reader.At(s * unit, std::min<uint64_t>(unit, limit - s * unit));
      if (sector == nullptr) break;
      if (reader.IsBoundary(s)) {
        limit = s * unit;
        break;
      }
      // Once the text stops inside a sector (a NUL at the latest: binary data nearly always
      // hold one), the walk stops there by itself.
      const std::size_t n_here =
          static_cast<std::size_t>(std::min<uint64_t>(unit, limit - s * unit));
      const bool binary = code == tc::kPostScript || code == tc::kEps;
      if (!binary && std::memchr(sector, 0, n_here) != nullptr) break;
    }
  }
  FileReader bounded(context, b, n, limit);
  const uint64_t end = WalkText(bounded, code);
  return end == 0 ? unit : end;
}

}  // namespace keldrin::formats
