// Text that stands for a document or an archive in the preview box: an archive's content
// listing, the words of an office file read from its XML parts, or what a small text extractor
// prints for the older binary formats. Everything here reads a copy in the scan-log folder,
// never the medium.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin {

// Most text a document preview keeps: the leading part is what the user needs to recognise it.
inline constexpr std::size_t kDocumentTextLimit = 64 * 1024;

// The listing of an archive (zip, rar, 7z, tar and their compressed forms, cab, lzh, iso, ...)
// as a table that starts with a line of "-------------------". 0, or 87 when the file is not
// an archive the library reads.
int32_t ArchiveListing(const std::string& path, std::string& out);

// The words of an Office Open XML or OpenDocument file (docx, xlsx, pptx, vsdx, odt, ods, odp):
// the text parts of the zip container, tags stripped, one line per paragraph, cell or shared
// string. 0, or 87 when the container or its text parts cannot be read.
int32_t OpenXmlText(const std::string& path, std::string& out);

// Text of XML markup: tags removed, paragraph and row ends as line breaks, the five named and
// the numeric character references decoded.
std::string XmlText(std::string_view xml);

// Runs a text extractor (argv, the document's path last) and takes what it prints. 0 when it
// ended normally with something other than blanks; otherwise the start error, the timeout
// (ETIMEDOUT), the stop (ECANCELED), or 87 for an empty or failed run.
int32_t ExtractorText(const std::vector<std::string>& argv, std::string& out,
                      const std::function<bool()>& stop, int timeout_ms = 20000);

}  // namespace keldrin
