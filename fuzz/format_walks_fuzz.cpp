// The structure walks of the added formats (ISO boxes, TIFF directories, Ogg pages, FLAC and
// MPEG audio frames, text, xz, bzip2, tar, Zstandard, ZIP records) over an in-memory medium made of
// the input, each bounded by a limit the input picks. A walk must end, read nothing past its limit,
// and never answer an end beyond it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "carving/formats.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace keldrin;
  using namespace keldrin::formats;
  if (size < 6) return 0;
  // Byte 0 picks the walk, byte 1 the sector size, bytes 2 to 5 the limit; the rest is the
  // medium from sector 0.
  const uint32_t unit = (data[1] & 1) ? 4096 : 512;
  uint32_t limit = 0;
  std::memcpy(&limit, data + 2, 4);
  std::vector<uint8_t> medium(data + 6, data + size);
  const std::size_t file_bytes = medium.size();
  medium.resize((medium.size() / unit + 1) * unit, 0);
  SectorSource source = MemorySource(medium);

  DetectorContext context;
  context.unit = unit;
  context.source = &source;
  context.total = source.TotalSectors();
  // The head the deep scan would hand in: the first sector, in a buffer of exactly its length.
  std::vector<uint8_t> head(medium.begin(), medium.begin() + unit);
  FileReader reader(context, head.data(), std::min<std::size_t>(file_bytes, unit), limit);

  uint64_t end = 0;
  switch (data[0] % 16) {
    case 0:
      end = WalkIsoBoxes(reader);
      break;
    case 1:
      end = WalkTiff(reader);
      break;
    case 2:
      end = WalkOgg(reader);
      break;
    case 3:
      end = WalkFlac(reader);
      break;
    case 4:
      end = WalkMp3(reader);
      break;
    case 5:
      end = WalkText(reader, type_codes::kHtml);
      break;
    case 6:
      end = WalkText(reader, type_codes::kXml);
      break;
    case 7:
      end = WalkText(reader, type_codes::kRtf);
      break;
    case 8:
      end = WalkText(reader, type_codes::kPostScript);
      break;
    case 9:
      end = WalkXz(reader);
      break;
    case 10:
      end = WalkBzip2(reader);
      break;
    case 11:
      end = WalkTar(reader);
      break;
    case 12:
      end = WalkZstd(reader);
      break;
    case 13:
      end = WalkZip(reader, unit).end;
      break;
    default: {
      // The matchers and size finders themselves, at sector 0, as detection runs them.
      if (auto found = DetectAtSector(context, 0, head.data(), head.size());
          found && found->size_finder) {
        found->size_finder(context, head.data(), head.size());
      }
      break;
    }
  }
  if (end > reader.Limit()) std::abort();
  // The cut at the next file's header only ever shortens the walk's answer.
  if (reader.CutAtNextFile(end) > end) std::abort();
  return 0;
}
