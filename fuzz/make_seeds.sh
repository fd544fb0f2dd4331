#!/usr/bin/env bash
# Builds the seed corpora of the fuzz targets into OUT/<target>/ from small volumes made by
# mkfs.vfat/mtools and mkntfs, sfdisk partition tables and the format samples of the tests.
#   make_seeds.sh OUT
# Volumes are cut to their first sectors (boot area, FATs or MFT and the first files), which
# keeps the seeds small enough for the fuzzer to mutate quickly. Missing tools leave their
# seeds out.
set -euo pipefail
out=$1
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
for t in boot_area partition_table fat_dir_entry fat_chain mft_record run_list attribute_list \
         detectors structure_walkers scan_log_store history_index fast_scan deep_scan \
         exfat_boot_region exfat_entry_set exif_metadata document_metadata audio_tags \
         mp4_metadata; do
  mkdir -p "$out/${t}_fuzz"
done
have() { command -v "$1" >/dev/null 2>&1; }
# cut IMAGE BYTES DEST: the first BYTES of IMAGE.
cut_to() { head -c "$2" "$1" >"$3"; }

# FAT16 and FAT32 volumes with live and deleted files and a deleted folder tree.
if have mkfs.vfat && have mcopy && have mdel; then
  make_fat() {  # make_fat IMAGE SIZE_MB FAT_BITS FAT_COUNT
    rm -f "$1"
    truncate -s "${2}M" "$1"
    mkfs.vfat -F "$3" -f "$4" -s 1 -n SEED "$1" >/dev/null 2>&1
    printf 'kept file\n' >"$work/keep.txt"
    printf '\xff\xd8\xff\xe0\x00\x10JFIF\x00 deleted photo\xff\xd9' >"$work/photo.jpg"
    head -c 3000 /dev/zero | tr '\0' 'a' >"$work/A long file name.txt"
    mcopy -i "$1" "$work/keep.txt" "$work/photo.jpg" "$work/A long file name.txt" ::/
    mmd -i "$1" ::/tree ::/tree/inner
    mcopy -i "$1" "$work/keep.txt" ::/tree/inner/x.txt
    mdel -i "$1" ::/photo.jpg "::/A long file name.txt"
    mdeltree -i "$1" ::/tree
  }
  make_fat "$work/fat16.img" 3 16 2
  # mtools takes a volume of fewer than 65525 clusters for FAT16, so FAT32 needs a 256 KiB FAT;
  # one copy of it keeps the seed small.
  make_fat "$work/fat32.img" 34 32 1
  cut_to "$work/fat16.img" 65536 "$out/fast_scan_fuzz/fat16"
  cut_to "$work/fat16.img" 65536 "$out/fat_chain_fuzz/fat16"
  cut_to "$work/fat32.img" 311296 "$out/fast_scan_fuzz/fat32"
  cut_to "$work/fat32.img" 311296 "$out/fat_chain_fuzz/fat32"
  cut_to "$work/fat16.img" 512 "$out/boot_area_fuzz/fat16"
  cut_to "$work/fat32.img" 512 "$out/boot_area_fuzz/fat32"
  cut_to "$work/fat16.img" 512 "$out/partition_table_fuzz/fat16"
  # The FAT16 root directory (after 1 reserved + 2 FATs) holds the live and deleted entries.
  python3 - "$work/fat16.img" "$out/fat_dir_entry_fuzz" <<'PY'
import sys
img = open(sys.argv[1], 'rb').read()
reserved = int.from_bytes(img[14:16], 'little')
fats = img[16]
per_fat = int.from_bytes(img[22:24], 'little')
root = (reserved + fats * per_fat) * 512
open(sys.argv[2] + '/root', 'wb').write(img[root:root + 512])
# The first data cluster is the deleted folder, starting with "." and "..".
data = root + 32 * 512
for i in range(4):
    open(sys.argv[2] + '/cluster%d' % i, 'wb').write(img[data + i * 512:data + (i + 1) * 512])
PY
fi

# An NTFS volume with resident, non-resident and deleted files.
if have mkntfs; then
  truncate -s 2M "$work/ntfs.img"
  mkntfs -q -F -Q -c 512 -H 0 -S 0 -L seed "$work/ntfs.img" >/dev/null 2>&1 || true
  if [ -s "$work/ntfs.img" ]; then
    cut_to "$work/ntfs.img" 512 "$out/boot_area_fuzz/ntfs"
    python3 - "$work/ntfs.img" "$out" <<'PY'
