#!/usr/bin/env bash
# The desktop program end to end, in a real window on the offscreen platform: load a FAT image
# with deleted files, scan it for deleted files and then with the deep scan, each time check the
# photo and document categories on the results page, recover into a temporary folder and compare
# every deleted file byte for byte.
# A deep scan is stopped by closing the main window and continued after a restart.
# Usage: gui-e2e.sh KELDRIN_GUI [SCREENSHOT.png]. Exit 77 when a tool is missing.
set -euo pipefail
gui=${1:?usage: gui-e2e.sh KELDRIN_GUI [SCREENSHOT]}
shot=${2:-}
for tool in mkfs.vfat mcopy mdel python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/orig" "$work/run"
chmod 700 "$work/run"

python3 - "$work/orig" <<'PY'
import os, random, sys
d = sys.argv[1]
rng = random.Random(7)
def blob(n): return bytes(rng.getrandbits(8) for _ in range(n))
open(f"{d}/HOLIDAY.JPG", "wb").write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + blob(20000) + b"\xff\xd9")
open(f"{d}/BEACH.PNG", "wb").write(b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR" + blob(9000))
open(f"{d}/REPORT.PDF", "wb").write(b"%PDF-1.4\n" + blob(5000) + b"\n%%EOF\n")
open(f"{d}/KEEP.TXT", "wb").write(b"this one stays\n" * 50)
PY
img="$work/card.img"
truncate -s 16M "$img"
mkfs.vfat -F 16 -n CARD "$img" >/dev/null
for f in HOLIDAY.JPG BEACH.PNG REPORT.PDF KEEP.TXT; do mcopy -i "$img" "$work/orig/$f" ::"$f"; done
for f in HOLIDAY.JPG BEACH.PNG REPORT.PDF; do mdel -i "$img" ::"$f"; done

# Every deleted file must be in folder $1, byte for byte.
compare_recovered() {
  local out=$1 f found candidate
  for f in HOLIDAY.JPG BEACH.PNG REPORT.PDF; do
    found=""
    while IFS= read -r -d '' candidate; do
      if cmp -s "$candidate" "$work/orig/$f"; then found=$candidate; fi
    done < <(find "$out" -type f -print0)
    if [ -z "$found" ]; then
      echo "not recovered: $f"; status=1
    else
      echo "recovered $f as ${found#$out/}"
    fi
  done
}

# One run of the program: the mode button, the scan, the results page, recovery into a folder of
# its own, and every deleted file compared byte for byte with its original.
status=0
run_case() {
  local name=$1 mode=$2 language=${3:-}
  local out="$work/out-$name" data="$work/data-$name"
  mkdir -p "$out" "$data"
  if [ -n "$language" ]; then  # the user's own choice, as the language menu saves it
    mkdir -p "$data/Norvenda Keldrin"
    printf '[DefaultLanguage]\nDefault=%s\n' "$language" >"$data/Norvenda Keldrin/config.ini"
  fi
  # Real mouse clicks on the check boxes: a type, a category, one file off and on again. The
  # first folder cannot be written (its parent is a file) and must be refused with its reason.
  : >"$work/blocker-$name"
  cat >"$work/script-$name" <<SCRIPT
click $mode
select DiskList 1
click BtnScan
page 3
check Ext_jpg
check Ext_png
check NodeOffice
tick 0
tick 0
shot $work/results-$name.png
launcher $work/opened-$name
folder $work/blocker-$name/out
autoclick okbtn
click BtnRecover
folder $out
autoclick OpenBtn
autoclick FinishBtn
click BtnRecover
quit
SCRIPT
  echo "== $name scan ($mode)"
  if ! KELDRIN_DATA_HOME="$data" KELDRIN_CONFIG_HOME="$data" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
    timeout 150 "$gui" --script "$work/script-$name" "$img" >"$work/log-$name"; then
    cat "$work/log-$name"; echo "the program failed in the $name run"; status=1; return
  fi
  cat "$work/log-$name"
  grep -q "MessageBox_ErrorDialog: .*$work/blocker-$name/out.*Not a directory" "$work/log-$name" ||
    { echo "the unwritable folder was not refused with its reason"; status=1; }
  grep -qx "$out" "$work/opened-$name" 2>/dev/null ||
    { echo "\"Open folder\" did not open $out"; status=1; }
  compare_recovered "$out"
  [ -s "$work/results-$name.png" ] || { echo "no screenshot of the $name results"; status=1; }
  find "$out" -type f | sed "s|$out/||" | sort
}

# Deleted-file recovery from its mode button, then the deep scan behind the home page's start
# button (the fast engine, then the pass that rebuilds folders and carves by signature).
run_case fast BtnDeletedRecovery
run_case deep BtnStart
# The same in German.
run_case german BtnDeletedRecovery German
grep -q "können keine Dateien gespeichert werden" "$work/log-german" ||
  { echo "the German run did not speak German"; status=1; }

# A deep scan stopped by closing the main window: the scan window's question, "Stop scan", and
# the program ends. Started again, the deep scan offers to continue where it stopped, and does.
# The window closes once the pass over the whole card has begun (above 10 %: the percentages
# below are the file system's own walk, which leaves nothing to continue); the card is large
# enough that the pass is still running then.
echo "== deep scan stopped by closing the window, then continued"
big="$work/big.img" resume="$work/resume"
mkdir -p "$resume/data" "$resume/out"
truncate -s 1G "$big"
mkfs.vfat -F 32 -n BIG "$big" >/dev/null
for f in HOLIDAY.JPG BEACH.PNG REPORT.PDF KEEP.TXT; do mcopy -i "$big" "$work/orig/$f" ::"$f"; done
for f in HOLIDAY.JPG BEACH.PNG REPORT.PDF; do mdel -i "$big" ::"$f"; done
cat >"$resume/stop" <<SCRIPT
click BtnDeepRecovery
select DiskList 1
closemain ScanProcessWndDialog 11
autoclick okbtn
click BtnScan
closed
quit
SCRIPT
cat >"$resume/continue" <<SCRIPT
autoclick okbtn
click BtnDeepRecovery
select DiskList 1
click BtnScan
page 3
check Ext_jpg
check Ext_png
check NodeOffice
folder $resume/out
autoclick FinishBtn
click BtnRecover
quit
SCRIPT
for step in stop continue; do
  KELDRIN_DATA_HOME="$resume/data" KELDRIN_CONFIG_HOME="$resume/data" XDG_RUNTIME_DIR="$work/run" \
    QT_QPA_PLATFORM=offscreen timeout 150 "$gui" --script "$resume/$step" "$big" \
    >"$resume/log-$step" 2>/dev/null || { echo "the program failed in the $step run"; status=1; }
  cat "$resume/log-$step"
done
grep -q "closing the main window over ScanProcessWndDialog" "$resume/log-stop" &&
  grep -q "clicked okbtn in MessageBox_QuestionDialog: Stop the scan?" "$resume/log-stop" &&
  grep -qx "the main window closed" "$resume/log-stop" ||
  { echo "closing the main window did not ask and stop the scan"; status=1; }
grep -q "clicked okbtn in MessageBox_QuestionDialog: This medium was scanned before and the deep scan did not finish" \
  "$resume/log-continue" || { echo "the started-again scan did not offer to continue"; status=1; }
compare_recovered "$resume/out"

# At its smallest the window keeps one size on every page.
echo "== smallest size"
sizes="$work/sizes"
mkdir -p "$sizes/data"
cat >"$sizes/script" <<SCRIPT
resize 100 100
size
click BtnDeletedRecovery
select DiskList 1
size
click BtnNext
size
click BtnNext
size
quit
SCRIPT
KELDRIN_DATA_HOME="$sizes/data" KELDRIN_CONFIG_HOME="$sizes/data" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
  timeout 60 "$gui" --script "$sizes/script" "$img" >"$sizes/log" 2>/dev/null || { echo "the program failed"; status=1; }
cat "$sizes/log"
[ "$(grep -c '^window size' "$sizes/log")" -eq 4 ] && [ "$(sort -u "$sizes/log" | wc -l)" -eq 1 ] ||
  { echo "the window changed its size between pages"; status=1; }

# Media that cannot be scanned say why: an image the user may not read, and an empty one.
echo "== unreadable and empty images"
refused="$work/refused"
mkdir -p "$refused/data" "$refused/run"
cp "$img" "$refused/locked.img"
chmod 600 "$refused/locked.img"
: >"$refused/empty.img"
cat >"$refused/script" <<SCRIPT
autoclick okbtn
click BtnDeletedRecovery
select DiskList 1
click BtnScan
select DiskList 2
click BtnScan
quit
SCRIPT
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  # root reads everything: the program runs as nobody, who may not read the locked image.
  command -v setpriv >/dev/null || { echo "skipped: setpriv missing"; exit 77; }
  chmod 755 "$work" "$refused"
  chmod 644 "$refused/script" "$refused/empty.img"
  chown 65534:65534 "$refused/data" "$refused/run"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 700 "$refused/run"
KELDRIN_DATA_HOME="$refused/data" KELDRIN_CONFIG_HOME="$refused/data" XDG_RUNTIME_DIR="$refused/run" QT_QPA_PLATFORM=offscreen \
  timeout 60 "${as_user[@]}" "$gui" --script "$refused/script" "$refused/locked.img" \
  "$refused/empty.img" >"$refused/log" 2>/dev/null || { echo "the program failed"; status=1; }
cat "$refused/log"
grep -q "MessageBox_ErrorDialog: Permission denied: $refused/locked.img cannot be read" \
  "$refused/log" || { echo "no permission message for the locked image"; status=1; }
grep -q "MessageBox_ErrorDialog: $refused/empty.img is empty" "$refused/log" ||
  { echo "no message for the empty image"; status=1; }

# A termination request still cleans up: the preview's player file goes, the exit says SIGTERM.
echo "== terminated"
leftover="$work/data-term/Norvenda Keldrin/ScanLog/tmp.avi"
mkdir -p "$(dirname "$leftover")" && : >"$leftover"
KELDRIN_DATA_HOME="$work/data-term" KELDRIN_CONFIG_HOME="$work/data-term" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
  "$gui" "$img" >/dev/null 2>&1 &
pid=$!
# Wait until the program catches SIGTERM (bit 15 of the caught-signals mask).
for _ in $(seq 300); do
  caught=$(awk '/^SigCgt:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  (( (16#${caught:-0} >> 14) & 1 )) && break
  sleep 0.1
done
kill -TERM $pid
code=0; wait $pid || code=$?
if [ $code -ne 143 ] || [ -e "$leftover" ]; then
  echo "SIGTERM: exit $code, player file $( [ -e "$leftover" ] && echo kept || echo removed)"
  status=1
fi

if [ -n "$shot" ] && [ $status -eq 0 ]; then cp "$work/results-deep.png" "$shot"; fi
exit $status
