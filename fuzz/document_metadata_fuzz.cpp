// The document tag readers: a PDF's trailer, cross-reference table, Info dictionary and XMP;
// ZIP directories and members of office files; the XML of their metadata parts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "carving/file_metadata.h"
#include "fuzz/metadata_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::span<const uint8_t> bytes(data, size);
  ReadXmlMetadata(std::string_view(reinterpret_cast<const char*>(data), size));
  // Byte 0 splits the rest into a PDF's head and tail.
  if (size > 1) {
    const std::size_t split = 1 + (size - 1) * data[0] / 256;
    ReadPdfMetadata(bytes.subspan(1, split - 1), bytes.subspan(split));
  }
  fuzz::ReadAs(bytes, {"pdf", "docx", "odt"});
  return 0;
}
