#!/bin/sh
# The demo: a unified image of the stub, Debian's arm64 cloud kernel and the busybox initramfs,
# as \EFI\BOOT\BOOTAA64.EFI on the ESP of a fresh disk, booted under QEMU with AAVMF while the
# serial console is shown live. It ends when /init has reported ("INIT end") and powered the
# machine off, or at the time-out.
#   demo.sh [--secure-boot] [TARGET-BUILD-DIR]   the kernel demo; --secure-boot signs the image
#                                                with the snakeoil key and boots with Secure Boot on
#   demo.sh --selftest [TARGET-BUILD-DIR]        the firmware self-test instead (ends at its halt)
# TARGET-BUILD-DIR defaults to $TRELVEX_TARGET_BUILD_DIR, else build/target; DEMO_TIMEOUT (s)
# bounds the boot.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mode=kernel
firmware=plain
while [ $# -gt 0 ]; do
        case $1 in
        --selftest) mode=selftest ;;
        --secure-boot) firmware=snakeoil ;;
        -*) echo "demo: unknown option $1" >&2; exit 2 ;;
        *) break ;;
        esac
        shift
done
target_dir=${1:-${TRELVEX_TARGET_BUILD_DIR:-$here/../../build/target}}
timeout=${DEMO_TIMEOUT:-180}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/trelvex-demo.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

need() {
        if [ ! -f "$1" ]; then
                echo "demo: $1 missing; build the target configuration first" >&2
                exit 1
        fi
}

if [ "$mode" = selftest ]; then
        efi=$target_dir/target-selftest/selftest.efi
        need "$efi"
        python3 "$here/mkdisk.py" "$tmp/disk.img" --file "$efi=/EFI/BOOT/BOOTAA64.EFI" >/dev/null
        python3 "$here/qemu.py" --live --timeout "$timeout" \
                --stop-on "trelvex-boot: Stack check failed, halting." "$tmp/disk.img"
        exit
fi

stub=$target_dir/trelvexaa64.efi.stub
need "$stub"
# The first fetch downloads the kernel and busybox packages through apt; later ones use the cache.
python3 "$here/fetch_kernel.py" > "$tmp/kernel.env"
kernel=$(sed -n 's/^KERNEL=//p' "$tmp/kernel.env")
initrd=$(sed -n 's/^INITRD=//p' "$tmp/kernel.env")
python3 "$here/../../tools/uki-assemble" --stub "$stub" \
        --section ".linux:$kernel" --section ".initrd:$initrd" --output "$tmp/uki.efi"
image=$tmp/uki.efi
if [ "$firmware" = snakeoil ]; then
        # The snakeoil key's password is in the firmware package's README.Debian.
        keys=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil
        openssl pkey -in "$keys.key" -passin pass:snakeoil -out "$tmp/snakeoil.key"
        sbsign --key "$tmp/snakeoil.key" --cert "$keys.pem" --output "$tmp/uki.signed.efi" "$image" 2>/dev/null
        image=$tmp/uki.signed.efi
fi
python3 "$here/mkdisk.py" "$tmp/disk.img" --file "$image=/EFI/BOOT/BOOTAA64.EFI" >/dev/null
echo "demo: booting $(basename "$kernel") from $(dirname "$kernel") with its initramfs in a unified image" \
        "(firmware: $firmware, time-out ${timeout} s)" >&2
python3 "$here/qemu.py" --live --firmware "$firmware" --timeout "$timeout" --stop-on "INIT end" "$tmp/disk.img"
