#include "cli/commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/display_format.h"
#include "app/program_scan_context.h"
#include "app/recover_names.h"
#include "cli/exit_codes.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/source.h"
#include "core/extraction.h"
#include "core/file_category.h"
#include "core/record_extra.h"
#include "core/scan_history_index.h"
#include "core/unread_areas.h"
#include "platform/file_system.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace keldrin::cli {
namespace {

const char* EngineName(uint32_t kind) {
  switch (static_cast<EngineKind>(kind)) {
    case EngineKind::kFastNtfs:
      return "ntfs";
    case EngineKind::kFastFat:
      return "fat";
    case EngineKind::kProfessionalNtfs:
      return "ntfs-rebuilt";
    case EngineKind::kProfessionalFat:
      return "fat-rebuilt";
    case EngineKind::kFileType:
      return "carved";
    case EngineKind::kFastExfat:
      return "exfat";
    case EngineKind::kProfessionalExfat:
      return "exfat-rebuilt";
  }
  return "unknown";
}

// Names come from the medium: control characters could move the cursor or rewrite what the
// terminal shows, so they are shown as '?'.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

// A scanned source with its engine; a scan interrupted by Ctrl-C keeps what it found.
struct Scanned {
  Source source;
  std::unique_ptr<IFileRecoveryParse> engine;
  bool interrupted = false;
  bool incomplete = false;  // a stage failed; what it found is still there
  UnreadAreas unread;       // of an image with a rescue copy's map
};

// The map of an image made by a rescue copy: named by the user, or found beside the image.
int LoadMap(const std::string& argument, const std::string& named, Scanned& out) {
  platform::NodeKind kind = platform::NodeKind::kOther;
  const bool image =
      platform::KindOfPath(out.source.path, &kind) == 0 && kind == platform::NodeKind::kRegular;
  if (!image) {
    if (named.empty()) return kExitOk;
    std::fprintf(stderr,
                 "keldrin: --map goes with an image file; %s is read from the device itself\n",
                 Printable(argument).c_str());
    return kExitUsage;
  }
  const std::string map = named.empty() ? FindImageMap(out.source.path) : named;
  if (map.empty()) return kExitOk;
  std::string error;
  if (LoadUnreadAreas(out.source.path, map, &out.unread, &error) != 0) {
    std::fprintf(stderr, "keldrin: %s\n", Printable(error).c_str());
    return named.empty() ? kExitSource : kExitUsage;
  }
  if (!out.unread.Empty()) {
    std::fprintf(stderr,
                 "keldrin: %s: the map %s marks %s as never read; files there are damaged\n",
                 Printable(argument).c_str(), Printable(map).c_str(),
                 FormatByteSize(static_cast<int64_t>(out.unread.Bytes())).c_str());
  }
  return kExitOk;
}

// The bytes of a file record that lie on sectors the map does not mark finished, as file
// stretches; empty without a map or when the engine cannot say where the data lies.
std::vector<DataPlace> MissingParts(IFileRecoveryParse& engine, const UnreadAreas& unread,
                                    const ScanRecord& r) {
  if (unread.Empty() || r.IsFolder()) return {};
  std::vector<DataPlace> places;
  if (!engine.LocateData(r, places)) return {};
  return unread.MissingParts(places);
}

int ScanSource(const std::string& argument, const std::string& map, bool deep, bool restart,
               bool quiet, Scanned& out) {
  std::string error;
  if (int code = ResolveSource(argument, out.source, error); code != 0) {
    std::fprintf(stderr, "keldrin: %s\n", error.c_str());
    return code;
  }
  if (int code = LoadMap(argument, map, out); code != 0) return code;
  if (deep && restart) ForgetHistory(out.source);
  // A fast scan always writes a fresh log; a deep scan finds its own history and resumes.
  if (!deep) ProgramScanContext().History().NextFolder();
  out.engine = CreateEngine(out.source, deep);
  if (!out.engine) {
    std::fprintf(stderr,
                 "keldrin: %s: no FAT or NTFS file system found; try --deep to rebuild "
                 "formatted volumes and carve files by their signatures\n",
                 argument.c_str());
    return kExitSource;
  }
  ProgressLine progress(deep ? "Deep scan" : "Scanning", quiet);
  out.engine->SetCallbacks(&ProgressLine::OnScan, nullptr, &progress, 100);
  int32_t status = out.engine->Scan(nullptr);
  progress.Finish();
  for (const auto& note : out.engine->ScanNotes()) {
    std::fprintf(stderr, "keldrin: note: %s: %s\n", Printable(argument).c_str(), note.c_str());
  }
  if (status == CancelCode) {
    out.interrupted = true;
    std::fprintf(stderr, "keldrin: scan interrupted; showing what was found so far%s\n",
                 deep ? " (run the same command again to continue)" : "");
  } else if (status != 0) {
    // What was found is kept and shown; the exit code tells scripts the scan is incomplete.
    out.incomplete = true;
    std::fprintf(
        stderr, "keldrin: %s: %s: %s\n", Printable(argument).c_str(),
        deep ? "a stage of the deep scan failed, results may be incomplete" : "scan ended early",
        StatusText(status).c_str());
  }
  return kExitOk;
}

// Every file record the engine can list: all categories plus "other".
std::vector<ScanRecord> AllFiles(IFileRecoveryParse& engine, const std::string& pattern) {
  std::vector<ScanRecord> files;
  ProgressLine progress("Searching", true);
  engine.SetSearchCallback(&ProgressLine::OnPercent, &progress);
  engine.SearchByType(pattern, files);
  return files;
}

std::string EverythingPattern() { return AllCategoriesList() + "|*.other"; }

std::string FullPath(IFileRecoveryParse& engine, const ScanRecord& r) {
  std::string folder;
  engine.GetFullPath(&r, folder);
  return folder + std::string(r.Name());
}

// Where the record's name came from: "entry", "record", "metadata" or "numbered".
std::string_view NameSourceOf(IFileRecoveryParse& engine, const ScanRecord& r) {
  RecordExtra extra;
  if (engine.GetRecordExtra(r, &extra) != 0) extra = RecordExtra{};
  return NameSourceWord(ResolveNameSource(r, extra));
}

void PrintRecord(IFileRecoveryParse& engine, const UnreadAreas& unread, const ScanRecord& r,
                 bool json) {
  std::string path = FullPath(engine, r);
  const uint64_t missing = TotalLength(MissingParts(engine, unread, r));
  // The record on disk keeps what the scan saw; only the listing says it fails.
  const bool content_ok = r.content_check_passed != 0 && missing == 0;
  const std::string_view source = NameSourceOf(engine, r);
  if (json) {
    JsonObject o;
    o.Add("path", path)
        .Add("size", r.size)
        .Add("modified", FormatFiletime(r.modified))
        .Add("deleted", r.deleted != 0)
        .Add("chain_lost", r.deleted == kChainLostMark)
        .Add("content_check", content_ok)
        .Add("missing_bytes", missing)
        .Add("engine", EngineName(r.engine_kind))
        .Add("name_source", std::string(source));
    std::printf("%s\n", o.Text().c_str());
  } else {
    std::string damage = missing ? "  [" + MissingBytesReason(missing) + "]" : std::string();
    std::printf("%-8s %-3s %12llu  %-19s  %-12s %-9s %s%s\n",
                r.deleted == kChainLostMark ? "lost"
                : r.deleted                 ? "deleted"
                                            : "-",
                content_ok ? "ok" : "bad", static_cast<unsigned long long>(r.size),
                FormatFiletime(r.modified).c_str(), EngineName(r.engine_kind),
                std::string(source).c_str(), Printable(path).c_str(), damage.c_str());
  }
}

uint64_t MediumBytes(const Source& source) {
  if (source.sector_count != 0) return source.sector_count * 512;
  uint64_t bytes = 0;
  return platform::FileSize(source.path, &bytes) == 0 ? bytes : 0;
}

// medium_bytes: the scanned medium's size (0 when unknown). No file holds more than the medium,
// so a size past it (a damaged entry) counts only up to it; deleted files whose clusters were
// reused by others can still add up to more, and the summary says so instead of promising it.
void PrintSummary(const std::vector<ScanRecord>& files, uint64_t medium_bytes) {
  struct Tally {
    uint64_t count = 0, bytes = 0;
  };
  std::map<std::string_view, Tally> by_folder;
  uint64_t bytes = 0;
  for (const auto& r : files) {
    // Copied out first: the record is packed, and std::min takes its arguments by reference.
    const uint64_t recorded = r.size;
    const uint64_t size = medium_bytes != 0 ? std::min(recorded, medium_bytes) : recorded;
    auto& t = by_folder[RecoverCategoryFolder(r.Name())];
    ++t.count;
    t.bytes += size;
    bytes += size;
  }
  std::printf("Found %zu file%s (%s)\n", files.size(), files.size() == 1 ? "" : "s",
              FormatByteSize(static_cast<int64_t>(bytes)).c_str());
  if (medium_bytes != 0 && bytes > medium_bytes) {
    std::printf(
        "  More than the medium's %s: many of these files share clusters that were reused,\n"
        "  so not all of them can come back whole.\n",
        FormatByteSize(static_cast<int64_t>(medium_bytes)).c_str());
  }
  for (std::string_view name : {"photo", "audio", "video", "document", "archive", "others"}) {
    auto it = by_folder.find(name);
    if (it == by_folder.end()) continue;
    std::printf("  %-9s %8llu  %s\n", std::string(name).c_str(),
                static_cast<unsigned long long>(it->second.count),
                FormatByteSize(static_cast<int64_t>(it->second.bytes)).c_str());
  }
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// The search pattern for --type and --ext; everything when neither is given.
std::string RecoverPattern(const RecoverOptions& o) {
  if (o.types.empty() && o.extensions.empty()) return EverythingPattern();
  std::vector<std::string> pieces;
  for (const auto& t : o.types) {
    if (t == "photo") pieces.emplace_back(CategoryList(FileCategory::kImage));
    if (t == "audio") pieces.emplace_back(CategoryList(FileCategory::kAudio));
    if (t == "video") pieces.emplace_back(CategoryList(FileCategory::kVideo));
    if (t == "document") pieces.emplace_back(CategoryList(FileCategory::kDocument));
    if (t == "archive") pieces.emplace_back(CategoryList(FileCategory::kArchive));
    if (t == "other") pieces.emplace_back("*.other");
  }
  std::vector<std::string> exts;
  for (const auto& e : o.extensions) {
    std::string clean = LowerAscii(e);
    while (!clean.empty() && (clean.front() == '.' || clean.front() == '*')) clean.erase(0, 1);
    if (!clean.empty()) exts.push_back(clean);
  }
  if (!exts.empty()) pieces.push_back(PatternFromExtensions(exts));
  std::string pattern;
  for (const auto& p : pieces) pattern += (pattern.empty() ? "" : "|") + p;
  return PatternToExpression(pattern);
}

struct RecoverTally {
  uint64_t done = 0, failed = 0;
  std::vector<std::pair<std::string, std::string>> failures;  // destination, reason
};

int32_t OnCopy(void* self, int32_t percent, int32_t, int32_t error_code, const char* path) {
  auto* tally = static_cast<RecoverTally*>(self);
  if (percent >= 100) {
    ++tally->done;
    if (error_code != 0) {
      ++tally->failed;
      tally->failures.emplace_back(path ? path : "", StatusText(error_code));
    }
  }
  return platform::InterruptRequested() ? CancelCode : 0;
}

// Files that an earlier run of the same recovery may have written for `wanted`: the name itself
// and its "name(n).ext" variants, those of exactly `size` bytes.
std::vector<std::string> EarlierCopies(const std::string& wanted, uint64_t size) {
  auto slash = wanted.rfind('/');
  std::string folder = wanted.substr(0, slash + 1), file = wanted.substr(slash + 1);
  auto dot = file.rfind('.');
  if (dot == 0) dot = std::string::npos;
  std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  std::vector<std::string> copies;
  // The same walk as UniquePath: the variants up to the first free one.
  std::string path = wanted;
  for (int n = 1; platform::PathExists(path); ++n) {
    uint64_t bytes = 0;
    if (!platform::IsDirectory(path) && platform::FileSize(path, &bytes) == 0 && bytes == size) {
      copies.push_back(path);
    }
    std::string number = "(" + std::to_string(n) + ")";
    path = folder +
           platform::CutUtf8(
               stem, kMaxFileNameBytes - std::min(kMaxFileNameBytes, number.size() + ext.size())) +
           number + ext;
  }
  return copies;
}

bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return fa.eof() && fb.eof();
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
}

// Leftovers of copies that a killed run was writing in folder: never whole, so they go.
void RemovePartialFiles(const std::string& folder, std::set<std::string>& swept) {
  if (!swept.insert(folder).second) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (IsPartialFileName(it->path().filename().string())) {
      platform::RemoveFile(it->path().string());
    }
  }
}

}  // namespace

