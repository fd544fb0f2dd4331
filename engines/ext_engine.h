// The engine made for a volume whose boot area holds an ext superblock. No ext recovery exists
// yet: the engine opens the disk so that the target is known to be readable, and finds nothing.
#pragma once

#include "core/engine.h"
#include "storage/sector_source.h"

namespace keldrin {

// Every query below succeeds with nothing found and leaves its outputs untouched. Only
// OpenPartition does any work.
class CFastExtRecovery final : public IFileRecoveryParse {
 public:
  CFastExtRecovery() = default;
  ~CFastExtRecovery() override = default;

  // Opens nothing, so IsOpen stays false for an image target.
  int32_t OpenImage(const std::string&, uint16_t) override { return 0; }
  int32_t OpenPartition(int32_t disk_number, uint64_t start_sector, uint64_t sector_count,
                        uint16_t drive_letter) override;
  // The callbacks are discarded, so no progress is ever reported.
  int32_t SetCallbacks(ScanProgressCallback, CopyProgressCallback, void*, int32_t) override {
    return 0;
  }
  // Scan finds no records, so GetRecordCount and the listings that follow stay empty.
  int32_t Scan(const char*) override { return 0; }
  int32_t ListChildren(const ScanRecord*, uint32_t, std::vector<ScanRecord>&) override { return 0; }
  int32_t CountFiles(const ScanRecord*, uint32_t, uint32_t*) override { return 0; }
  uint64_t GetRecordCount() override { return 0; }
  int32_t GetFullPath(const ScanRecord*, std::string&) override { return 0; }
  int32_t Recover(const ScanRecord*, const std::string&, int32_t) override { return 0; }
  // Leaves both outputs unwritten, so callers must not read them after this call.
  int32_t NextUnallocatedRun(uint64_t*, uint64_t*) override { return 0; }
  int32_t SetSearchCallback(PercentCallback, void*) override { return 0; }
  int32_t SearchByType(const std::string&, std::vector<ScanRecord>&) override { return 0; }
  int32_t BuildAllocationMap() override { return 0; }
  int32_t ReadForPreview(const ScanRecord*, std::string&, uint8_t*, uint64_t*, PercentCallback,
                         void*) override {
    return 0;
  }

  int32_t disk_number() const { return disk_number_; }
  uint64_t start_sector() const { return start_sector_; }
  uint64_t sector_count() const { return sector_count_; }
  uint16_t drive_letter() const { return drive_letter_; }
  // True only after a successful OpenPartition.
  bool IsOpen() const { return source_.IsOpen(); }

 private:
  SectorSource source_;
  // -1 until OpenPartition stores the disk number.
  int32_t disk_number_ = -1;
  uint64_t start_sector_ = 0;
  uint64_t sector_count_ = 0;
  uint16_t drive_letter_ = 0;
};

}  // namespace keldrin
