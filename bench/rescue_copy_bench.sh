#!/usr/bin/env bash
# The rescue copy (`keldrin image --map`) against `dd bs=1M` and GNU ddrescue, in the same run:
#  1. copy time of a healthy source (2 GiB by default), each tool writing a real file that it
#     syncs (dd conv=fsync; ddrescue and keldrin sync their own), source in the page cache; the
#     copies go to OUT (a tmpfs by default, so that the shared disk's write-back does not decide);
#  2. reads spent on a source with 1,000 scattered bad sectors (256 MiB, served through
#     scripts/faulty_disk_fuse.py, which counts the reads that reach it), and whether both tools
#     end with the same map and image.
# Usage: bench/rescue_copy_bench.sh [path/to/keldrin] [work folder] [MiB] [OUT folder]
set -euo pipefail
KELDRIN=$(realpath "${1:-build/cli/keldrin}")
WORK=${2:-/tmp/keldrin_rescue_bench}
MIB=${3:-2048}
OUT=${4:-/dev/shm/keldrin_rescue_bench}
HERE=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$WORK" "$OUT"
SRC="$WORK/source.img"
if [ ! -f "$SRC" ] || [ "$(stat -c %s "$SRC")" -ne $((MIB * 1048576)) ]; then
  head -c $((MIB * 1048576)) /dev/urandom > "$SRC"
fi

seconds() {  # runs "$@" with the source cached and no copy left over; prints the wall time
  rm -f "$OUT"/out.img "$OUT"/out.map
  cat "$SRC" > /dev/null
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
rate() { echo "scale=1; $MIB / $1" | bc -l; }

echo "== Healthy source, $MIB MiB"
best_dd=999999 best_dr=999999 best_k=999999
for round in 1 2 3 4 5; do
  dd_s=$(seconds dd if="$SRC" of="$OUT/out.img" bs=1M conv=fsync)
  dr_s=$(seconds ddrescue -q "$SRC" "$OUT/out.img" "$OUT/out.map")
  k_s=$(seconds "$KELDRIN" image "$SRC" "$OUT/out.img" --map "$OUT/out.map")
  cmp -s "$SRC" "$OUT/out.img" || { echo "keldrin's image differs from its source" >&2; exit 1; }
  best_dd=$(echo "if ($dd_s < $best_dd) $dd_s else $best_dd" | bc -l)
  best_dr=$(echo "if ($dr_s < $best_dr) $dr_s else $best_dr" | bc -l)
  best_k=$(echo "if ($k_s < $best_k) $k_s else $best_k" | bc -l)
  printf 'round %d: dd %.2f s, ddrescue %.2f s, keldrin %.2f s\n' "$round" "$dd_s" "$dr_s" "$k_s"
done
rm -rf "$OUT"
printf '%-40s %8.2f s %8s MiB/s\n' "dd bs=1M conv=fsync (best of 5)" "$best_dd" "$(rate "$best_dd")"
printf '%-40s %8.2f s %8s MiB/s\n' "ddrescue (best of 5)" "$best_dr" "$(rate "$best_dr")"
printf '%-40s %8.2f s %8s MiB/s\n' "keldrin image --map (best of 5)" "$best_k" "$(rate "$best_k")"
faster=$(echo "if ($best_dd < $best_dr) $best_dd else $best_dr" | bc -l)
printf 'keldrin / faster of the two: %.3f (target <= 1.10)\n' "$(echo "$best_k / $faster" | bc -l)"

echo "== 1,000 scattered bad sectors in 256 MiB"
BAD_SRC="$WORK/damaged.img"
[ -f "$BAD_SRC" ] || head -c $((256 * 1048576)) /dev/urandom > "$BAD_SRC"
/usr/bin/python3 -c "
import random
random.seed(7)
print(''.join('%d 1\n' % s for s in sorted(random.sample(range(256 * 2048), 1000))), end='')
" > "$WORK/bad.txt"
MNT="$WORK/mnt"
mkdir -p "$MNT"
fusermount -u "$MNT" 2>/dev/null || true
/usr/bin/python3 "$HERE/scripts/faulty_disk_fuse.py" "$MNT" \
  -o "backing=$BAD_SRC,bad=$WORK/bad.txt,direct_io,ro"
trap 'fusermount -u "$MNT" 2>/dev/null || true' EXIT
sleep 1
reads() { tr -d ' \n' < "$MNT/reads"; }
rm -f "$WORK"/k.img "$WORK"/k.map "$WORK"/d.img "$WORK"/d.map
r0=$(reads)
t0=$(date +%s.%N)
"$KELDRIN" image "$MNT/disk" "$WORK/k.img" --map "$WORK/k.map" > /dev/null 2>&1 || true
t1=$(date +%s.%N)
r1=$(reads)
ddrescue -q "$MNT/disk" "$WORK/d.img" "$WORK/d.map" || true
t2=$(date +%s.%N)
r2=$(reads)
printf '%-12s %8d reads %8.1f s\n' "keldrin" $((r1 - r0)) "$(echo "$t1 - $t0" | bc -l)"
printf '%-12s %8d reads %8.1f s\n' "ddrescue" $((r2 - r1)) "$(echo "$t2 - $t1" | bc -l)"
blocks() { grep -v '^#' "$1" | tail -n +2; }
if [ "$(blocks "$WORK/k.map")" = "$(blocks "$WORK/d.map")" ]; then
  echo "maps: the same $(blocks "$WORK/k.map" | grep -c -- ' -$') bad areas"
else
  echo "maps differ"
fi
truncate -s $((256 * 1048576)) "$WORK/d.img"
cmp -s "$WORK/k.img" "$WORK/d.img" && echo "images: the same" || echo "images differ"
