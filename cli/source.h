// What the user named on the command line, resolved into something an engine can open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/engine.h"

namespace keldrin::cli {

struct Source {
  enum class Kind { kImage, kPartition } kind = Kind::kImage;
  std::string display;      // as the user wrote it
  std::string path;         // image file, or the device / image holding the partition
  int32_t disk_number = -1;  // kPartition
  uint64_t start_sector = 0;
  uint64_t sector_count = 0;
  uint16_t drive_letter = 0;
};

// 0 with `out` filled, or a process exit code with `error` holding one clear line.
int ResolveSource(const std::string& argument, Source& out, std::string& error);

std::unique_ptr<IFileRecoveryParse> CreateEngine(const Source& source, bool deep);

// Forgets any earlier deep scan of the medium so the next one starts over.
void ForgetHistory(const Source& source);

}  // namespace keldrin::cli