import sys, struct
img = open(sys.argv[1], 'rb').read()
out = sys.argv[2]
bps = struct.unpack_from('<H', img, 11)[0]
spc = img[13]
mft = struct.unpack_from('<Q', img, 0x30)[0] * bps * spc
for n in range(16):
    rec = img[mft + n * 1024:mft + (n + 1) * 1024]
    open(out + '/mft_record_fuzz/record%02d' % n, 'wb').write(b'\x02' + rec)
    # The attributes of the record, for the run-list and attribute-list targets.
    off = struct.unpack_from('<H', rec, 20)[0]
    while off + 16 <= len(rec):
        kind, length = struct.unpack_from('<II', rec, off)
        if kind == 0xFFFFFFFF or length == 0 or off + length > len(rec):
            break
        if rec[off + 8]:
            runs = struct.unpack_from('<H', rec, off + 0x20)[0]
            open(out + '/run_list_fuzz/rec%02d_%x' % (n, kind), 'wb').write(
                b'\x10\x00' + rec[off + runs:off + length])
        off += length
# The whole volume up to the end of the first MFT records, with the boot sector at 0.
end = mft + 64 * 1024
open(out + '/fast_scan_fuzz/ntfs', 'wb').write(img[:max(end, 65536)])
# Attribute list: two entries of the common shape.
def entry(kind, vcn, rec):
    return struct.pack('<IHBBQQH', kind, 0x20, 0, 0x1A, vcn, rec, 0) + b'\0' * 6
open(out + '/attribute_list_fuzz/two', 'wb').write(entry(0x10, 0, 40) + entry(0x80, 0, 41))
PY
  fi
fi

# Partition tables: MBR with a logical partition chain, and GPT.
if have sfdisk; then
  truncate -s 128K "$work/mbr.img"
  printf 'label: dos\n,64,c\n,,5\n,32,83\n,,83\n' | sfdisk -q "$work/mbr.img" >/dev/null 2>&1 || true
  python3 - "$work/mbr.img" "$out/partition_table_fuzz/mbr" <<'PY'
import sys
img = open(sys.argv[1], 'rb').read()
# Keep every sector that is not all zeros up to the last one, the rest stays zero.
last = max([i for i in range(0, len(img), 512) if any(img[i:i + 512])] + [0])
open(sys.argv[2], 'wb').write(img[:last + 512])
PY
  truncate -s 64K "$work/gpt.img"
  printf 'label: gpt\n,16\n,\n' | sfdisk -q "$work/gpt.img" >/dev/null 2>&1 || true
  cp "$work/gpt.img" "$out/partition_table_fuzz/gpt"
fi

# File formats: the samples of the format tests, one per table row where the row matches.
samples="$src/tests/fixtures/formats/samples.tar.gz"
if [ -f "$samples" ]; then
  mkdir -p "$work/samples"
  tar -xzf "$samples" -C "$work/samples"
  python3 - "$work/samples" "$out/detectors_fuzz" <<'PY'
import os, sys
root, out = sys.argv[1], sys.argv[2]
i = 0
for folder, _, files in sorted(os.walk(root)):
    for name in sorted(files):
        data = open(os.path.join(folder, name), 'rb').read()[:16384]
        # Byte 0 picks the table row: every seed is tried against a spread of rows.
        for row in range(0, 49, 7):
            open('%s/%03d_%s_%d' % (out, i, name[:40], row), 'wb').write(bytes([row, 0]) + data)
        i += 1
PY
  # The walkers: the pictures and archives whose ends they find, whole, in small pieces.
  find "$work/samples" -type f \( -name '*.png' -o -name '*.gif' -o -name '*.jpg' -o \
    -name '*.gz' -o -name '*.tif' \) | sort | while read -r f; do
    { printf '\x07'; head -c 65536 "$f"; } >"$out/structure_walkers_fuzz/$(basename "$f")"
  done
fi

# The store's companions and the history index: written by the engines' own code in the tests;
# here a small hand-made log of one folder holding one file.
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
relation = b' | 4294967297 - [2]'  # (level 1, unit 1) lists record 2
entry = struct.pack('<II', 1, 1) + b'folder'.ljust(260, b'\0')
record = bytearray(346)
open(out + '/scan_log_store_fuzz/one', 'wb').write(
    struct.pack('<H', len(relation)) + relation + struct.pack('<H', len(entry)) + entry +
    bytes(record) * 2)
