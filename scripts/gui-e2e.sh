#!/usr/bin/env bash
# The desktop program end to end, in a real window on the offscreen platform: load a FAT image
# with deleted files, scan it for deleted files, check the photo and document categories on the
# results page, recover into a temporary folder and compare every deleted file byte for byte.
# Usage: gui-e2e.sh KELDRIN_GUI [SCREENSHOT.png]. Exit 77 when a tool is missing.
set -euo pipefail
gui=${1:?usage: gui-e2e.sh KELDRIN_GUI [SCREENSHOT]}
shot=${2:-}
for tool in mkfs.vfat mcopy mdel python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/orig" "$work/out" "$work/data" "$work/run"
chmod 700 "$work/run"

python3 - "$work/orig" <<'PY'
import os, random, sys
d = sys.argv[1]
rng = random.Random(7)
def blob(n): return bytes(rng.getrandbits(8) for _ in range(n))
open(f"{d}/HOLIDAY.JPG", "wb").write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + blob(20000) + b"\xff\xd9")
open(f"{d}/BEACH.PNG", "wb").write(b"\x89PNG\r\n\x1a\n" + blob(9000))
open(f"{d}/REPORT.PDF", "wb").write(b"%PDF-1.4\n" + blob(5000) + b"\n%%EOF\n")
open(f"{d}/KEEP.TXT", "wb").write(b"this one stays\n" * 50)
PY
img="$work/card.img"
truncate -s 16M "$img"
mkfs.vfat -F 16 -n CARD "$img" >/dev/null
for f in HOLIDAY.JPG BEACH.PNG REPORT.PDF KEEP.TXT; do mcopy -i "$img" "$work/orig/$f" ::"$f"; done
for f in HOLIDAY.JPG BEACH.PNG REPORT.PDF; do mdel -i "$img" ::"$f"; done

cat >"$work/script" <<SCRIPT
click BtnDeletedRecovery
select DiskList 1
click BtnScan
page 3
check NodePhoto
check NodeOffice
shot $work/results.png
folder $work/out
autoclick FinishBtn
click BtnRecover
quit
SCRIPT

KELDRIN_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
  timeout 120 "$gui" --script "$work/script" "$img"

status=0
for f in HOLIDAY.JPG BEACH.PNG REPORT.PDF; do
  found=""
  while IFS= read -r -d '' candidate; do
    if cmp -s "$candidate" "$work/orig/$f"; then found=$candidate; fi
  done < <(find "$work/out" -type f -print0)
  if [ -z "$found" ]; then
    echo "not recovered: $f"; status=1
  else
    echo "recovered $f as ${found#$work/out/}"
  fi
done
[ -s "$work/results.png" ] || { echo "no screenshot"; status=1; }
if [ -n "$shot" ] && [ $status -eq 0 ]; then cp "$work/results.png" "$shot"; fi
find "$work/out" -type f | sed "s|$work/out/||" | sort
exit $status
