#!/usr/bin/env bash
# Carves real.img of make_real_files_image.py with one or more builds of this carver and with
# PhotoRec, scores the files each recovers byte for byte per format, and times this carver's
# pass against cat of the same image from the page cache.
#   bench/compare_real_files.sh WORK_DIR NAME=CARVING_BENCH_BINARY...
# Each binary is bench/carving_bench of a Release build with -DKELDRIN_BENCH=ON.
set -euo pipefail
work=$(realpath "$1")
shift
here=$(dirname "$(realpath "$0")")
img="$work/real.img"
[ -f "$img" ] || python3 "$here/make_real_files_image.py" "$work"
cat "$img" >/dev/null  # into the page cache
t_cat=$({ /usr/bin/time -f %e cat "$img" >/dev/null; } 2>&1)
scored=()
for spec in "$@"; do
  name=${spec%%=*}
  out="$work/out-$name"
  rm -rf "$out" && mkdir -p "$out/files" "$out/home"
  KELDRIN_DATA_HOME="$out/home" KELDRIN_CARVE_IMAGE="$img" KELDRIN_CARVE_OUT="$out/files" \
    "${spec#*=}" --benchmark_filter=BM_CarveImageFile --benchmark_format=json >"$out/bench.json"
  pass=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['benchmarks'][0]['carve_s'])" \
    "$out/bench.json")
  echo "== $name: pass ${pass} s, cat ${t_cat} s, pass speed $(python3 -c "print(round($t_cat / $pass, 2))") of cat"
  scored+=("$name=$out/files")
done
out="$work/out-photorec"
rm -rf "$out" && mkdir -p "$out"
t_photorec=$(cd "$out" && { /usr/bin/time -f %e photorec /log /d "$out/recup" /cmd "$img" \
  partition_none,fileopt,everything,enable,search >/dev/null 2>&1; } 2>&1 | tail -1)
echo "== photorec: ${t_photorec} s"
python3 "$here/score_carvers.py" "$work/real.tsv" "${scored[@]}" photorec="$out"
