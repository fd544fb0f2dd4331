#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keldrin::cli {

struct DisksOptions {
  bool json = false;
  std::string image;
};

struct ScanOptions {
  std::string source;
  bool deep = false;
  bool restart = false;
  bool list = false;
  bool json = false;
  std::string map;  // the rescue copy's map of an image; found beside it when empty
};

struct LsOptions {
  std::string source;
  std::string folder;
  bool deep = false;
  bool json = false;
};

struct RecoverOptions {
  std::string source;
  std::string to;
  bool deep = false;
  bool restart = false;
  std::vector<std::string> types;
  std::vector<std::string> extensions;
  bool keep_paths = false;
  bool force = false;
  std::string map;
  // Files with sectors the rescue copy never read are written, zeros in their place.
  bool include_damaged = false;
};

struct ImageOptions {
  std::string source;
  std::string output;
  int32_t partition = 0;  // 0: the whole source
  bool skip_bad = false;
  std::string map;      // a rescue copy kept with this map; continued when it exists
  int32_t retries = 0;  // of the bad sectors, after the rescue copy's other passes
  std::string command_line;
};

int RunDisks(const DisksOptions& options);
int RunScan(const ScanOptions& options);
int RunLs(const LsOptions& options);
int RunRecover(const RecoverOptions& options);
int RunImage(const ImageOptions& options);

}  // namespace keldrin::cli
