#!/usr/bin/env bash
# Carves the benchmark images with this carver, PhotoRec and foremost in one run and scores
# them: wall time, this carver's pass against cat of the image from the page cache (with the
# machine's load at the time), and how many placed files each recovers byte for byte, per
# format side by side.
#   bench/compare_carvers.sh BUILD_DIR WORK_DIR [SIZE_MIB]
# BUILD_DIR is a Release build with -DKELDRIN_BENCH=ON; WORK_DIR receives the images (made by
# make_carving_images.py unless already there) and every carver's output. FOREMOST=0 leaves
# foremost out.
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "$2")
size=${3:-1024}
here=$(dirname "$(realpath "$0")")
mkdir -p "$work"
[ -f "$work/files.img" ] || python3 "$here/make_carving_images.py" "$work" "$size"

seconds() { /usr/bin/time -f %e -o "$1" "${@:2}" > /dev/null 2>&1 || true; cat "$1"; }

foremost=${FOREMOST:-1}
for image in random files; do
  out="$work/out-$image"
  rm -rf "$out" && mkdir -p "$out/ours" "$out/home" "$out/photorec"
  sync
  cat "$work/$image.img" > /dev/null  # into the page cache
  t_cat=$(seconds "$out/t0" cat "$work/$image.img")
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  t_ours=$(KELDRIN_DATA_HOME="$out/home" KELDRIN_CARVE_IMAGE="$work/$image.img" \
    KELDRIN_CARVE_OUT="$out/ours" seconds "$out/t1" "$build/bench/carving_bench" \
    --benchmark_filter=BM_CarveImageFile --benchmark_format=json --benchmark_out="$out/bench.json")
  pass=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['benchmarks'][0]['carve_s'])" \
    "$out/bench.json")
  echo "== $image.img: pass ${pass} s, cat ${t_cat} s: the pass runs at" \
       "$(python3 -c "print(round($t_cat / $pass, 2))") of cat (load average $load)"
  # PhotoRec keeps a session file in its working folder and would offer to resume it.
  t_photorec=$(cd "$out" && seconds "$out/t2" photorec /log /d "$out/photorec/recup" \
    /cmd "$work/$image.img" partition_none,fileopt,everything,enable,search)
  others=()
  if [ "$foremost" != 0 ]; then
    t_foremost=$(seconds "$out/t3" foremost -t all -i "$work/$image.img" -o "$out/foremost")
    t_foremost_q=$(seconds "$out/t4" foremost -q -t all -i "$work/$image.img" -o "$out/foremost-q")
    others=(foremost="$out/foremost" foremost-q="$out/foremost-q")
  fi
  echo "== $image.img: seconds ours $t_ours (with writing the files), photorec $t_photorec," \
       "foremost ${t_foremost:-not run}, foremost -q ${t_foremost_q:-not run}"
  manifest=/dev/null
  [ "$image" = files ] && manifest="$work/manifest.tsv"
  python3 "$here/score_carvers.py" "$manifest" ours="$out/ours" photorec="$out/photorec" \
    "${others[@]}"
done
