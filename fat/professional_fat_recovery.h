// Folder rebuilding on a reformatted FAT volume, or one whose tables and root are gone. The deep
// scan hands over every sector that looks like FAT directory data; the engine infers where the
// clusters lie from the folders it meets, turns every entry (deleted or not) into a record,
// rebuilds the tree from ".." links and invents "LostFolder<cluster>" folders for parents it
// never saw. File data is taken to lie in consecutive clusters: there is no FAT to follow.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "carving/detectors.h"
#include "core/scan_log_store.h"
#include "core/store_backed_engine.h"
#include "fat/spill_file.h"
#include "storage/sector_source.h"

namespace keldrin {

class CProfessionalFatRecovery : public StoreBackedEngine {
 public:
  // One candidate layout of a FAT volume inside the partition (several may exist, one per earlier
  // formatting): cluster c (c >= 2) starts at partition_start + data_start + (c - 2) *
  // sectors_per_cluster; cluster 0 is the FAT16 root, the 32 sectors before data_start.
  struct FatGeometry {
    uint32_t sectors_per_cluster = 0;
    uint64_t data_start = 0;  // relative to partition_start
    uint64_t partition_start = 0;
    bool operator==(const FatGeometry&) const = default;
  };

  // Bounds on what one pass keeps; items beyond them are dropped. Orphan sectors, pending files
  // and found folders wait in files beside the log, so memory holds only their small indexes.
  static constexpr uint64_t kMaxOrphanSectors = 4u << 20;
  static constexpr uint64_t kMaxPendingFiles = 2u << 20;
  static constexpr uint64_t kMaxFoundFolders = 1u << 20;
  static constexpr std::size_t kMaxPendingTails = 256;
  static constexpr std::size_t kMaxGeometries = 32;

  explicit CProfessionalFatRecovery(ScanContext context);
  ~CProfessionalFatRecovery() override;

  int32_t OpenImage(const std::string& path, uint16_t drive_letter) override;
  int32_t OpenPartition(int32_t disk_number, uint64_t start_sector, uint64_t sector_count,
                        uint16_t drive_letter) override;
  // Opens an already made source (tests, and a driver that shares its source).
  int32_t OpenSource(SectorSource source, uint64_t partition_start, uint64_t sector_count,
                     uint16_t drive_letter);
  int32_t SetCallbacks(ScanProgressCallback scan_progress, CopyProgressCallback copy_progress,
                       void* user_data, int32_t scale) override;
  // Does nothing: the deep scan drives this engine through the entry points further down.
  int32_t Scan(const char* log_name) override;
  int32_t ListChildren(const ScanRecord* record, uint32_t depth,
                       std::vector<ScanRecord>& out) override;
  int32_t CountFiles(const ScanRecord* record, uint32_t depth, uint32_t* out) override;
  uint64_t GetRecordCount() override;
  int32_t NextUnallocatedRun(uint64_t* position, uint64_t* length) override;
  int32_t BuildAllocationMap() override;

  // The deep scan's detector state, used for the content check (the engine's own otherwise).
  void SetDetectorContext(DetectorContext* context);

  // Forgets everything found and opens a new log (null: "Pro_Fat_<start>_<date>"), or reopens
  // the named log of an earlier pass.
  int32_t StartLog(const char* log_name);
  // Takes the partition's current boot sector as the first geometry when it is a FAT one.
  int32_t SeedFromBootSector();
  // A sector that begins with a "." / ".." pair (one sector of SectorSize bytes).
  void OnDotPairSector(const uint8_t* sector, uint64_t absolute_sector);
  // A sector that holds plausible directory entries.
  void OnDirectorySector(const uint8_t* sector, uint64_t absolute_sector);
  // After the pass: places what is left, writes the needed folders and the pending files.
  int32_t Finish();

  uint32_t SectorSize() const { return sector_size_; }
  uint32_t RootCluster() const { return root_cluster_; }
  const std::vector<FatGeometry>& Geometries() const { return geometries_; }
  std::string LogName() const { return store_ ? store_->LogName() : std::string(); }
  uint64_t OrphanSectorCount() const { return orphans_.size(); }
  bool OrphansOnDisk() const { return orphan_data_.OnDisk(); }

 private:
  struct Observation {
    uint32_t cluster;
    uint64_t sector;
  };
  struct FoundFolder {
    uint32_t parent;
    int32_t geometry;  // -1: found without one
    uint64_t slot;     // its record in found_records_
  };
  struct NeededFolder {
    int32_t geometry;  // -1 when met without one
    uint64_t sector;   // where it was met
  };
  struct PendingFile {
    uint64_t location;  // sector of its directory data
    uint32_t directory;
    bool placed;
    bool guess_cluster;  // deleted entry without a high cluster half
    uint64_t slot;       // its record in pending_records_
  };
  struct Tail {
    uint8_t checksum;
    uint32_t directory;
    int32_t geometry;
    uint64_t sector;       // first sector of the buffer it ended
    uint64_t last_sector;  // last sector of that buffer
    std::vector<uint8_t> bytes;
  };
  struct Run {
    int32_t geometry = -1;
    uint32_t directory = 0;
    uint64_t first = 0;  // first sector of the cluster being followed
    uint64_t end = 0;    // first sector past it
    uint64_t last = 0;   // last sector parsed
    bool active = false;
  };
  struct Orphan {
    uint64_t sector;
    bool consumed;
  };
  struct DotPair {
    uint32_t self;
    uint32_t parent;
  };