int RunScan(const ScanOptions& o) {
  Scanned s;
  if (int code = ScanSource(o.source, o.map, o.deep, o.restart, false, s); code != 0) return code;
  auto files = AllFiles(*s.engine, EverythingPattern());
  if (o.list) {
    for (const auto& r : files) PrintRecord(*s.engine, s.unread, r, o.json);
  }
  if (!o.json) {
    PrintSummary(files, MediumBytes(s.source));
    if (!s.unread.Empty()) {
      uint64_t damaged = 0;
      for (const auto& r : files) damaged += MissingParts(*s.engine, s.unread, r).empty() ? 0 : 1;
      std::printf("  %llu file%s with sectors never read from the failing medium\n",
                  static_cast<unsigned long long>(damaged), damaged == 1 ? "" : "s");
    }
  }
  return s.interrupted ? kExitInterrupted : s.incomplete ? kExitIncomplete : kExitOk;
}

int RunLs(const LsOptions& o) {
  Scanned s;
  if (int code = ScanSource(o.source, {}, o.deep, false, true, s); code != 0) return code;
  std::vector<ScanRecord> children;
  s.engine->ListChildren(nullptr, 0, children);
  uint32_t level = 0;
  std::string where;
  for (const auto& part : SplitPath(o.folder)) {
    const ScanRecord* next = nullptr;
    for (const auto& r : children) {
      if (r.IsFolder() && r.Name() == part) next = &r;
    }
    if (!next) {
      std::fprintf(stderr, "keldrin: no folder '%s' in the results of %s\n",
                   Printable(where + part).c_str(), Printable(o.source).c_str());
      return kExitUsage;
    }
    where += part + "/";
    ++level;
    ScanRecord folder = *next;
    children.clear();
    s.engine->ListChildren(&folder, level, children);
  }
  for (const auto& r : children) {
    if (o.json) {
      JsonObject obj;
      obj.Add("name", std::string(r.Name()))
          .Add("folder", r.IsFolder())
          .Add("size", r.size)
          .Add("modified", FormatFiletime(r.modified))
          .Add("deleted", r.deleted != 0);
      if (r.IsFolder()) {
        uint32_t count = 0;
        s.engine->CountFiles(&r, level + 1, &count);
        obj.Add("files", static_cast<uint64_t>(count));
      }
      std::printf("%s\n", obj.Text().c_str());
    } else if (r.IsFolder()) {
      uint32_t count = 0;
      s.engine->CountFiles(&r, level + 1, &count);
      std::printf("%-8s %12s  %-19s  %s/  (%u files)\n", r.deleted ? "deleted" : "", "",
                  FormatFiletime(r.modified).c_str(), Printable(r.Name()).c_str(), count);
    } else {
      std::printf("%-8s %12llu  %-19s  %s\n", r.deleted ? "deleted" : "",
                  static_cast<unsigned long long>(r.size), FormatFiletime(r.modified).c_str(),
                  Printable(r.Name()).c_str());
    }
  }
  return s.interrupted ? kExitInterrupted : kExitOk;
}

