#!/bin/sh
# Boots the firmware self-test under QEMU and shows its console live; ends at the stack-check
# halt the self-test finishes with, or after the time-out.
#   demo.sh [TARGET-BUILD-DIR]     (default: $TRELVEX_TARGET_BUILD_DIR, else build/target)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
target_dir=${1:-${TRELVEX_TARGET_BUILD_DIR:-$here/../../build/target}}
efi=$target_dir/target-selftest/selftest.efi
if [ ! -f "$efi" ]; then
        echo "demo: $efi missing; build the target configuration first" >&2
        exit 1
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/trelvex-demo.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
python3 "$here/mkdisk.py" "$tmp/disk.img" --file "$efi=/EFI/BOOT/BOOTAA64.EFI" >/dev/null
python3 "$here/qemu.py" --live --timeout "${DEMO_TIMEOUT:-120}" \
        --stop-on "trelvex-boot: Stack check failed, halting." "$tmp/disk.img"
