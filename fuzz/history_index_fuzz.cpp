// The scan history index loading a "config" file from the input, then looked up, updated and
// saved the way a scan start does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "core/scan_history_index.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  const std::string folder = fuzz::EmptyScratch("ScanLog");
  {
    std::ofstream out(folder + "/config", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string image = fuzz::PrivateHome() + "/image.img";
  ScanHistoryIndex index(folder);
  for (std::size_t i = 0; i < index.Records().size() && i < 8; ++i) {
    const ScanHistoryRecord record = index.Records()[i];
    // A stored path fills its field when it has no terminator.
    const char16_t* end =
        std::find(std::begin(record.image_path), std::end(record.image_path), u'\0');
    index.FindByImage(platform::Utf16ToUtf8(std::u16string(std::begin(record.image_path), end)),
                      nullptr);
  }
  ScanHistoryRecord found;
  index.FindByImage(image, &found);
  index.CurrentFolder();
  index.Update(0, -1, 0, 0, ResumeValues{}, index.CurrentFolder(), image);
  index.NextFolder();
  return 0;
}
