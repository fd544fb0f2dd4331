#!/usr/bin/env bash
# Builds an NTFS volume whose MFT holds about 100,000 file records for the fast-scan benchmark:
# 1,000 folders of 100 small files each; every other folder is then deleted with its files.
#   make_ntfs_bench_image.sh IMAGE [FOLDERS] [FILES_PER_FOLDER]
# Needs root, mkntfs, ntfs-3g (FUSE) and python3.
set -euo pipefail
img=$1
folders=${2:-1000}
files=${3:-100}
mnt=$(mktemp -d)
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"; }
trap cleanup EXIT
rm -f "$img"
truncate -s 512M "$img"
mkntfs -q -F -Q -c 4096 "$img" >/dev/null 2>&1
ntfs-3g "$img" "$mnt"
python3 - "$mnt" "$folders" "$files" <<'PY'
import os, shutil, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    path = os.path.join(root, 'folder%04d' % d)
    os.mkdir(path)
    for f in range(files):
        with open(os.path.join(path, 'file%03d.txt' % f), 'wb') as out:
            out.write(b'x' * (100 + f * 40))
for d in range(0, folders, 2):
    shutil.rmtree(os.path.join(root, 'folder%04d' % d))
PY
umount "$mnt"