int RunRecover(const RecoverOptions& o) {
  std::string to = o.to;
  while (to.size() > 1 && to.back() == '/') to.pop_back();
  {
    Source probe;
    std::string error;
    if (int code = ResolveSource(o.source, probe, error); code != 0) {
      std::fprintf(stderr, "keldrin: %s\n", error.c_str());
      return code;
    }
    // The image case matters as much as the device one: a loop or FUSE mount of the image
    // being recovered writes straight into it.
    if (!o.force &&
        (platform::PathIsOnDevice(to, probe.path) || platform::PathIsInsideImage(to, probe.path))) {
      std::fprintf(stderr,
                   "keldrin: %s is on the source being recovered (%s); writing there can "
                   "overwrite the very files you want back. Choose another disk, or add --force.\n",
                   to.c_str(), probe.path.c_str());
      return kExitDestination;
    }
  }
  if (int32_t s = platform::CreateDirectories(to); s != 0) {
    std::fprintf(stderr, "keldrin: cannot create %s: %s\n", to.c_str(), StatusText(s).c_str());
    return kExitDestination;
  }

  Scanned s;
  if (int code = ScanSource(o.source, o.map, o.deep, o.restart, false, s); code != 0) return code;
  if (s.interrupted) return kExitInterrupted;
  auto files = AllFiles(*s.engine, RecoverPattern(o));
  if (files.empty()) {
    std::printf("No matching files found.\n");
    return s.incomplete ? kExitIncomplete : kExitOk;
  }

  RecoverTally tally;
  uint64_t damaged_left = 0, damaged_written = 0;
  int base_level = CountSeparators(to + "/");
  bool interrupted = false;
  uint64_t already = 0;
  std::set<std::string> swept;
  ProgressLine progress("Recovering", false);
  s.engine->SetCallbacks(nullptr, &OnCopy, &tally, 100);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ScanRecord& r = files[i];
    const std::vector<DataPlace> missing = MissingParts(*s.engine, s.unread, r);
    std::string folder = to + "/";
    if (o.keep_paths) {
      std::string parent;
      s.engine->GetFullPath(&r, parent);
      for (const auto& part : SplitPath(parent)) folder += SafeFileName(part) + "/";
    } else {
      folder += std::string(RecoverCategoryFolder(r.Name())) + "/";
    }
    RemovePartialFiles(folder.substr(0, folder.size() - 1), swept);
    std::string wanted = folder + SafeFileName(r.Name());
    if (!missing.empty() && !o.include_damaged) {
      ++tally.done;
      ++tally.failed;
      ++damaged_left;
      tally.failures.emplace_back(wanted, MissingBytesReason(TotalLength(missing)) +
                                              " (--include-damaged writes it with zeros there)");
      ProgressLine::OnPercent(&progress, static_cast<int32_t>((i + 1) * 100 / files.size()), 0);
      continue;
    }
    // A rerun of an interrupted recovery must complete it, not copy everything again as
    // "name(1).ext": a file of the same size already there is compared with the record's data,
    // recovered to a hidden name first, and the copy is dropped when they are the same.
    std::vector<std::string> earlier =
        r.IsFolder() ? std::vector<std::string>{} : EarlierCopies(wanted, r.size);
    std::string destination = earlier.empty() ? UniquePath(wanted)
                                              : folder + std::string(kPartialFilePrefix) + "check" +
                                                    std::string(kPartialFileSuffix);
    uint64_t failed_before = tally.failed, done_before = tally.done;
    std::size_t failures_before = tally.failures.size();
    int32_t status = s.engine->Recover(&r, destination, base_level);
    // The image holds whatever its file held where the copy never read; the recovered file
    // gets zeros there, never another file's leftovers.
    if (status == 0 && !missing.empty()) {
      if (int32_t z = ZeroMissingParts(destination, missing); z != 0) {
        platform::RemoveFile(destination);
        status = z;
      } else {
        ++damaged_written;
      }
    }
    if (status == CancelCode) {
      if (destination != wanted && !earlier.empty()) platform::RemoveFile(destination);
      // The file being copied when Ctrl-C came is not done.
      if (tally.done > done_before) tally.done = done_before;
      interrupted = true;
      break;
    }
    // An engine that failed before its first report still counts the file as failed.
    if (tally.done == done_before) {
      OnCopy(&tally, 100, 100, status, destination.c_str());
    } else if (status != 0 && tally.failed == failed_before) {
      ++tally.failed;
      tally.failures.emplace_back(destination, StatusText(status));
    }
    if (!earlier.empty()) {
      for (std::size_t f = failures_before; f < tally.failures.size(); ++f) {
        tally.failures[f].first = wanted;
      }
      if (status == 0 && platform::PathExists(destination)) {
        bool same = std::any_of(earlier.begin(), earlier.end(),
                                [&](const std::string& e) { return SameContent(destination, e); });
        if (same) {
          platform::RemoveFile(destination);
          ++already;
        } else if (int32_t m = platform::RenameReplacing(destination, UniquePath(wanted)); m != 0) {
          platform::RemoveFile(destination);
          ++tally.failed;
          tally.failures.emplace_back(wanted, StatusText(m));
        }
      }
    }
    ProgressLine::OnPercent(&progress, static_cast<int32_t>((i + 1) * 100 / files.size()), 0);
  }
  progress.Finish();
  for (const auto& [path, reason] : tally.failures) {
    std::fprintf(stderr, "failed: %s: %s\n", Printable(path).c_str(), reason.c_str());
  }
  uint64_t total = files.size();
  uint64_t recovered = tally.done - tally.failed - already;
  std::string kept = already
                         ? " (" + std::to_string(already) + " already there from an earlier run)"
                         : std::string();
  if (interrupted) {
    std::printf(
        "Interrupted after %llu of %llu files%s, failed %llu, into %s\n"
        "Every file in the destination is whole. Run the same command again to continue: files "
        "already recovered are skipped.\n",
        static_cast<unsigned long long>(tally.done), static_cast<unsigned long long>(total),
        kept.c_str(), static_cast<unsigned long long>(tally.failed), Printable(to).c_str());
    return kExitInterrupted;
  }
  std::printf("Recovered %llu%s, failed %llu, total %llu into %s\n",
              static_cast<unsigned long long>(recovered), kept.c_str(),
              static_cast<unsigned long long>(tally.failed), static_cast<unsigned long long>(total),
              Printable(to).c_str());
  if (damaged_written != 0) {
    std::printf("%llu of them with zeros where sectors were never read from the failing medium\n",
                static_cast<unsigned long long>(damaged_written));
  }
  if (damaged_left != 0) {
    std::printf(
        "%llu damaged file%s left out: sectors never read from the failing medium; continue the "
        "rescue copy, or add --include-damaged to write %s with zeros there\n",
        static_cast<unsigned long long>(damaged_left), damaged_left == 1 ? "" : "s",
        damaged_left == 1 ? "it" : "them");
  }
  if (tally.failed != 0 || tally.done != total) return kExitSomeFailed;
  return s.incomplete ? kExitIncomplete : kExitOk;
}

}  // namespace keldrin::cli
