#!/usr/bin/env bash
# Carves the benchmark images with this carver, PhotoRec and foremost in one run and scores
# them: wall time and how many placed files each recovers byte for byte.
#   bench/compare_carvers.sh BUILD_DIR WORK_DIR [SIZE_MIB]
# BUILD_DIR is a Release build with -DKELDRIN_BENCH=ON; WORK_DIR receives the images (made by
# make_carving_images.py unless already there) and every carver's output.
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "$2")
size=${3:-1024}
here=$(dirname "$(realpath "$0")")
mkdir -p "$work"
[ -f "$work/files.img" ] || python3 "$here/make_carving_images.py" "$work" "$size"

seconds() { /usr/bin/time -f %e -o "$1" "${@:2}" > /dev/null 2>&1 || true; cat "$1"; }

for image in random files; do
  out="$work/out-$image"
  rm -rf "$out" && mkdir -p "$out/ours" "$out/home" "$out/photorec"
  sync
  t_ours=$(KELDRIN_DATA_HOME="$out/home" KELDRIN_CARVE_IMAGE="$work/$image.img" \
    KELDRIN_CARVE_OUT="$out/ours" seconds "$out/t1" "$build/bench/carving_bench" \
    --benchmark_filter=BM_CarveImageFile)
  # PhotoRec keeps a session file in its working folder and would offer to resume it.
  t_photorec=$(cd "$out" && seconds "$out/t2" photorec /log /d "$out/photorec/recup" \
    /cmd "$work/$image.img" partition_none,fileopt,everything,enable,search)
  t_foremost=$(seconds "$out/t3" foremost -t all -i "$work/$image.img" -o "$out/foremost")
  t_foremost_q=$(seconds "$out/t4" foremost -q -t all -i "$work/$image.img" -o "$out/foremost-q")
  echo "== $image.img: seconds ours $t_ours, photorec $t_photorec, foremost $t_foremost," \
       "foremost -q $t_foremost_q"
  manifest=/dev/null
  [ "$image" = files ] && manifest="$work/manifest.tsv"
  python3 "$here/score_carvers.py" "$manifest" ours="$out/ours" photorec="$out/photorec" \
    foremost="$out/foremost" foremost-q="$out/foremost-q"
done
