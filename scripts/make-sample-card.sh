#!/usr/bin/env bash
# Makes a small FAT32 "memory card" image with photos and documents, then deletes some of them
# the way a camera or a hasty user would. Usage: make-sample-card.sh OUTPUT.img
set -euo pipefail
out=${1:?usage: make-sample-card.sh OUTPUT.img}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import os, struct, sys, zipfile, zlib
work = sys.argv[1]

def png(path, w, h, seed):
    rows = b"".join(b"\0" + b"".join(bytes(((x * seed + y * 3) & 0xFF, (y * seed) & 0xFF,
                                            (x ^ y) & 0xFF)) for x in range(w))
                    for y in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))

def pdf(path, text):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R >>"]
    stream = b"BT /F1 12 Tf 20 50 Td (" + text.encode() + b") Tj ET"
    objs.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    body, offsets = b"%PDF-1.4\n", []
    for i, o in enumerate(objs, 1):
        offsets.append(len(body))
        body += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    xref = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    body += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    open(path, "wb").write(body)

os.makedirs(f"{work}/photos")
os.makedirs(f"{work}/docs")
for i, (w, h) in enumerate([(320, 240), (400, 300), (640, 200), (256, 256)], 1):
    png(f"{work}/photos/IMG_{i:04d}.PNG", w, h, i * 7)
pdf(f"{work}/docs/Quarterly report.pdf", "Quarterly report: all numbers are up.")
open(f"{work}/docs/notes.txt", "w").write("Remember: back up the card before formatting it.\n" * 40)
with zipfile.ZipFile(f"{work}/docs/budget.docx", "w") as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("word/document.xml", "<w:document>budget</w:document>")
PY

rm -f "$out"
truncate -s 64M "$out"
mkfs.vfat -F 32 -n SAMPLECARD "$out" >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$out" ::/DCIM ::/DCIM/100PHOTO ::/Documents
mcopy -i "$out" "$work"/photos/* ::/DCIM/100PHOTO/
mcopy -i "$out" "$work"/docs/* ::/Documents/
# The accident: two photos deleted on the camera, the documents folder deleted on a computer.
mdel -i "$out" ::/DCIM/100PHOTO/IMG_0002.PNG ::/DCIM/100PHOTO/IMG_0004.PNG
mdeltree -i "$out" ::/Documents
echo "sample card: $out (IMG_0002.PNG, IMG_0004.PNG and the Documents folder deleted)"
