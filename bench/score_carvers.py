#!/usr/bin/env python3
"""Scores carver outputs against the manifest of placed files.

  score_carvers.py MANIFEST NAME=DIR...

A recovered file counts as exact when its name carries the sector of a placed file (ours:
"<sector>.ext", PhotoRec: "f<sector>....", foremost: "<sector>.ext") and its bytes hash like
that file.
"""
import collections
import hashlib
import os
import re
import sys


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    placed = {}
    with open(sys.argv[1]) as m:
        for line in m:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 4 and parts[0].isdigit():
                placed[int(parts[0])] = (parts[2], parts[3])
    totals = collections.Counter(fmt for _, fmt in placed.values())
    print(f"  placed files: {len(placed)}  " + " ".join(f"{k}:{v}" for k, v in sorted(totals.items())))
    columns = []
    for arg in sys.argv[2:]:
        name, folder = arg.split("=", 1)
        files = exact = 0
        per_format = collections.Counter()
        for root, _, names in os.walk(folder):
            for n in names:
                if n in ("report.xml", "audit.txt"):
                    continue
                m = re.match(r"f?(\d+)", n)
                if not m:
                    continue
                files += 1
                sector = int(m.group(1))
                if sector in placed:
                    digest, fmt = placed[sector]
                    if sha(os.path.join(root, n)) == digest:
                        exact += 1
                        per_format[fmt] += 1
        detail = " ".join(f"{k}:{v}" for k, v in sorted(per_format.items()))
        print(f"  {name:11s} files {files:6d}  exact {exact:6d}  {detail}")
        columns.append((name, per_format, exact))
    if totals and len(columns) > 1:
        # One row per format: exact files of each carver; "<" marks a format where the first
        # carver gets fewer than another one.
        print("  " + f"{'format':8s}{'placed':>8s}" + "".join(f"{n:>12s}" for n, _, _ in columns))
        for fmt in sorted(totals):
            counts = [c[fmt] for _, c, _ in columns]
            mark = "  <" if counts[0] < max(counts[1:]) else ""
            print("  " + f"{fmt:8s}{totals[fmt]:8d}" + "".join(f"{v:12d}" for v in counts) + mark)
        print("  " + f"{'total':8s}{len(placed):8d}" + "".join(f"{e:12d}" for _, _, e in columns))


if __name__ == "__main__":
    main()