  void ClearScanState();
  bool ReadSector(uint64_t sector, std::span<uint8_t> out);
  std::optional<uint64_t> ClusterSector(const FatGeometry& g, uint32_t cluster) const;
  std::optional<DotPair> DotPairAt(uint64_t sector);
  uint32_t NormalizeCluster(uint32_t cluster) const {
    return cluster == 0 ? root_cluster_ : cluster;
  }
  int32_t GeometryAt(uint32_t cluster, uint64_t sector) const;
  void ObserveAndDerive(uint32_t cluster, uint64_t sector);

  // Parses directory bytes; returns the tail when they end inside a run of long-name entries.
  // evidence_first: directory is only a guess (a cluster that follows another folder's), so
  // what the bytes themselves say about their folder wins over it.
  std::optional<Tail> ParseBuffer(std::span<const uint8_t> bytes, int32_t geometry,
                                  uint32_t directory, uint64_t sector, uint32_t* settled = nullptr,
                                  bool evidence_first = false);
  uint32_t SettleDirectory(std::span<const uint8_t> bytes, int32_t geometry, uint32_t directory,
                           uint64_t* sector, bool evidence_first);
  void ParseWithTails(std::span<const uint8_t> bytes, int32_t geometry, uint32_t directory,
                      uint64_t sector, uint64_t last_sector, bool evidence_first = false);
  uint32_t StartCluster(std::span<const uint8_t> entry, bool is_folder, int32_t geometry,
                        std::string_view extension);
  void WriteFile(ScanRecord record, int32_t geometry, uint32_t directory, bool guess_cluster);
  uint32_t ContentCheck(const ScanRecord& record, const FatGeometry& g);
  uint32_t Level(int32_t geometry, uint32_t cluster);
  void RegisterAncestors(uint32_t directory, int32_t geometry, uint64_t sector);
  void AddFoundFolder(const ScanRecord& record, uint32_t parent, int32_t geometry);

  bool TailContinuedBy(const Tail& tail, const uint8_t* sector, uint64_t absolute_sector) const;
  bool JoinPendingTail(const uint8_t* sector, uint64_t absolute_sector);
  bool ContinueRun(const uint8_t* sector, uint64_t absolute_sector);
  bool StartRunAtCluster(const uint8_t* sector, uint64_t absolute_sector);
  void KeepTail(Tail tail);
  void KeepOrphan(const uint8_t* sector, uint64_t absolute_sector);
  std::optional<int16_t> OrphanKey(const uint8_t* sector) const;

  void PlacePendingFiles();
  uint32_t ParentOfNeeded(uint32_t cluster, const NeededFolder& needed, int32_t* geometry);

  // ExtractionHost
  std::unique_ptr<RecordUnitReader> OpenRecordData(const ScanRecord& record) override;

  // Target.
  SectorSource source_;
  bool open_ = false;
  uint32_t sector_size_ = 512;
  uint64_t partition_start_ = 0;
  uint64_t sector_count_ = 0;
  uint16_t drive_letter_ = 0;

  // What the pass has learnt.
  std::vector<FatGeometry> geometries_;
  bool boot_seeded_ = false;
  uint32_t root_cluster_ = 2;
  std::deque<Observation> observations_;
  std::unordered_map<uint32_t, FoundFolder> found_folders_;
  SpillFile found_records_;
  std::map<uint32_t, NeededFolder> needed_folders_;
  std::vector<PendingFile> pending_files_;
  SpillFile pending_records_;
  std::size_t pending_checked_files_ = 0;       // files already tried against every geometry
  std::size_t pending_checked_geometries_ = 0;  // geometries already tried against those
  std::deque<Tail> tails_;
  Run run_;
  std::vector<Orphan> orphans_;  // in arrival order; slot i of orphan_data_
  SpillFile orphan_data_;
  std::vector<std::vector<uint32_t>> orphan_buckets_;               // by continuation checksum
  std::unordered_map<uint64_t, std::optional<DotPair>> dot_pairs_;  // sector -> pair
  std::unordered_map<uint64_t, uint32_t> levels_;  // (geometry << 32 | cluster) -> level
  std::vector<uint8_t> scratch_;

  // Results and what reads them.
  DetectorContext own_detectors_;
  DetectorContext* detectors_ = &own_detectors_;
};

}  // namespace keldrin
