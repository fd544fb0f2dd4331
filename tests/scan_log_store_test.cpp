/*
 * Exercises a scan log kept as a main file of fixed-size records plus companion files that share
 * its base name: "_Relation" text, "_DirInfo" entries and an optional "_Extra" file. Each test
 * opens a store in a temporary folder with OpenIn, appends records through Add, and links them
 * with AddRelation under a key built from a start unit and a level. It then checks the bytes
 * written to disk, listing, counting, path resolution, reopening, recovery from damage, and
 * search. The reopen tests add relations and extras and never call Flush, yet find them again
 * later, so the store also writes its companions when it goes out of scope.
 */
#include "core/scan_log_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/status.h"
#include "core/scan_history_index.h"
#include "tests/support/scan_context_for_tests.h"
#include "tests/support/text_files.h"

namespace keldrin {
namespace {

using testing::FolderOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// One record's settings as the tests give them. The defaults describe a plain file whose content
// check passed; a check_passed of 0 hides the record from listings and searches.
struct Row {
  const char* name;
  uint32_t is_folder = 0;
  uint32_t start_unit = 0;
  uint32_t check_passed = 1;
};

// AppendRecord returns the next record with its id already filled in; the main-file checks show
// that id equals the record's 1-based position. Set the fields through the returned pointer before
// appending again.
void Add(ScanLogStore& store, const Row& row) {
  ScanRecord* r = store.AppendRecord();
  r->is_folder = row.is_folder;
  r->start_unit = row.start_unit;
  r->content_check_passed = row.check_passed;
  r->SetName(row.name);
}

// Gathers names in order, so a whole listing compares as a single vector.
std::vector<std::string> Names(const std::vector<ScanRecord>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.emplace_back(r.Name());
  return names;
}

// Appended rather than "r" + std::to_string(...): GCC 12 warns falsely (-Wrestrict) about that.
std::string RecordName(uint64_t id) {
  std::string name = "r";
  name += std::to_string(id);
  return name;
}

// Ids are 1-based, so record id starts at byte (id - 1) * kScanRecordBytes; id 4, for example,
// begins 3 records into the file.
ScanRecord RecordAt(const std::string& bytes, uint64_t id) {
  ScanRecord r = EmptyRecord();
  std::memcpy(&r, bytes.data() + (id - 1) * kScanRecordBytes, kScanRecordBytes);
  return r;
}

class ScanLogStoreTest : public ::testing::Test {
 protected:
  // Every companion name is the base "Log" plus a suffix such as "_Relation", "_DirInfo", "_Extra"
  // or ".tmp".
  std::string Path(const std::string& suffix = "") const { return FolderOf(dir_) + "Log" + suffix; }
  TempDir dir_;
};

// The relation text, DirInfo entries and record positions that other tools read back.
TEST_F(ScanLogStoreTest, WritesTheThreeFilesByteExact) {
  {
    // AddRelation takes the parent list's start unit, its level, the child id, the child's own
    // start unit and an optional name. Passing a name also writes a DirInfo entry, and here only
    // "sub" gets one.
    ScanLogStore store;
    ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
    Add(store, {"a.jpg"});
    Add(store, {"sub", 1, 6});
    Add(store, {"b.txt"});
    Add(store, {"c.txt"});
    Add(store, {"d.doc"});
    store.AddRelation(2, 0, 1, 0, nullptr);
    store.AddRelation(2, 0, 2, 6, "sub");
    store.AddRelation(2, 0, 5, 0, nullptr);
    store.AddRelation(6, 1, 3, 0, nullptr);
    store.AddRelation(6, 1, 4, 0, nullptr);
    EXPECT_EQ(store.RecordCount(), 5u);
    ASSERT_EQ(store.Flush(), kStatusOk);
  }
  const std::string main = ReadText(Path());
  ASSERT_EQ(main.size(), 5 * kScanRecordBytes);
  EXPECT_EQ(uint32_t{RecordAt(main, 1).record_id}, 1u);
  EXPECT_EQ(RecordAt(main, 1).Name(), "a.jpg");
  EXPECT_EQ(uint32_t{RecordAt(main, 4).record_id}, 4u);
  // Each clause has the form " | key - [ids]". The key puts the level in the high 32 bits above
  // the start unit, so level 1, unit 6 gives 4294967296 + 6 = 4294967302, while level 0, unit 2
  // stays 2.
  EXPECT_EQ(ReadText(Path("_Relation")), " | 2 - [1,2,5] | 4294967302 - [3,4]");

  const std::string dir_info = ReadText(Path("_DirInfo"));
  ASSERT_EQ(dir_info.size(), sizeof(DirInfoEntry));
  DirInfoEntry entry;
  std::memcpy(&entry, dir_info.data(), sizeof entry);
  EXPECT_EQ(uint32_t{entry.start_unit}, 6u);
  EXPECT_EQ(uint32_t{entry.record_id}, 2u);
  EXPECT_STREQ(entry.name, "sub");
  // The name field is zero-filled past its terminator: "sub" uses 3 bytes and the remaining 257
  // are NUL.
  EXPECT_EQ(std::string(entry.name + 3, sizeof entry.name - 3), std::string(257, '\0'));
  // A successful flush leaves no temporary relation file behind.
  EXPECT_FALSE(std::filesystem::exists(Path("_Relation.tmp")));
}

TEST_F(ScanLogStoreTest, BrowsesCountsAndResolvesPaths) {
  ScanLogStore store;
  ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
  Add(store, {"zeta.txt"});             // 1
  Add(store, {"Sub", 1, 6});            // 2
  Add(store, {"Alpha.txt"});            // 3
  Add(store, {"broken.jpg", 0, 0, 0});  // 4: hidden image, still counted
  Add(store, {"deep", 1, 9});           // 5
  Add(store, {"leaf.bin"});             // 6
  store.AddRelation(2, 0, 1, 0, nullptr);
  store.AddRelation(2, 0, 2, 6, "Sub");
  store.AddRelation(2, 0, 3, 0, nullptr);
  store.AddRelation(6, 1, 4, 0, nullptr);
  store.AddRelation(6, 1, 5, 9, "deep");
  store.AddRelation(9, 2, 6, 0, nullptr);

  std::vector<ScanRecord> out;
  // Files come before folders, and the files are sorted: "Sub" comes last even though it would
  // sort between the other two by bytes.
  ASSERT_EQ(store.ListChildren(0, 0, out), kStatusOk);  // key 0: the first list, the root
  EXPECT_EQ(Names(out), (std::vector<std::string>{"Alpha.txt", "zeta.txt", "Sub"}));
  out.clear();
  ASSERT_EQ(store.ListChildren(6, 1, out), kStatusOk);
  // broken.jpg shares this list but is missing because its content check failed.
  EXPECT_EQ(Names(out), (std::vector<std::string>{"deep"}));

  const std::string relation = ReadText(Path("_Relation"));
  out.clear();
  // An unknown key lists nothing, adds no relation and leaves the relation file exactly as it was.
  ASSERT_EQ(store.ListChildren(77, 3, out), kStatusOk);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(store.Relations().size(), 3u);
  EXPECT_EQ(ReadText(Path("_Relation")), relation);

  uint32_t count = 0;
  ASSERT_EQ(store.CountFiles(0, 0, &count), kStatusOk);
  // The count walks into subfolders and counts files only: zeta.txt and Alpha.txt in the root,
  // broken.jpg under Sub (hidden, yet still counted) and leaf.bin under deep, giving 4. Under Sub
  // alone the count is broken.jpg plus leaf.bin, 2.
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(store.CountFiles(6, 1, &count), kStatusOk);
  EXPECT_EQ(count, 2u);

  ScanRecord leaf;
  ASSERT_EQ(store.ReadRecord(6, &leaf), kStatusOk);
  std::vector<ScanRecord> path;
  ASSERT_EQ(store.GetFullPath(leaf, path), kStatusOk);
  // The path lists the enclosing folders from nearest to farthest and leaves out the root list
  // itself.
  EXPECT_EQ(Names(path), (std::vector<std::string>{"deep", "Sub"}));
}

// Without a DirInfo entry the parent folder is looked up in the main file by its start unit.
TEST_F(ScanLogStoreTest, FullPathFallsBackToTheMainFile) {
  ScanLogStore store;
  ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
  Add(store, {"root-file"});     // 1
  Add(store, {"Photos", 1, 8});  // 2
  Add(store, {"x.jpg"});         // 3
  store.AddRelation(2, 0, 1, 0, nullptr);
  store.AddRelation(2, 0, 2, 8, nullptr);
  store.AddRelation(8, 1, 3, 0, nullptr);
  store.AddRelation(9, 1, 3, 0, nullptr);  // a later key listing 3 again is not its parent
  ScanRecord x;
  ASSERT_EQ(store.ReadRecord(3, &x), kStatusOk);
  std::vector<ScanRecord> path;
  ASSERT_EQ(store.GetFullPath(x, path), kStatusOk);
  // With no name given, nothing went into DirInfo, so Photos is found as the main-file record
  // whose start unit is 8.
  EXPECT_EQ(Names(path), (std::vector<std::string>{"Photos"}));

  ScanRecord stray = EmptyRecord();
  stray.record_id = 99;
  store.AddRelation(12, 1, 99, 0, nullptr);  // no folder with start unit 12 anywhere
  path.clear();
  // A parent start unit that no record or DirInfo entry carries makes path resolution fail rather
  // than return a partial path.
  EXPECT_EQ(store.GetFullPath(stray, path), kStatusBadArgument);
}

TEST_F(ScanLogStoreTest, ReopenKeepsIdsAddressingTheirOwnBytes) {
  struct Case {
    const char* name;
    std::size_t torn_tail;  // bytes of an interrupted record left at the end of the file
  };
  // 100 bytes is less than a whole record, so it stands for a write that was cut short.
  for (const Case& c : {Case{"clean end", 0}, Case{"torn last record", 100}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      ScanLogStore store;
      ASSERT_EQ(store.OpenIn(FolderOf(dir), "Log"), kStatusOk);
      for (int i = 1; i <= 250; ++i) Add(store, {RecordName(i).c_str()});
      store.AddRelation(2, 0, 1, 0, nullptr);
    }
    if (c.torn_tail) {
      std::ofstream(FolderOf(dir) + "Log", std::ios::binary | std::ios::app)
          << std::string(c.torn_tail, 'x');
    }
    ScanLogStore store;
    ASSERT_EQ(store.OpenIn(FolderOf(dir), "Log"), kStatusOk);
    // RecordCount counts only the records appended since this open, while TotalRecords counts the
    // whole records already in the file. The torn bytes count as neither, and the new records
    // overwrite them, which is why the file ends up exactly 260 records long.
    EXPECT_EQ(store.RecordCount(), 0u);
    EXPECT_EQ(store.TotalRecords(), 250u);
    for (int i = 251; i <= 260; ++i) Add(store, {RecordName(i).c_str()});
    store.AddRelation(2, 0, 255, 0, nullptr);
    EXPECT_EQ(store.RecordCount(), 10u);

    std::vector<ScanRecord> out;
    ASSERT_EQ(store.ListChildren(2, 0, out), kStatusOk);
    // The relation saved before the reopen is loaded and merged with the new one under the same
    // key.
    EXPECT_EQ(Names(out), (std::vector<std::string>{"r1", "r255"}));
    const std::string main = ReadText(FolderOf(dir) + "Log");
    ASSERT_EQ(main.size(), 260 * kScanRecordBytes);
    for (uint64_t id : {1u, 250u, 251u, 260u}) {
      EXPECT_EQ(uint32_t{RecordAt(main, id).record_id}, id);
      EXPECT_EQ(RecordAt(main, id).Name(), RecordName(id));
    }
  }
}

// Extras live in their own companion, which only logs that have some get; they survive a reopen,
// and a damaged file keeps the complete entries before the break.
TEST_F(ScanLogStoreTest, ExtrasRoundTripAndSurviveDamage) {
  namespace fs = std::filesystem;
  RecordExtra pieces;
  pieces.name_source = NameSource::kFileMetadata;
  pieces.flags = kExtraReassembled;
  pieces.runs = {{100, 4096}, {900, 1000}};
  RecordExtra named;
  named.name_source = NameSource::kDirectoryEntry;
  {
    ScanLogStore store;
    ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
    for (int i = 1; i <= 3; ++i) Add(store, {RecordName(i).c_str()});
    store.AddRelation(2, 0, 1, 0, nullptr);
    ASSERT_EQ(store.Flush(), kStatusOk);
    // The extras file does not exist until some record has an extra.
    EXPECT_FALSE(fs::exists(Path("_Extra")));
    store.SetExtra(2, pieces);
    store.SetExtra(3, named);
    store.SetExtra(1, RecordExtra{});  // empty: nothing stored
  }
  {
    ScanLogStore store;
    ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
    EXPECT_EQ(store.FindExtra(1), nullptr);
    ASSERT_NE(store.FindExtra(2), nullptr);
    // Extras set after the last explicit Flush still come back after the reopen, runs included.
    EXPECT_EQ(*store.FindExtra(2), pieces);
    EXPECT_TRUE(store.FindExtra(2)->Reassembled());
    ASSERT_NE(store.FindExtra(3), nullptr);
    EXPECT_EQ(*store.FindExtra(3), named);
  }

  const std::string whole = ReadText(Path("_Extra"));
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t kept;
  };
  std::string bad_source = whole;
  bad_source[4 + 8 + 32 + 4] = 9;  // second entry's source byte
  for (const Case& c : {Case{"cut inside the runs", whole.substr(0, 4 + 8 + 20), 0},
                        Case{"cut inside the second head", whole.substr(0, whole.size() - 3), 1},
                        Case{"unknown source", bad_source, 1},
                        Case{"wrong magic", "XXXX" + whole.substr(4), 0}, Case{"empty", "", 0}}) {
    SCOPED_TRACE(c.name);
    const auto bytes =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    // DecodeExtras returns only the entries read in full before the first break. A bad magic or
    // empty input yields nothing, and an unknown source value stops decoding at that entry.
    EXPECT_EQ(DecodeExtras(bytes).size(), c.kept);
  }
}

// A stored source other than kUnknown is shown as it is; otherwise the record's engine kind, and
// here its unit size, pick what is shown.
TEST(RecordExtraTest, NameSourceFollowsTheEngineUnlessStored) {
  struct Case {
    EngineKind kind;
    uint32_t unit_bytes;
    NameSource stored;
    NameSource shown;
  };
  for (const Case& c :
       {Case{EngineKind::kFastFat, 4096, NameSource::kUnknown, NameSource::kDirectoryEntry},
        Case{EngineKind::kFastNtfs, 4096, NameSource::kUnknown, NameSource::kFileRecord},
        Case{EngineKind::kProfessionalFat, 0xFFFFFFFFu, NameSource::kUnknown,
             NameSource::kNumbered},
        Case{EngineKind::kFileType, 512, NameSource::kUnknown, NameSource::kNumbered},
        Case{EngineKind::kFileType, 512, NameSource::kFileMetadata, NameSource::kFileMetadata}}) {
    ScanRecord r = EmptyRecord();
    r.engine_kind = static_cast<uint32_t>(c.kind);
    r.unit_bytes = c.unit_bytes;
    RecordExtra extra;
    extra.name_source = c.stored;
    EXPECT_EQ(ResolveNameSource(r, extra), c.shown) << static_cast<int>(c.kind);
  }
}

// A log whose every record is listed, reopened after a process ended between writing records and
// saving the companions: the unlisted records (and a torn one) go, the listed ones stay, and new
// records continue right after them. Listed ids beyond the file cut nothing.
TEST_F(ScanLogStoreTest, DropUnlistedRecordsCutsWhatNoListReaches) {
  struct Case {
    const char* name;
    int listed;        // records 1..listed are in the relation file
    int written;       // records in the main file
    std::size_t torn;  // bytes of a torn record after them
    int kept;
  };
  for (const Case& c : {Case{"unlisted and torn", 3, 5, 100, 3}, Case{"consistent", 4, 4, 0, 4},
                        Case{"nothing listed", 0, 2, 0, 0}, Case{"listed beyond", 6, 4, 0, 4}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      ScanLogStore store;
      ASSERT_EQ(store.OpenIn(FolderOf(dir), "Log"), kStatusOk);
      // Relations are added before any record exists, so ids 1..listed refer to records that are
      // written afterwards, or never.
      for (int i = 1; i <= c.listed; ++i) store.AddRelation(0, 0, i, 0, nullptr);
      for (int i = 1; i <= c.written; ++i) Add(store, {RecordName(i).c_str()});
    }
    if (c.torn) {
      std::ofstream(FolderOf(dir) + "Log", std::ios::binary | std::ios::app)
          << std::string(c.torn, 'x');
    }
    ScanLogStore store;
    ASSERT_EQ(store.OpenIn(FolderOf(dir), "Log"), kStatusOk);
    // The main file is cut back to the highest listed id that is actually present. "listed beyond"
    // keeps all 4 written records, and "nothing listed" empties the file.
    ASSERT_EQ(store.DropUnlistedRecords(), kStatusOk);
    EXPECT_EQ(store.TotalRecords(), static_cast<uint64_t>(c.kept));
    EXPECT_EQ(ReadText(FolderOf(dir) + "Log").size(), c.kept * kScanRecordBytes);
    Add(store, {"next"});
    // After the cut the next ids follow the kept ones directly: "next" takes kept + 1, so this
    // append gets kept + 2.
    EXPECT_EQ(uint32_t{store.AppendRecord()->record_id}, static_cast<uint32_t>(c.kept + 2));
  }
}

// Offsets of records past 2 GiB (id 6,206,524 and later) must not wrap. The file is sparse.
TEST_F(ScanLogStoreTest, ReadsRecordsBeyondTwoGibibytes) {
  constexpr uint64_t kFar = 6'206'530;
  testing::MakeSparseFile(Path(), kFar * kScanRecordBytes);
  ScanRecord far = EmptyRecord();
  far.record_id = kFar - 1;
  far.SetName("far");
  {
    std::fstream f(Path(), std::ios::binary | std::ios::in | std::ios::out);
    // Record kFar - 1 occupies the slot that begins (kFar - 2) records into the sparse file.
    f.seekp(static_cast<std::streamoff>((kFar - 2) * kScanRecordBytes));
    f.write(reinterpret_cast<const char*>(&far), kScanRecordBytes);
  }
  ScanLogStore store;
  ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
  // The record total comes from the file size, and the next append takes id kFar + 1.
  EXPECT_EQ(store.TotalRecords(), kFar);
  Add(store, {"next"});
  ASSERT_EQ(store.Flush(), kStatusOk);
  ScanRecord got;
  ASSERT_EQ(store.ReadRecord(kFar - 1, &got), kStatusOk);
  EXPECT_EQ(got.Name(), "far");
  ASSERT_EQ(store.ReadRecord(kFar + 1, &got), kStatusOk);
  EXPECT_EQ(got.Name(), "next");
  EXPECT_EQ(uint32_t{got.record_id}, kFar + 1);
  EXPECT_EQ(std::filesystem::file_size(Path()), (kFar + 1) * kScanRecordBytes);
  // Both an id past the last record and id 0 are refused.
  EXPECT_EQ(store.ReadRecord(kFar + 2, &got), kStatusBadArgument);
  EXPECT_EQ(store.ReadRecord(0, &got), kStatusBadArgument);
}

// Damaged companions: parsing keeps the complete clauses before the first broken one.
TEST_F(ScanLogStoreTest, DamagedRelationTextStopsAtTheFirstBrokenClause) {
  using Map = std::map<uint64_t, std::vector<uint32_t>>;
  struct Case {
    const char* name;
    std::string text;
    Map expected;
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"well formed",
       " | 2 - [1,2,5] | 4294967302 - [3,4]",
       {{2, {1, 2, 5}}, {4294967302, {3, 4}}}},
      {"cut inside a list", " | 2 - [1,2] | 7 - [3,", {{2, {1, 2}}}},
      {"cut after the key", " | 2 - [1] | 7", {{2, {1}}}},
      {"trailing garbage", " | 2 - [1] garbage", {{2, {1}}}},
      {"garbage only", "garbage", {}},
      {"key above 64 bits", " | 18446744073709551616 - [1]", {}},
      {"id above 32 bits", " | 3 - [4294967296]", {}},
      {"empty list", " | 3 - []", {}},
      {"empty id", " | 5 - [1,,2]", {}},
      {"blank inside", " | 5 - [1, 2]", {}},
      {"sign", " | -5 - [1]", {}},
      {"NUL bytes", std::string("\0 | 1 - [1]", 11), {}},
      {"repeated key merges", " | 2 - [1] | 2 - [3]", {{2, {1, 3}}}},
      {"largest values", " | 18446744073709551615 - [4294967295]", {{UINT64_MAX, {UINT32_MAX}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteText(Path("_Relation"), c.text);
    ScanLogStore store;
    ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
    // Relations() maps each key to its ids in order. A repeated key merges into a single list, and
    // anything from a broken clause onward is dropped.
    EXPECT_EQ(store.Relations(), c.expected);
    // Ids that point nowhere give an error, not a read outside the file.
    std::vector<ScanRecord> out;
    if (!c.expected.empty()) {
      // The main file is empty, so every parsed id points past its end.
      EXPECT_EQ(store.ListChildren(0, 0, out), kStatusBadArgument);
    }
  }
}

TEST_F(ScanLogStoreTest, DamagedDirInfoKeepsWholeEntriesAndBoundsNames) {
  DirInfoEntry entries[2];
  // Only entry 0 gets real numbers; everything else in both entries, including entry 1's numeric
  // fields, stays 'A'.
  std::memset(entries, 'A', sizeof entries);  // names without a terminator
  entries[0].start_unit = 6;
  entries[0].record_id = 1;
  std::string bytes(reinterpret_cast<const char*>(entries), sizeof entries);
  WriteText(Path("_DirInfo"), bytes + std::string(100, 'z'));
  ScanLogStore store;
  ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
  // The 100 trailing bytes are fewer than one entry, so exactly the two whole entries are loaded.
  ASSERT_EQ(store.DirInfo().size(), 2u);
  Add(store, {"Folder", 1, 6});
  Add(store, {"f.txt"});
  store.AddRelation(2, 0, 1, 6, nullptr);
  store.AddRelation(6, 1, 2, 0, nullptr);
  ScanRecord f;
  ASSERT_EQ(store.ReadRecord(2, &f), kStatusOk);
  std::vector<ScanRecord> path;
  ASSERT_EQ(store.GetFullPath(f, path), kStatusOk);
  ASSERT_EQ(path.size(), 1u);
  // The folder name comes from the DirInfo entry for start unit 6, not from the record's "Folder",
  // and it is cut to kRecordNameBytes - 1 characters.
  EXPECT_EQ(path[0].Name(), std::string(kRecordNameBytes - 1, 'A'));
  // The damaged entries are written back as they were; the partial tail is dropped.
  EXPECT_EQ(ReadText(Path("_DirInfo")), bytes);
}

// Folders that name each other as parents, or share a key, must not loop or count twice.
TEST_F(ScanLogStoreTest, LoopingRelationsEndTheWalks) {
  ScanLogStore store;
  ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
  // A (unit 5, level 1) lists B, and B's key (unit 6, level 2) lists A back, so the parent links
  // form a loop; f.txt appears in both lists.
  Add(store, {"A", 1, 5});  // 1
  Add(store, {"B", 1, 6});  // 2
  Add(store, {"f.txt"});    // 3
  Add(store, {"C", 1, 6});  // 4: same start unit and level as B, so their lists merge
  store.AddRelation(1, 0, 99, 0, nullptr);  // the root list
  store.AddRelation(5, 1, 2, 6, "B");
  store.AddRelation(5, 1, 3, 0, nullptr);
  store.AddRelation(5, 1, 4, 6, nullptr);
  store.AddRelation(6, 2, 1, 5, "A");
  store.AddRelation(6, 2, 3, 0, nullptr);
  ScanRecord f;
  ASSERT_EQ(store.ReadRecord(3, &f), kStatusOk);
  std::vector<ScanRecord> path;
  ASSERT_EQ(store.GetFullPath(f, path), kStatusOk);
  // The path stops as soon as it would return to A.
  EXPECT_EQ(Names(path), (std::vector<std::string>{"A", "B"}));
  uint32_t count = 0;
  ASSERT_EQ(store.CountFiles(5, 1, &count), kStatusOk);
  // The 2 is f.txt once in list (5,1) and once in list (6,2). List (6,2) is reached through both B
  // and C but counted only once.
  EXPECT_EQ(count, 2u);
}

TEST_F(ScanLogStoreTest, FailedFlushKeepsThePreviousCompanions) {
  ScanLogStore store;
  ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
  Add(store, {"a.txt"});
  store.AddRelation(2, 0, 1, 3, "a");
  ASSERT_EQ(store.Flush(), kStatusOk);
  const std::string relation = ReadText(Path("_Relation"));
  const std::string dir_info = ReadText(Path("_DirInfo"));
  // A folder in the way of the temporary files makes every rewrite fail, as a full disk would.
  std::filesystem::create_directory(Path("_Relation.tmp"));
  std::filesystem::create_directory(Path("_DirInfo.tmp"));
  Add(store, {"b.txt"});
  store.AddRelation(2, 0, 2, 4, "b");
  // The failed flush leaves both companions exactly as they were before it.
  EXPECT_NE(store.Flush(), kStatusOk);
  EXPECT_EQ(ReadText(Path("_Relation")), relation);
  EXPECT_EQ(ReadText(Path("_DirInfo")), dir_info);
  // Once the way is clear the next flush writes everything.
  std::filesystem::remove(Path("_Relation.tmp"));
  std::filesystem::remove(Path("_DirInfo.tmp"));
  ASSERT_EQ(store.Flush(), kStatusOk);
  // The retry writes the relation added during the failed flush as well.
  EXPECT_EQ(ReadText(Path("_Relation")), " | 2 - [1,2]");
  EXPECT_EQ(ReadText(Path("_DirInfo")).size(), 2 * sizeof(DirInfoEntry));
}

// Records every percent it is given and returns 0 so the search continues.
int32_t CountCalls(void* user_data, int32_t percent, int32_t) {
  auto* calls = static_cast<std::vector<int32_t>*>(user_data);
  calls->push_back(percent);
  return 0;
}

// Returning nonzero asks the search to stop after the current piece.
int32_t StopAtOnce(void*, int32_t, int32_t) { return 1; }

TEST_F(ScanLogStoreTest, SearchByTypeMatchesPatternsAndOther) {
  ScanLogStore store;
  ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
  // The hidden deleted.jpg and the folder dir.jpg must never match, and matching ignores case.
  for (const Row& s : std::initializer_list<Row>{{"IMG.JPG"},
                                                 {"deleted.jpg", 0, 0, 0},
                                                 {"readme"},
                                                 {"data.xyz"},
                                                 {"photo.png"},
                                                 {"song.MP3"},
                                                 {"dotted."},
                                                 {"dir.jpg", 1, 4}}) {
    Add(store, s);
  }
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  };
  // "*.other" matches names with no extension, an empty extension, or one that none of the
  // search's type patterns claim. Matches come back sorted by name.
  const Case kCases[] = {
      {"*.jpg", {"IMG.JPG"}},
      {"*.other", {"data.xyz", "dotted.", "readme"}},
      {"*.mp3|*.other", {"data.xyz", "dotted.", "readme", "song.MP3"}},
      {"*.png|*.gif", {"photo.png"}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern);
    std::vector<ScanRecord> out;
    // SearchByType returns 1 even when nothing matches; a store that was never opened returns 0.
    EXPECT_EQ(store.SearchByType(c.pattern, out), 1);
    EXPECT_EQ(Names(out), c.expected);
  }
  ScanLogStore closed;
  std::vector<ScanRecord> out;
  EXPECT_EQ(closed.SearchByType("*.jpg", out), 0);
}

TEST_F(ScanLogStoreTest, SearchReportsPercentPerPieceAndStopsWhenAsked) {
  ScanLogStore store;
  ASSERT_EQ(store.OpenIn(FolderOf(dir_), "Log"), kStatusOk);
  for (int i = 0; i < 450; ++i) Add(store, {"x.txt"});
  std::vector<int32_t> calls;
  store.SetSearchCallback(CountCalls, &calls);
  std::vector<ScanRecord> out;
  ASSERT_EQ(store.SearchByType("*.txt", out), 1);
  EXPECT_EQ(out.size(), 450u);
  // Progress is reported once per piece as done * 100 / total, rounded down: 200 * 100 / 450 = 44,
  // then 400 * 100 / 450 = 88, then 100.
  EXPECT_EQ(calls, (std::vector<int32_t>{44, 88, 100}));
  store.SetSearchCallback(StopAtOnce, nullptr);
  out.clear();
  ASSERT_EQ(store.SearchByType("*.txt", out), 1);
  // Stopping after the first piece keeps that piece's matches, which is a full buffer of records.
  EXPECT_EQ(out.size(), ScanLogStore::kBufferRecords);
}

// A log opened in a context's scan folder lands in the numbered folder its index gave out.
TEST(ScanLogStoreShared, OpensInTheContextsScanFolder) {
  TempDir home;
  testing::TestScanContext scan(FolderOf(home) + "data");
  // The history index hands out folder 1, which becomes the context's scan folder.
  scan.History().NextFolder();
  {
    ScanLogStore store;
    ASSERT_EQ(store.OpenIn(scan.Context().ScanFolder(), "Fast_1"), kStatusOk);
    // The folder comes back with a trailing slash, so companion names are appended to it directly.
    EXPECT_EQ(store.Folder(), FolderOf(home) + "data/ScanLog/1/");
  }
  EXPECT_TRUE(std::filesystem::exists(FolderOf(home) + "data/ScanLog/1/Fast_1_Relation"));
}

}  // namespace
}  // namespace keldrin
