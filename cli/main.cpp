// keldrin: find and recover deleted or lost files from a terminal.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "keldrin/build_info.h"
#include "platform/process.h"

using namespace keldrin::cli;

// Parses the command line with CLI11 into one options struct per subcommand, then runs the
// matching Run function and returns its exit code.
int main(int argc, char** argv) {
  CLI::App app{
      "Norvenda Keldrin: finds deleted and lost files on memory cards, USB sticks, disks and "
      "raw disk images, and copies them to a safe folder. Sources are only ever read."};
  // --version prints "keldrin " followed by the build's version string.
  app.set_version_flag("--version", std::string("keldrin ") + keldrin::kVersion);
  // Exactly one subcommand must be given; running keldrin without one fails parsing and exits with
  // kExitUsage.
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 done; 1 some files could not be recovered; 2 bad arguments; 3 source "
      "missing or unreadable; 4 destination refused; 5 a stage of the scan failed (what it "
      "found is kept); 130 interrupted with Ctrl-C.");

  DisksOptions disks;
  auto* disks_cmd = app.add_subcommand("disks", "List disks, partitions and unpartitioned gaps");
  disks_cmd->add_flag("--json", disks.json, "One JSON object per line");
  // ExistingFile rejects a missing path at parse time, before RunDisks runs.
  disks_cmd->add_option("--image", disks.image, "List the partitions inside a whole-disk image")
      ->check(CLI::ExistingFile);

  ScanOptions scan;
  auto* scan_cmd = app.add_subcommand("scan", "Scan a source and summarise what was found");
  scan_cmd
      ->add_option("SOURCE", scan.source,
                   "Image file, block device (/dev/sdb1), or IMAGE:N for partition N of a "
                   "whole-disk image (IMAGE:0 is the whole medium)")
      ->required();
  scan_cmd->add_flag("--deep", scan.deep,
                     "Deep scan: also rebuild formatted volumes and carve files by signature");
  scan_cmd->add_flag("--restart", scan.restart, "Start a deep scan over instead of resuming");
  scan_cmd->add_flag("--list", scan.list, "Print every file found");
  scan_cmd->add_flag("--json", scan.json, "With --list: one JSON object per file");
  scan_cmd
      ->add_option("--map", scan.map,
                   "The rescue copy's map of the image (GNU ddrescue's mapfile format); "
                   "IMAGE.map beside it is used when this is not given. Files on sectors it "
                   "does not mark finished are reported as damaged")
      ->check(CLI::ExistingFile);

  LsOptions ls;
  auto* ls_cmd = app.add_subcommand("ls", "Browse the folder tree of a source's scan");
  ls_cmd->add_option("SOURCE", ls.source, "Image file, block device or IMAGE:N")->required();
  ls_cmd->add_option("FOLDER", ls.folder, "Folder path inside the results, e.g. DCIM/100CANON");
  ls_cmd->add_flag("--deep", ls.deep, "Browse the deep scan's results");
  ls_cmd->add_flag("--json", ls.json, "One JSON object per entry");

  RecoverOptions rec;
  auto* rec_cmd = app.add_subcommand("recover", "Scan a source and copy the files found to DIR");
  rec_cmd->add_option("SOURCE", rec.source, "Image file, block device or IMAGE:N")->required();
  rec_cmd->add_option("--to", rec.to, "Destination folder (never on the scanned source)")
      ->required();
  rec_cmd->add_flag("--deep", rec.deep, "Deep scan (resumes an interrupted one)");
  rec_cmd->add_flag("--restart", rec.restart, "Start a deep scan over instead of resuming");
  // Values are split at commas and each one must be one of the six names, so "--type photo,video"
  // adds two entries.
  rec_cmd->add_option("--type", rec.types, "Categories: photo,audio,video,document,archive,other")
      ->delimiter(',')
      ->check(CLI::IsMember({"photo", "audio", "video", "document", "archive", "other"}));
  // Extensions are split at commas too but are not checked against any list here.
  rec_cmd->add_option("--ext", rec.extensions, "Extensions, e.g. jpg,pdf")->delimiter(',');
  rec_cmd->add_flag("--keep-paths", rec.keep_paths,
                    "Recreate the original folders instead of category folders");
  rec_cmd->add_flag("--force", rec.force, "Allow a destination on the scanned source");
  rec_cmd->add_option("--map", rec.map, "The rescue copy's map of the image (see scan --map)")
      ->check(CLI::ExistingFile);
  rec_cmd->add_flag("--include-damaged", rec.include_damaged,
                    "Also write files with sectors the rescue copy never read, with zeros in "
                    "their place (otherwise they are listed as failed)");

  ImageOptions img;
  auto* img_cmd = app.add_subcommand(
      "image", "Copy a card or disk, sector by sector, into a raw image file to scan later");
  img_cmd->add_option("SOURCE", img.source, "Block device (/dev/sdb, /dev/sdb1) or image file")
      ->required();
  img_cmd->add_option("OUTPUT", img.output, "Image file to write (emptied first if it exists)")
      ->required();
  // PositiveNumber excludes 0, which ImageOptions keeps to mean the whole source.
  img_cmd
      ->add_option("--partition", img.partition,
                   "Copy only partition N of the source's partition table")
      ->check(CLI::PositiveNumber);
  img_cmd->add_flag("--skip-bad", img.skip_bad,
                    "Go on past unreadable sectors: zeros in the image, their list in "
                    "OUTPUT.unreadable.txt");
  img_cmd->add_option("--map", img.map,
                      "Rescue copy for a failing medium: easy areas first, then the hard ones "
                      "sector by sector, kept in this map (GNU ddrescue's mapfile format). Run "
                      "the same command again to continue; finished sectors are never read again");
  // NonNegativeNumber allows 0, the default.
  img_cmd
      ->add_option("--retries", img.retries,
                   "With --map: read the bad sectors again this many times at the end")
      ->check(CLI::NonNegativeNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help, the version or the parse error and returns CLI11's code. Only a zero
    // code (help or version) counts as success; every other parse failure becomes kExitUsage.
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  // This is installed after parsing and before any command runs, so the ProgressLine callbacks can
  // see Ctrl-C and return CancelCode.
  keldrin::platform::InstallInterruptFlag();
  try {
    // Only the subcommand that was given tests true, so at most one Run function is called.
    if (*disks_cmd) return RunDisks(disks);
    if (*scan_cmd) return RunScan(scan);
    if (*ls_cmd) return RunLs(ls);
    if (*rec_cmd) return RunRecover(rec);
    if (*img_cmd) {
      // The arguments are joined with single spaces and no quoting, e.g. "keldrin image /dev/sdb
      // card.img".
      for (int i = 0; i < argc; ++i) img.command_line += (i ? " " : "") + std::string(argv[i]);
      return RunImage(img);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldrin: %s\n", e.what());
    return kExitSource;
  }
  // Reached only when no subcommand matched, which require_subcommand(1) rejects during parsing.
  return kExitUsage;
}
