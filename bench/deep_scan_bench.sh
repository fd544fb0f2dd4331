#!/usr/bin/env bash
# The deep scan of a 1 GiB image against reading the same image with cat, both from the page
# cache in one run, and against PhotoRec on the same image: wall time and files recovered
# byte for byte by each.
#   bench/deep_scan_bench.sh BUILD_DIR WORK_DIR [SIZE_MIB]
# BUILD_DIR is a Release build holding cli/keldrin; WORK_DIR receives the image (made at run time
# by make_carving_images.py, never checked in), the scan logs and every tool's output.
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "$2")
size=${3:-1024}
here=$(dirname "$(realpath "$0")")
keldrin="$build/cli/keldrin"
mkdir -p "$work"
[ -f "$work/files.img" ] || python3 "$here/make_carving_images.py" "$work" "$size"
image="$work/files.img"

seconds() { /usr/bin/time -f %e -o "$1" "${@:2}" > /dev/null 2>&1 || true; cat "$1"; }

out="$work/out-deep"
rm -rf "$out" && mkdir -p "$out/home" "$out/ours" "$out/photorec"
export KELDRIN_DATA_HOME="$out/home"

# Both readers start from a warm page cache.
cat "$image" > /dev/null
cat "$image" > /dev/null
t_cat=$(seconds "$out/t_cat" cat "$image")
t_deep=$(seconds "$out/t_deep" "$keldrin" scan "$image" --deep --restart)
t_cat2=$(seconds "$out/t_cat2" cat "$image")
# The finished scan is reloaded (nothing read again) and its files copied out.
t_reload=$(seconds "$out/t_reload" "$keldrin" scan "$image" --deep)
"$keldrin" recover "$image" --deep --to "$out/ours" > /dev/null 2>&1 || true
# PhotoRec keeps a session file in its working folder and would offer to resume it.
t_photorec=$(cd "$out" && seconds "$out/t_pr" photorec /log /d "$out/photorec/recup" \
  /cmd "$image" partition_none,fileopt,everything,enable,search)

python3 - "$size" "$t_cat" "$t_cat2" "$t_deep" "$t_reload" "$t_photorec" <<'PY'
import sys
size, cat1, cat2, deep, reload_, photorec = sys.argv[1], *map(float, sys.argv[2:])
cat = min(cat1, cat2)
mib = float(size)
rate = lambda t: f"{mib / t:8.0f} MiB/s" if t > 0 else "       - MiB/s"
print(f"== {size} MiB image from the page cache")
print(f"  cat            {cat:7.2f} s {rate(cat)}")
print(f"  deep scan      {deep:7.2f} s {rate(deep)}")
print(f"  reload         {reload_:7.2f} s")
print(f"  photorec       {photorec:7.2f} s {rate(photorec)}")
print(f"  deep / cat speed ratio {cat / deep if deep > 0 else 0:.3f} (target at least 0.25)")
PY
python3 "$here/score_carvers.py" "$work/manifest.tsv" ours="$out/ours" photorec="$out/photorec"
