#!/usr/bin/env bash
# exFAT benchmark: a 100,000-file volume (1,000 folders of 100 small files with long names)
# made by mkfs.exfat and filled through an exFAT mount, then 2,980 files deleted (20 whole
# folders and one file in each other folder). Times the fast scan of `keldrin scan` against
# The Sleuth Kit's `fls -r -d` in the same run (best of three, wall time and peak memory), then
# quick-formats the volume again and counts the files that the deep scan brings back with
# their names. Needs root (loop device, mount).
#   exfat_bench.sh KELDRIN_BINARY [WORK_DIR]
set -euo pipefail
keldrin=$(realpath "$1")
work=${2:-$(mktemp -d)}
mkdir -p "$work"
image=$work/exfat100k.img
export KELDRIN_DATA_HOME=$work/data LC_ALL=C.UTF-8

if [ ! -f "$image" ]; then
  src=$work/src
  rm -rf "$src"
  python3 - "$src" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    folder = os.path.join(root, "folder number %04d" % d)
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, "document %04d-%03d with a long name.txt" % (d, f)), "wb") as out:
            out.write((b"%04d/%03d " % (d, f)) * (10 + (d * 7 + f) % 90))
PY
  truncate -s 700M "$image.tmp"
  loop=$(losetup -f --show "$image.tmp")
  mnt=$(mktemp -d)
  trap 'umount "$mnt" 2>/dev/null || true; losetup -d "$loop" 2>/dev/null || true' EXIT
  mkfs.exfat -c 4096 -L BENCH "$loop" >/dev/null
  mount -t exfat "$loop" "$mnt" 2>/dev/null || mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1
  cp -r "$src"/. "$mnt"/
  for d in $(seq 0 50 999); do rm -r "$mnt/folder number $(printf %04d "$d")"; done
  for d in $(seq 1 1 999); do
    [ $((d % 50)) -eq 0 ] && continue
    rm "$mnt/folder number $(printf %04d "$d")/document $(printf %04d "$d")-$(printf %03d $((d % 100))) with a long name.txt"
  done
  umount "$mnt"
  losetup -d "$loop"
  trap - EXIT
  rm -rf "$src"
  mv "$image.tmp" "$image"
fi

# best_of3 LABEL COMMAND...: prints "LABEL seconds peak_kib lines" for the fastest run.
best_of3() {
  local label=$1 best="" mem="" lines=""
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/out.txt" 2>/dev/null || true
    read -r s m <"$work/time.txt"
    if [ -z "$best" ] || [ "$(echo "$s < $best" | bc)" = 1 ]; then
      best=$s
      mem=$m
      lines=$(wc -l <"$work/out.txt")
    fi
  done
  printf '%-22s %8.2f s %10d KiB %8d lines\n' "$label" "$best" "$mem" "$lines"
}

echo "volume: $(du -h --apparent-size "$image" | cut -f1), $(fls -r -d "$image" | grep -c '^[-r]/r \*') deleted files by fls"
best_of3 "keldrin scan (fast)" "$keldrin" scan --list "$image"
best_of3 "fls -r -d" fls -r -d "$image"

# The same volume quick-formatted: what comes back with names.
cp --sparse=always "$image" "$work/reformatted.img"
loop=$(losetup -f --show "$work/reformatted.img")
mkfs.exfat -c 4096 -L BENCH "$loop" >/dev/null
losetup -d "$loop"
start=$(date +%s.%N)
/usr/bin/time -f "%e %M" -o "$work/time.txt" "$keldrin" scan --deep --restart --list \
  "$work/reformatted.img" >"$work/deep.txt" 2>/dev/null || true
read -r s m <"$work/time.txt"
named=$(grep -c ' exfat-rebuilt .*/document [0-9]*-[0-9]* with a long name.txt$' "$work/deep.txt" || true)
echo "deep scan, reformatted: $s s, $m KiB peak; $named of 100000 files back with their names"
rm -f "$work/reformatted.img"