rec = bytearray(1120)
struct.pack_into('<iIQQ', rec, 0, -1, 0, 0, 0)
path = '/tmp/x.img'.encode('utf-16-le')
rec[96:96 + len(path)] = path
folder = '/tmp/ScanLog/1/'.encode('utf-16-le')
rec[96 + 520:96 + 520 + len(folder)] = folder
open(out + '/history_index_fuzz/one', 'wb').write(struct.pack('<Q', 1) + bytes(rec))
PY
# The deep scan starts from the small volumes the fast scan starts from.
cp "$out"/fast_scan_fuzz/* "$out/deep_scan_fuzz/" 2>/dev/null || true
echo "seeds in $out"
# The carving engine starts from the format samples laid end to end in small images.
if [ -d "$work/samples" ]; then
  python3 - "$work/samples" "$out/carve_scan_fuzz" <<'PY'
import os, sys
root, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
files = []
for folder, _, names in sorted(os.walk(root)):
    files += [os.path.join(folder, n) for n in sorted(names)]
image, n = b'', 0
for path in files:
    data = open(path, 'rb').read()[:32768]
    data += b'\0' * (-len(data) % 512)
    image += data
    if len(image) > 65536:
        open('%s/image%02d' % (out, n), 'wb').write(image)
        image, n = b'', n + 1
if image:
    open('%s/image%02d' % (out, n), 'wb').write(image)
PY
fi
# The INI reader starts from the program's own settings and language files.
# exFAT: the boot regions of a fresh volume, and directory data with a live and a deleted set.
if have mkfs.exfat; then
  rm -f "$work/exfat.img"
  truncate -s 8M "$work/exfat.img"
  mkfs.exfat -L SEED "$work/exfat.img" >/dev/null 2>&1
  cut_to "$work/exfat.img" 12288 "$out/exfat_boot_region_fuzz/exfat512"
fi
if have python3; then
  python3 - "$out/exfat_entry_set_fuzz/sets" <<'PY'
import struct, sys
def entry_set(name, in_use, cluster, length, flags):
    u = 0x80 if in_use else 0
    n = (len(name) + 14) // 15
    e = bytearray(32 * (2 + n))
    e[0] = 0x05 | u; e[1] = 1 + n; e[4] = 0x20
    struct.pack_into("<II", e, 8, 0x5A6B1234, 0x5A6B1234)
    e[32] = 0x40 | u; e[33] = flags; e[35] = len(name)
    struct.pack_into("<Q", e, 40, length); struct.pack_into("<IQ", e, 52, cluster, length)
    for i, c in enumerate(name):
        e[(2 + i // 15) * 32] = 0x41 | u
        struct.pack_into("<H", e, (2 + i // 15) * 32 + 2 + (i % 15) * 2, ord(c))
    s = 0
    for i, b in enumerate(e):
        if i in (2, 3): continue
        if i % 32 == 0: b |= 0x80
        s = ((0x8000 if s & 1 else 0) + (s >> 1) + b) & 0xFFFF
    struct.pack_into("<H", e, 2, s)
    return bytes(e)
data = b"\x80" + entry_set("Ferien Sonnenuntergang 2024.jpg", True, 7, 81234, 3)
data += entry_set("notes.txt", False, 40, 512, 1) + bytes(64)
open(sys.argv[1], "wb").write(data)
PY
fi

mkdir -p "$out/ini_file_fuzz"
for f in "$src"/gui/config.ini "$src"/gui/Languages/*.ini; do
  [ -f "$f" ] && head -c 16384 "$f" >"$out/ini_file_fuzz/$(basename "$f")"
done
true

# Tag readers: files whose tags name them, made by exiftool, ffmpeg and LibreOffice.
tags="$src/tests/fixtures/metadata/samples.tar.gz"
if [ -f "$tags" ]; then
  mkdir -p "$work/tags"
  tar -xzf "$tags" -C "$work/tags"
  for f in "$work"/tags/samples/*; do
    case $f in
      *.jpg|*.tif) t=exif_metadata ;;
      *.pdf|*.docx|*.odt) t=document_metadata ;;
      *.mp3|*.flac|*.ogg|*.opus) t=audio_tags ;;
      *.mp4|*.m4a|*.mov) t=mp4_metadata ;;
      *) continue ;;
    esac
    cp "$f" "$out/${t}_fuzz/"
  done
fi
