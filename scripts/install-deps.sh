#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libblkid-dev libcli11-dev zlib1g-dev libsystemd-dev
  qt6-base-dev qt6-tools-dev libqt6opengl6-dev xvfb xauth
  # The preview: archive listings and office zip containers, page 1 of a PDF, text of the older
  # office formats, the audio and video player; ImageMagick makes the preview test's picture.
  libarchive-dev libpoppler-qt6-dev catdoc mpv imagemagick
  dosfstools mtools ntfs-3g exfatprogs exfat-fuse e2fsprogs sleuthkit fdisk gdisk util-linux zstd xxd
  # Real files of the carved formats, made at test time: audio from a generated tone, pictures,
  # camera raw tags, compressed archives, PostScript.
  ffmpeg libimage-exiftool-perl xz-utils bzip2 groff
  # JPEG pictures with restart markers and progressive ones, as cameras and phones write them.
  libjpeg-turbo-progs
  fusefat dmsetup bc python3 strace
  # The rescue copy is compared with GNU ddrescue on a damaged disk served by a small FUSE script.
  gddrescue python3-fuse fuse3
  # The Debian package and its checks: lint, desktop entry, metainfo, manual pages, completion;
  # a private D-Bus with a fake UDisks2 (python3-dbus, python3-gi) for disks read without root.
  dpkg-dev file lintian desktop-file-utils appstream man-db groff-base bsdextrautils
  bash-completion dbus-daemon python3-dbus python3-gi
  # clang and its runtime libraries (libFuzzer) build the fuzz targets.
  clang libclang-rt-14-dev
)
# The carving comparison (bench/compare_carvers.sh) and the deep-scan benchmark
# (bench/deep_scan_bench.sh): the reference carvers and the tools that
# make its sample files.
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(testdisk foremost imagemagick ffmpeg p7zip-full gzip libreoffice-writer-nogui)
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
