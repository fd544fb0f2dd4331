// Folder rebuilding on a reformatted exFAT volume. A quick format writes a new boot region,
// FAT, bitmap and root, and leaves the old directory clusters in what is now free space. The
// deep scan hands over every sector that holds exFAT entry sets; every set with a valid
// checksum (deleted or not) becomes a record. exFAT folders have no ".." entry, so the tree is
// rebuilt from first clusters: a folder's set names the cluster where its own entries lie.
// Directory clusters whose folder was never seen become "LostFolder<cluster>" below the root.
// File data is read from consecutive clusters: the old FAT is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "carving/detectors.h"
#include "core/scan_log_store.h"
#include "core/store_backed_engine.h"
#include "exfat/exfat_format.h"
#include "storage/sector_source.h"

namespace keldrin {

class CProfessionalExfatRecovery : public StoreBackedEngine {
 public:
  // Sets kept in memory until Finish; sets beyond it are dropped.
  static constexpr std::size_t kMaxSets = 8u << 20;

  explicit CProfessionalExfatRecovery(ScanContext context);
  ~CProfessionalExfatRecovery() override;

  int32_t OpenImage(const std::string& path, uint16_t drive_letter) override;
  int32_t OpenPartition(int32_t disk_number, uint64_t start_sector, uint64_t sector_count,
                        uint16_t drive_letter) override;
  int32_t OpenSource(SectorSource source, uint64_t partition_start, uint64_t sector_count,
                     uint16_t drive_letter);
  int32_t SetCallbacks(ScanProgressCallback scan_progress, CopyProgressCallback copy_progress,
                       void* user_data, int32_t scale) override;
  // Does nothing: the deep scan drives this engine through the entry points below.
  int32_t Scan(const char* log_name) override;
  int32_t ListChildren(const ScanRecord* record, uint32_t depth,
                       std::vector<ScanRecord>& out) override;
  int32_t CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) override;
  uint64_t GetRecordCount() override;
  int32_t NextUnallocatedRun(uint64_t* position, uint64_t* length) override;
  int32_t BuildAllocationMap() override;

  void SetDetectorContext(DetectorContext* context);
  // Forgets everything found and opens a new log (null: "Pro_Exfat_<start>_<date>"), or reopens
  // the named log of an earlier pass.
  int32_t StartLog(const char* log_name);
  // Takes the cluster layout from the partition's current exFAT boot region (the backup when
  // the main copy is damaged). False when there is none: the engine then takes no sectors.
  bool SeedFromBootRegion();
  void SetVolume(const exfat::Volume& volume);
  bool HasVolume() const { return have_volume_; }
  // One sector (of the source's sector size) that LooksLikeDirectorySector accepted.
  void OnDirectorySector(const uint8_t* sector, uint64_t absolute_sector);
  // After the pass: links folders by first cluster and writes every record.
  int32_t Finish();

  uint64_t SetsFound() const { return sets_found_; }
  uint64_t SetsSkipped() const { return sets_skipped_; }
  // Sets kept although their name hash disagrees with their name (only ASCII names are checked:
  // the rebuilder reads no up-case table).
  uint64_t SuspectNames() const { return suspect_names_; }
  ScanLogStore* Store() { return store_.get(); }

 private:
  struct FoundSet {
    ScanRecord record;     // everything but the id
    uint32_t dir_cluster;  // the cluster the set lies in
    uint64_t length;       // folders: their data length
  };

  // The start of a set cut by the end of its directory cluster.
  struct Tail {
    std::vector<uint8_t> bytes;
    uint64_t set_byte;
    uint32_t dir_cluster;
  };
  static constexpr std::size_t kMaxTails = 1024;

  void AddSet(const exfat::FileSet& set, uint64_t set_byte, uint64_t stream_byte,
              uint32_t dir_cluster);
  std::optional<uint32_t> ClusterOfSector(uint64_t absolute_sector) const;
  uint64_t ClusterSector(uint32_t cluster) const;
  uint32_t ContentCheck(const ScanRecord& record);
  void Clear();

  // ExtractionHost
  std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& record) override;
  class ContiguousReader;

  SectorSource source_;
  bool open_ = false;
  uint32_t native_ = 512;
  uint64_t partition_start_ = 0;
  uint64_t sector_count_ = 0;
  uint16_t drive_letter_ = 0;
  exfat::Volume volume_;
  bool have_volume_ = false;

  std::vector<FoundSet> files_;
  std::map<uint32_t, FoundSet> folders_;    // by first cluster
  std::unordered_set<uint64_t> seen_sets_;  // stream entry byte positions already taken
  uint64_t sets_found_ = 0;
  uint64_t sets_skipped_ = 0;
  uint64_t suspect_names_ = 0;
  std::vector<uint8_t> ahead_;
  std::vector<Tail> tails_;

  DetectorContext own_detectors_;
  DetectorContext* detectors_ = &own_detectors_;
};

}  // namespace keldrin
