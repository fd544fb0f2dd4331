#!/usr/bin/env bash
# Takes the README's pictures of the four pages under a virtual X server, with the sample card
# image and a small two-partition disk image loaded. Usage: gui-screenshots.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$root/scripts/make-sample-card.sh" "$work/card.img" >/dev/null
# A whole-disk image: an MBR with a FAT32 and a FAT16 partition.
truncate -s 96M "$work/usb-stick.img"
printf 'start=2048, size=120832, type=c\nstart=122880, type=6\n' |
  sfdisk -q "$work/usb-stick.img" >/dev/null
mkfs.vfat -F 32 -n PHOTOS --offset 2048 "$work/usb-stick.img" $((120832 / 2)) >/dev/null 2>&1
mkfs.vfat -F 16 -n NOTES --offset 122880 "$work/usb-stick.img" $(((196608 - 122880) / 2)) >/dev/null 2>&1
mkdir -m 700 "$work/run"
KELDRIN_DATA_HOME="$work/data" KELDRIN_CONFIG_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/gui/keldrin-gui" --screenshots "$root/docs/screenshots" "$work/card.img" \
  "$work/usb-stick.img"
# The media page on a high-DPI screen (every size doubled).
KELDRIN_DATA_HOME="$work/data2" KELDRIN_CONFIG_HOME="$work/data2" XDG_RUNTIME_DIR="$work/run" \
  QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2560x1600x24" \
  "$build/gui/keldrin-gui" --screenshots "$work/scale2" "$work/card.img" "$work/usb-stick.img"
cp "$work/scale2/page1.png" "$root/docs/screenshots/page1-scale2.png"
# The same pages in a dark palette, as a dark desktop hands the program.
KELDRIN_DATA_HOME="$work/data3" KELDRIN_CONFIG_HOME="$work/data3" XDG_RUNTIME_DIR="$work/run" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/gui/keldrin-gui" --dark --screenshots "$work/dark" "$work/card.img" "$work/usb-stick.img"
for page in 0 1; do cp "$work/dark/page$page.png" "$root/docs/screenshots/page$page-dark.png"; done
# The results page after a scan of the card, a picture previewed beside the list, light and dark.
cat >"$work/results-script" <<SCRIPT
resize 1280 800
click BtnDeletedRecovery
select DiskList 1
click BtnScan
page 3
check NodePhoto
select FileList 0
shot $work/results.png
quit
SCRIPT
for look in light dark; do
  option=()
  [ "$look" = dark ] && option=(--dark)
  KELDRIN_DATA_HOME="$work/data-$look" KELDRIN_CONFIG_HOME="$work/data-$look" \
    XDG_RUNTIME_DIR="$work/run" xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build/gui/keldrin-gui" "${option[@]}" --script "$work/results-script" "$work/card.img"
  suffix=""
  [ "$look" = dark ] && suffix="-dark"
  cp "$work/results.png" "$root/docs/screenshots/page3$suffix.png"
done
# The image window during a copy, from the desktop program's own test of that window.
KELDRIN_SCREENSHOT_DIR="$root/docs/screenshots" QT_QPA_PLATFORM=offscreen \
  "$build/gui/keldrin_gui_tests" --gtest_filter='*TheImageWindow*' >/dev/null
