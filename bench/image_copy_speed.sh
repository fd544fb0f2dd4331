#!/usr/bin/env bash
# Copy speed of `keldrin image` against plain reading and plain copying of the same 1 GiB file.
# Usage: bench/image_copy_speed.sh [path/to/keldrin] [work folder] [MiB]
# The source is made once from /dev/urandom (not sparse: holes read faster than data) and read
# once before timing, so every run reads from the page cache; the copies all write real files.
set -euo pipefail
KELDRIN=${1:-build/cli/keldrin}
WORK=${2:-/tmp/keldrin_image_bench}
MIB=${3:-1024}
mkdir -p "$WORK"
SRC="$WORK/source.img"
if [ ! -f "$SRC" ] || [ "$(stat -c %s "$SRC")" -ne $((MIB * 1048576)) ]; then
  head -c $((MIB * 1048576)) /dev/urandom > "$SRC"
fi
cat "$SRC" > /dev/null

seconds() {  # runs "$@", prints the wall time in seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

read_s=$(seconds sh -c "cat '$SRC' > /dev/null")
cat_s=$(seconds sh -c "cat '$SRC' > '$WORK/cat.img' && sync '$WORK/cat.img'")
rm -f "$WORK/cat.img"
img_s=$(seconds "$KELDRIN" image "$SRC" "$WORK/keldrin.img")
cmp -s "$SRC" "$WORK/keldrin.img" || { echo "image differs from its source" >&2; exit 1; }
rm -f "$WORK/keldrin.img" "$WORK/keldrin.img.unreadable.txt"

rate() { echo "scale=1; $MIB / $1" | bc -l; }
printf '%-34s %8.2f s %8s MiB/s\n' "cat SOURCE > /dev/null" "$read_s" "$(rate "$read_s")"
printf '%-34s %8.2f s %8s MiB/s\n' "cat SOURCE > FILE; sync FILE" "$cat_s" "$(rate "$cat_s")"
printf '%-34s %8.2f s %8s MiB/s\n' "keldrin image SOURCE FILE" "$img_s" "$(rate "$img_s")"
printf 'keldrin image / cat-to-file: %.2f   keldrin image / cat-to-null: %.2f\n' \
  "$(echo "$img_s / $cat_s" | bc -l)" "$(echo "$img_s / $read_s" | bc -l)"
