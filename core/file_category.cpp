/*
 * Sorts file names into image, audio, document, video, archive or other by the text after the last
 * dot, and orders scan records for listing. CategoryOf walks a caller-given category order through
 * ExtensionOf, LowerAscii and ExtensionInList, and returns the first category whose list contains
 * the lowered extension. The icon order and the recover order differ only in whether document or
 * video is tried first. SortRecords orders the same way RecordLess does, but it sorts small keys
 * instead of whole records.
 */
#include "core/file_category.h"

#include <algorithm>

namespace keldrin {
namespace {

// Each list is one string of "*.ext" patterns joined by "|". The match is a substring search over
// that whole string, so the separators and prefixes take no part in it. Some extensions, such as
// "rm", appear in more than one list, and the category order then decides which one wins.
constexpr std::string_view kImage =
    "*.bmp|*.gif|*.jpg|*.jpeg|*.png|*.psd|*.tif|*.tiff|*.pcx|*.scr|*.ico|*.nef|*.nrw|*.crw|"
    "*.cr2|*.sr2|*.arw|*.srf|*.divu|*.pgm|*.k25|*.kdc|*.dcr|*.raf|*.iff|*.pbm|*.mef|*.jp2|"
    "*.mos|*.x3f|*.orf|*.erf|*.indd|*.pef|*.psp|*.mrw|*.dng|*.raw|*.pct|*.tga|*.thm|"
    "*.webp|*.heic|*.heif|*.avif|*.cr3|*.rw2";
constexpr std::string_view kAudio =
    "*.mp3|*.wav|*.ape|*.aiff|*.rps|*.mid|*.midi|*.m4a|*.m4p|*.au|*.ogg|*.wma|*.rm|*.ra|*.acd|"
    "*.amr|*.at3|*.caf|*.dss|*.m4r|*.nra|*.snd|*.flac|*.opus|*.oga|*.spx";
constexpr std::string_view kDocument =
    "*.doc|*.xls|*.ppt|*.odt|*.ods|*.pdf|*.docx|*.xlsx|*.pptx|*.ole|*.txt|*.xml|*.chm|*.htm|"
    "*.html|*.pst|*.dbx|*.wps|*.dps|*.et|*.one|*.mpp|*.mdb|*.accdb|*.svg|*.rtf|*.eps|*.ps";
constexpr std::string_view kVideo =
    "*.rmvb|*.rm|*.mpeg|*.mov|*.avi|*.wmv|*.asf|*.mp4|*.flv|*.fla|*.swf|*.m4v|*.3gp|*.dv|"
    "*.3g2|*.m4b|*.mkv|*.mts|*.divx|*.ogm|*.moi|*.vob|*.ajp|*.f4v|*.mqv|*.svi|*.vid|*.tod|"
    "*.hdmov|*.mod|*.mxf|*.lrv|*.ogv";
constexpr std::string_view kArchive =
    "*.zip|*.rar|*.gzip|*.tar|*.7z|*.cab|*.arj|*.lzh|*.ace|*.gz|*.uue|*.bz2|*.jar|*.iso|"
    "*.xz|*.zst";
constexpr std::string_view kPreviewDocuments =
    "*.pdf|*.doc|*.dot|*.docx|*.dotx|*.docm|*.dotm|*.rtf|*.odt|*.ppt|*.pptx|*.pptm|*.pps|"
    "*.ppsx|*.ppsm|*.odp|*.xls|*.xlsx|*.xlsm|*.csv|*.odc|*.vsd|*.vsdm|*.vsdx|*.pub|*.mpp|*.ics|"
    "*.vcf|*.msg|*.zip|*.rar|*.gzip|*.tar|*.7z|*.cab|*.arj|*.lzh|*.ace|*.gz|*.uue|*.bz2|*.jar|"
    "*.iso";

// Only the bytes 'A' to 'Z' change. Bytes of multi-byte UTF-8 characters pass through as they are.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares ASCII letters without case and other bytes by unsigned value. A prefix sorts first, so
// "ab" < "AC" and "Ab" < "abc".
bool NameLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(FoldAscii(x)) < static_cast<unsigned char>(FoldAscii(y));
  });
}

}  // namespace

