#!/usr/bin/env bash
# Split pictures on a FAT32 volume: how many come back byte-exact, against PhotoRec in the same
# run, and what the piece search costs the deep scan, on that volume and on one holding the same
# pictures unsplit.
#
# Usage: bench/fragments_bench.sh [BUILD_DIR] [FILES]
#   FILES pictures (default 200: PNG, JPEG and JPEG with restart markers, split in two or three
#   pieces with another file's bytes or zeros between them). Needs ffmpeg, libjpeg-turbo-progs,
#   dosfstools, mtools and testdisk (PhotoRec).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
files=${2:-200}
keldrin="$build/cli/keldrin"
work=$(mktemp -d)
[ -n "${KEEP_WORK:-}" ] && echo "work folder: $work" || trap 'rm -rf "$work"' EXIT
cd "$work"

# Distinct pictures: frames of moving test patterns, with noise so they do not compress away.
third=$(((files + 2) / 3))
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
ff -f lavfi -i "testsrc2=size=400x300:rate=5" -vf noise=alls=15:allf=t -frames:v "$third" p%03d.png
ff -f lavfi -i "mandelbrot=size=640x480:rate=5" -vf noise=alls=20:allf=t -frames:v "$third" \
  -q:v 3 j%03d.jpg
ff -f lavfi -i "testsrc=size=512x384:rate=5" -vf noise=alls=25:allf=t -frames:v "$third" r%03d.ppm
for f in r*.ppm; do cjpeg -quality 92 -restart 2 -outfile "${f%.ppm}.jpg" "$f" && rm "$f"; done
ls p*.png j*.jpg r*.jpg | head -n "$files" >list

specs=()
i=0
while read -r f; do
  i=$((i + 1))
  gap=data
  [ $((i % 4)) -eq 0 ] && gap=zero
  specs+=("$f:$((2 + i % 2)):$gap")
done <list
size_mib=$(($(cat $(cat list) | wc -c) * 2 / 1048576 + 300))
echo "making a ${size_mib} MiB FAT32 volume with $(wc -l <list) split pictures..."
bash "$here/../tests/fixtures/fragments/make_fragmented_fat.sh" split.img "$size_mib" "${specs[@]}"
# The same pictures written whole, for the cost of the search where nothing is split.
mkfs.vfat -F 32 -S 512 -s 8 -C whole.img $((size_mib * 1024)) >/dev/null 2>&1
MTOOLS_SKIP_CHECK=1 mcopy -i whole.img $(cat list) ::/
MTOOLS_SKIP_CHECK=1 mdel -i whole.img $(sed 's|^|::/|' list)
sha256sum $(cat list) | cut -c1-64 | sort -u >wanted

exact() {  # exact FOLDER: how many of the pictures are among its files, byte for byte
  find "$1" -type f -exec sha256sum {} + 2>/dev/null | cut -c1-64 | sort -u |
    comm -12 - wanted | wc -l
}
seconds() {  # seconds COMMAND...: wall time of the command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

run() {  # run IMAGE SECONDS: deep scan and recovery; prints the wall time
  rm -rf "home-$1-$2" "out-$1-$2"
  KELDRIN_DATA_HOME="$work/home-$1-$2" seconds "$keldrin" recover --deep --piece-search "$2" \
    --to "out-$1-$2" "$1.img"
}
for image in split whole; do
  run "$image" 0 >/dev/null  # the image into the page cache
  best_on=999999 best_off=999999
  for rep in 1 2 3; do
    t=$(run "$image" 0)
    best_off=$(echo "if ($t < $best_off) $t else $best_off" | bc)
    t=$(run "$image" 4)
    best_on=$(echo "if ($t < $best_on) $t else $best_on" | bc)
  done
  echo "$image.img: deep scan and recovery (best of 3): piece search off ${best_off}s," \
    "$(exact "out-$image-0") of $(wc -l <wanted) byte-exact; on (4 s per file) ${best_on}s," \
    "$(exact "out-$image-4") byte-exact"
done
# The deleted entries alone: the fast scan.
rm -rf home-fast out-fast
t=$(KELDRIN_DATA_HOME="$work/home-fast" seconds "$keldrin" recover --to out-fast split.img)
echo "split.img: fast scan and recovery: ${t}s, $(exact out-fast) of $(wc -l <wanted) byte-exact"

# PhotoRec keeps a session file in its working folder and would offer to resume it.
mkdir -p photorec && cd photorec
t=$(seconds photorec /log /d "$work/photorec/recup" /cmd "$work/split.img" \
  partition_none,fileopt,everything,enable,search)
cd "$work"
echo "split.img: PhotoRec: ${t}s, $(exact photorec) of $(wc -l <wanted) byte-exact"
