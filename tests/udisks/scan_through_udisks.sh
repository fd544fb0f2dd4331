#!/usr/bin/env bash
# A disk the user may not open is read through UDisks2: a fake UDisks2 on a private bus hands out
# a descriptor of a card image for a block device node that only root may open, and the scan of
# that node, run as an ordinary user, must list exactly what the scan of the image lists. Then
# the refused and the missing UDisks2 give messages that say how to get access.
# Usage: scan_through_udisks.sh KELDRIN. Exit 77 when a tool or root is missing.
set -euo pipefail
keldrin=$(realpath "${1:?usage: scan_through_udisks.sh KELDRIN}")
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to make a device node and to become another user"
for tool in dbus-daemon setpriv mkfs.vfat mcopy mdel; do
  command -v "$tool" >/dev/null || skip "$tool missing"
done
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || skip "python3-dbus or python3-gi missing"

user=65534
as_user=(setpriv --reuid=$user --regid=$user --clear-groups --)
as_user() { "${as_user[@]}" "$@"; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -m 777 "$work/shared"
# Copies the ordinary user can reach wherever the checkout lies.
install -m 755 "$keldrin" "$work/keldrin"
install -m 644 "$here/fake_udisks.py" "$work/fake_udisks.py"
keldrin=$work/keldrin
bash "$here/../../scripts/make-sample-card.sh" "$work/shared/card.img" >/dev/null
chmod 644 "$work/shared/card.img"
# A block device node that only root may open; what it names is never opened.
mkdir "$work/dev"
mknod -m 600 "$work/dev/kfake0" b 7 250 2>/dev/null || skip "cannot make a device node"
chmod 755 "$work/dev"

bus="unix:path=$work/shared/bus"
"${as_user[@]}" dbus-daemon --config-file=/usr/share/dbus-1/session.conf --address="$bus" --nofork \
  --nopidfile &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/shared/bus" ] && break; sleep 0.1; done
[ -S "$work/shared/bus" ] || { echo "the private bus did not start"; exit 1; }

start_fake() {  # [deny]
  rm -f "$work/shared/ready"
  "${as_user[@]}" env FAKE_UDISKS_LOG="$work/shared/calls" /usr/bin/python3 "$work/fake_udisks.py" \
    "$bus" kfake0 "$work/shared/card.img" "$@" >"$work/shared/ready" &
  fake=$!
  pids+=($fake)
  for _ in $(seq 100); do grep -q ready "$work/shared/ready" 2>/dev/null && return; sleep 0.1; done
  echo "the fake UDisks2 did not start"; exit 1
}
run() {  # DATA_NAME ARGS...: keldrin as the ordinary user, bus and data folder set
  local data=$1; shift
  as_user env DBUS_SYSTEM_BUS_ADDRESS="${system_bus:-$bus}" KELDRIN_DATA_HOME="$work/shared/$data" \
    timeout 60 "$keldrin" "$@"
}
status=0
fail() { echo "FAIL: $*"; status=1; }

echo "== a plain open is refused"
if as_user dd if="$work/dev/kfake0" of=/dev/null count=1 2>/dev/null; then fail "the node is readable"; fi

echo "== scan through UDisks2 equals the scan of the image"
start_fake
run data-image scan "$work/shared/card.img" --list --json >"$work/image.txt"
run data-device scan "$work/dev/kfake0" --list --json >"$work/device.txt" 2>"$work/device.err" ||
  { cat "$work/device.err"; fail "the scan through UDisks2 failed"; }
grep -q "OpenForBackup /org/freedesktop/UDisks2/block_devices/kfake0" "$work/shared/calls" ||
  fail "UDisks2 was not asked"
[ "$(wc -l <"$work/image.txt")" -gt 3 ] || fail "the image scan found too little"
diff -u "$work/image.txt" "$work/device.txt" || fail "the scans differ"
run data-device recover "$work/dev/kfake0" --to "$work/shared/out" >/dev/null ||
  fail "recovery through UDisks2"
[ "$(find "$work/shared/out" -type f | wc -l)" -gt 0 ] || fail "nothing recovered through UDisks2"
kill "$fake"; wait "$fake" 2>/dev/null || true

echo "== UDisks2 refuses"
start_fake deny
if run data-denied scan "$work/dev/kfake0" 2>"$work/denied.err"; then fail "a refused scan succeeded"; fi
cat "$work/denied.err"
grep -q "UDisks2 did not grant access" "$work/denied.err" || fail "the refusal is not explained"
kill "$fake"; wait "$fake" 2>/dev/null || true

echo "== no UDisks2"
system_bus="unix:path=$work/shared/no-such-bus"
if run data-none scan "$work/dev/kfake0" 2>"$work/none.err"; then fail "a scan without access succeeded"; fi
cat "$work/none.err"
grep -q "root" "$work/none.err" && grep -q '"disk"' "$work/none.err" ||
  fail "the message does not say how to get access"

[ $status -eq 0 ] && echo "UDisks2 checks passed"
exit $status
