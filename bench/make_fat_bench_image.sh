#!/usr/bin/env bash
# Builds the fast-FAT benchmark volume: FAT32, 512-byte clusters, 100,000 small files with long
# names in 1,000 folders, then 2,980 of them deleted: 20 whole folders with mdeltree and one file
# in each of the other 980 folders with mdel. Usage: make_fat_bench_image.sh <image path>
set -euo pipefail
image=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
python3 - "$work/src" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    folder = os.path.join(root, "folder number %04d" % d)
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, "document %04d-%03d with a long name.txt" % (d, f)), "wb") as out:
            out.write((b"%04d/%03d " % (d, f)) * (10 + (d * 7 + f) % 90))
PY
rm -f "$image"
truncate -s 300M "$image"
mkfs.vfat -F 32 -s 1 "$image" >/dev/null
(cd "$work/src" && mcopy -s -i "$image" ./* ::/)
deltree=()
for d in $(seq 0 50 999); do deltree+=("::/folder number $(printf %04d "$d")"); done
mdeltree -i "$image" "${deltree[@]}"
files=()
for d in $(seq 1 1 999); do
  [ $((d % 50)) -eq 0 ] && continue
  files+=("::/folder number $(printf %04d "$d")/document $(printf %04d "$d")-$(printf %03d $((d % 100))) with a long name.txt")
done
mdel -i "$image" "${files[@]}"
