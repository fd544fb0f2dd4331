#include "core/unread_areas.h"

#include <algorithm>

#include "base/status.h"
#include "platform/platform.h"

namespace keldrin {

UnreadAreas::UnreadAreas(const RescueMap& map) {
  for (const MapBlock& b : map.Blocks()) {
    if (b.status == BlockStatus::kFinished || b.size == 0) continue;
    if (!ranges_.empty() && ranges_.back().second == b.pos) {
      ranges_.back().second += b.size;
    } else {
      ranges_.emplace_back(b.pos, b.pos + b.size);
    }
  }
}

uint64_t UnreadAreas::Bytes() const {
  uint64_t n = 0;
  for (const auto& [begin, end] : ranges_) n += end - begin;
  return n;
}

std::vector<DataPlace> UnreadAreas::MissingParts(const std::vector<DataPlace>& places) const {
  std::vector<DataPlace> out;
  for (const DataPlace& p : places) {
    if (p.length == 0) continue;
    const uint64_t begin = p.medium_offset;
    const uint64_t end = begin + std::min(p.length, UINT64_MAX - begin);
    // The first range that ends after begin.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), begin,
                               [](uint64_t v, const auto& r) { return v < r.second; });
    for (; it != ranges_.end() && it->first < end; ++it) {
      const uint64_t from = std::max(begin, it->first);
      const uint64_t to = std::min(end, it->second);
      out.push_back({p.file_offset + (from - begin), from, to - from});
    }
  }
  return out;
}

uint64_t TotalLength(const std::vector<DataPlace>& places) {
  uint64_t n = 0;
  for (const DataPlace& p : places) n += p.length;
  return n;
}

std::string FindImageMap(const std::string& image_path) {
  std::vector<std::string> candidates{image_path + ".map"};
  const auto slash = image_path.rfind('/');
  const auto dot = image_path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    candidates.push_back(image_path.substr(0, dot) + ".map");
  }
  for (const std::string& c : candidates) {
    if (c != image_path && platform::PathExists(c) && !platform::IsDirectory(c)) return c;
  }
  return {};
}

int32_t LoadUnreadAreas(const std::string& image_path, const std::string& map_path,
                        UnreadAreas* out, std::string* error) {
  uint64_t size = 0;
  if (int32_t s = platform::FileSize(image_path, &size); s != 0) {
    *error = "cannot read " + image_path + ": " + platform::ErrorText(s);
    return s;
  }
  RescueMap map;
  if (int32_t s = ReadMapFile(map_path, size, &map, error); s != kStatusOk) return s;
  *out = UnreadAreas(map);
  return kStatusOk;
}

int32_t ZeroMissingParts(const std::string& path, const std::vector<DataPlace>& missing) {
  if (missing.empty()) return kStatusOk;
  platform::UniqueFd fd;
  if (int32_t s = platform::OpenForWriting(path, platform::CreateMode::kOpenOrCreate, fd); s != 0) {
    return s;
  }
  const std::vector<uint8_t> zeros(65536, 0);
  for (const DataPlace& p : missing) {
    for (uint64_t done = 0; done < p.length;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<uint64_t>(zeros.size(), p.length - done));
      std::size_t written = 0;
      if (int32_t s = platform::WriteAt(fd.get(), zeros.data(), n, p.file_offset + done, &written);
          s != 0) {
        return s;
      }
      if (written == 0) return kStatusReadFailed;
      done += written;
    }
  }
  if (int32_t s = platform::SyncFile(fd.get()); s != 0) return s;
  return platform::CloseFile(fd);
}

std::string MissingBytesReason(uint64_t missing) {
  std::string digits = std::to_string(missing);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits + (missing == 1 ? " byte was" : " bytes were") +
         " never read from the failing medium";
}

}  // namespace keldrin
