#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build folder for a fixed time from its seed corpus and fails
# when one of them finds a crash, a hang or a runaway allocation.
#   run_fuzzers.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
# Corpora grow in BUILD_DIR/corpus/<target>; findings land in BUILD_DIR/findings/<target>.
set -uo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$build/seeds" ] || bash "$here/make_seeds.sh" "$build/seeds" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/*_fuzz; do targets+=("$(basename "$exe")"); done
fi
failed=0
for t in "${targets[@]}"; do
  exe="$build/fuzz/$t"
  [ -x "$exe" ] || { echo "no target $t"; failed=1; continue; }
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings" "$build/seeds/$t"
  # Whole-engine targets read volumes; the others read a sector or a record.
  case $t in
    fast_scan_fuzz|fat_chain_fuzz|carve_scan_fuzz|deep_scan_fuzz) max_len=1048576 ;;
    partition_table_fuzz|detectors_fuzz|structure_walkers_fuzz) max_len=131072 ;;
    exif_metadata_fuzz|document_metadata_fuzz|audio_tags_fuzz|mp4_metadata_fuzz) max_len=65536 ;;
    *) max_len=16384 ;;
  esac
  echo "== $t for ${seconds}s"
  "$exe" "$corpus" "$build/seeds/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$build/findings/$t.log" 2>&1
  rc=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ *DONE)' "$build/findings/$t.log"
  if [ $rc -ne 0 ]; then
    echo "$t FAILED (exit $rc); input in $findings"
    grep -E 'ERROR|SUMMARY|==[0-9]+==' "$build/findings/$t.log" | head -5
    failed=1
  fi
done
exit $failed