std::string_view CategoryList(FileCategory category) {
  switch (category) {
    case FileCategory::kImage: return kImage;
    case FileCategory::kAudio: return kAudio;
    case FileCategory::kDocument: return kDocument;
    case FileCategory::kVideo: return kVideo;
    case FileCategory::kArchive: return kArchive;
    // kOther has no list. Its empty view never contains an extension, so it never matches in
    // CategoryOf.
    case FileCategory::kOther: break;
  }
  return {};
}

std::string_view PreviewDocumentList() { return kPreviewDocuments; }

// The string is built on the first call, and C++ runs that initialization only once even when
// first calls race. The reference stays valid for the program's life.
const std::string& AllCategoriesList() {
  static const std::string all = std::string(kImage) + "|" + std::string(kAudio) + "|" +
                                 std::string(kDocument) + "|" + std::string(kVideo) + "|" +
                                 std::string(kArchive);
  return all;
}

// For "archive.tar.gz" this gives "gz", for ".profile" it gives "profile", and for "name." it
// gives an empty view.
std::string_view ExtensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

bool ExtensionInList(std::string_view extension, std::string_view list) {
  if (extension.empty()) return false;
  return list.find(LowerAscii(extension)) != std::string_view::npos;
}

FileCategory CategoryOf(std::string_view name, const std::vector<FileCategory>& order) {
  std::string_view ext = ExtensionOf(name);
  for (FileCategory c : order) {
    // Example: "Photo.JPG" gives "JPG", which is lowered to "jpg" and found in kImage, the first
    // category tried, so kImage is returned.
    if (ExtensionInList(ext, CategoryList(c))) return c;
  }
  return FileCategory::kOther;
}

FileCategory CategoryForIcon(std::string_view name) {
  static const std::vector<FileCategory> order = {FileCategory::kImage, FileCategory::kAudio,
                                                  FileCategory::kDocument, FileCategory::kVideo,
                                                  FileCategory::kArchive};
  return CategoryOf(name, order);
}

FileCategory CategoryForRecoverFolder(std::string_view name) {
  static const std::vector<FileCategory> order = {FileCategory::kImage, FileCategory::kAudio,
                                                  FileCategory::kVideo, FileCategory::kDocument,
                                                  FileCategory::kArchive};
  return CategoryOf(name, order);
}

bool IsHiddenImage(const ScanRecord& record) {
  // content_check_passed must be exactly zero. A folder never counts, even when its name ends in
  // an image extension.
  return !record.IsFolder() && record.content_check_passed == 0 &&
         ExtensionInList(ExtensionOf(record.Name()), kImage);
}

bool RecordLess(const ScanRecord& a, const ScanRecord& b) {
  bool fa = a.IsFolder(), fb = b.IsFolder();
  if (fa != fb) return !fa;  // files first
  return NameLess(a.Name(), b.Name());
}

void SortRecords(std::vector<ScanRecord>& records) {
  if (records.size() < 2) return;
  // A record is 346 bytes: sorting small keys and moving every record once is several times
  // faster than swapping whole records through the sort (a 10,000-entry folder, a search).
  struct Key {
    bool folder;
    std::string_view name;
    // The index points back into records, so after the keys are sorted each record is copied
    // exactly once.
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    keys.push_back({records[i].IsFolder(), records[i].Name(), i});
  }
  // std::sort is not stable, so records whose folded names compare equal may come out in either
  // order.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.folder != b.folder) return !a.folder;  // files first
    return NameLess(a.name, b.name);
  });
  std::vector<ScanRecord> sorted;
  sorted.reserve(records.size());
  for (const Key& k : keys) sorted.push_back(records[k.index]);
  records.swap(sorted);
}

}  // namespace keldrin
