#!/usr/bin/env python3
"""Provides a real Linux kernel for the end-to-end tests: Debian's cloud kernel for 64-bit Arm
as a bare PE image (what goes into ".linux"), and a small initramfs with a static busybox whose
/init (initramfs-init beside this file) reports what the kernel sees and powers off.

Everything is cached outside the source tree, in $XDG_CACHE_HOME/trelvex-stub (default
~/.cache/trelvex-stub). A cached kernel is used without asking the package archive; --refresh
updates the package lists and looks for the current kernel package again. The first run adds the arm64 architecture to dpkg
and updates the package lists when needed (root, or sudo).

    fetch_kernel.py [--cache-dir DIR] [--refresh]
prints
    KERNEL=<path of the kernel image>
    INITRD=<path of the initramfs, a gzip-compressed newc cpio archive>

Library use: kernel, initrd = fetch_kernel.fetch()   (import fetch_kernel)
"""

import argparse
import fcntl
import gzip
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
INIT_SCRIPT = os.path.join(HERE, "initramfs-init")
METAPACKAGE = "linux-image-cloud-arm64:arm64"
BUSYBOX_PACKAGE = "busybox-static:arm64"
# efivarfs is a module in Debian's cloud kernel, and so is the TIS driver of QEMU's TPM device.
MODULES = ("kernel/fs/efivarfs/efivarfs.ko",
           "kernel/drivers/char/tpm/tpm_tis_core.ko",
           "kernel/drivers/char/tpm/tpm_tis.ko")


class FetchError(Exception):
    pass


def default_cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "trelvex-stub")


def log(msg):
    print(f"fetch-kernel: {msg}", file=sys.stderr)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def as_root(cmd):
    return cmd if os.geteuid() == 0 else ["sudo"] + cmd


# ---------------------------------------------------------------------------------------------
# Packages


def ensure_arm64_lists(update):
    archs = run(["dpkg", "--print-foreign-architectures"]).stdout.split()
    if "arm64" not in archs:
        log("adding the arm64 architecture to dpkg")
        run(as_root(["dpkg", "--add-architecture", "arm64"]))
    if update or not apt_candidate(METAPACKAGE):
        log("updating the package lists")
        run(as_root(["apt-get", "update", "-qq"]))


def apt_candidate(package):
    out = run(["apt-cache", "policy", package]).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Candidate:"):
            version = line.split(":", 1)[1].strip()
            return None if version == "(none)" else version
    return None


def current_kernel_package():
    """The versioned kernel package that the metapackage points at."""
    out = run(["apt-cache", "depends", METAPACKAGE]).stdout
    for line in out.splitlines():
        key, _, value = line.strip().partition(": ")
        if key == "Depends" and value.startswith("linux-image-"):
            return value if ":" in value else value + ":arm64"
    raise FetchError(f"no kernel package found behind {METAPACKAGE}")


def download(package, into):
    """The .deb of the candidate version of package, downloaded into the cache once."""
    name = package.split(":")[0]
    version = apt_candidate(package)
    if not version:
        raise FetchError(f"package {package} not available")
    # apt names files with the epoch's colon escaped.
    filename = f"{name}_{version.replace(':', '%3a')}_arm64.deb"
    path = os.path.join(into, filename)
    if not os.path.exists(path):
        log(f"downloading {package} {version}")
        with tempfile.TemporaryDirectory(dir=into) as tmp:
            # The download runs as root, not as apt's sandbox user, which cannot write here.
            run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", f"{package}={version}"], cwd=tmp)
            got = [f for f in os.listdir(tmp) if f.endswith(".deb")]
            if len(got) != 1:
                raise FetchError(f"apt-get download {package} gave {got}")
            os.replace(os.path.join(tmp, got[0]), path)
    return path, version


def extract(deb, into):
    run(["dpkg-deb", "-x", deb, into])


# ---------------------------------------------------------------------------------------------
# The kernel image


def kernel_image(vmlinuz):
    """The bare PE image of a Debian vmlinuz: as it is, or gunzipped."""
    with open(vmlinuz, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:2] != b"MZ":
        raise FetchError(f"{vmlinuz}: not a PE image (an EFI zboot or other compressed kernel?)")
    return data


def pe_facts(data):
    """Machine and MajorImageVersion: what the stub checks before it starts a kernel."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise FetchError("kernel image has no PE signature")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    major = struct.unpack_from("<H", data, pe + 24 + 44)[0]
    return machine, major


# ---------------------------------------------------------------------------------------------
# The initramfs


def cpio_newc(entries):
    """A newc archive of (name, mode, data, rdev) entries, in order, owned by root, mtime 0."""
    out = io.BytesIO()

    def pad4():
        out.write(b"\0" * (-out.tell() % 4))

    for ino, (name, mode, data, rdev) in enumerate(list(entries) + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        encoded = name.encode() + b"\0"
        fields = (ino if name != "TRAILER!!!" else 0, mode, 0, 0, 1, 0, len(data), 0, 0,
                  rdev[0], rdev[1], len(encoded), 0)
        out.write(b"070701" + b"".join(b"%08x" % v for v in fields))
        out.write(encoded)
        pad4()
        out.write(data)
        pad4()
    return out.getvalue()


S_IFDIR, S_IFREG, S_IFCHR = 0o040000, 0o100000, 0o020000


def build_initramfs(busybox, modules):
    with open(INIT_SCRIPT, "rb") as f:
        init = f.read()
    entries = [(d, S_IFDIR | 0o755, b"", (0, 0))
               for d in ("bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules")]
    # The kernel opens /dev/console for /init before anything could create it.
    entries.append(("dev/console", S_IFCHR | 0o600, b"", (5, 1)))
    entries.append(("bin/busybox", S_IFREG | 0o755, busybox, (0, 0)))
    entries.append(("init", S_IFREG | 0o755, init, (0, 0)))
    for name, data in modules:
        entries.append((f"lib/modules/{name}", S_IFREG | 0o644, data, (0, 0)))
    return gzip.compress(cpio_newc(entries), compresslevel=6, mtime=0)


def write_atomic(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp.")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------------


def prepare_kernel(cache, refresh):
    """The cached kernel directory: Image, the modules and busybox, made once per package
    version. Without --refresh a cached one is used as it is."""
    pointer = os.path.join(cache, "current")
    if not refresh and os.path.exists(pointer):
        with open(pointer) as f:
            current = os.path.join(cache, f.read().strip())
        if os.path.exists(os.path.join(current, "Image")):
            return current

    ensure_arm64_lists(update=refresh)
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    kernel_package = current_kernel_package()
    kernel_deb, kernel_version = download(kernel_package, debs)
    busybox_deb, busybox_version = download(BUSYBOX_PACKAGE, debs)

    name = f"{kernel_package.split(':')[0]}_{kernel_version}"
    target = os.path.join(cache, name)
    if not os.path.exists(os.path.join(target, "Image")):
        with tempfile.TemporaryDirectory(dir=cache) as tmp:
            root = os.path.join(tmp, "root")
            extract(kernel_deb, root)
            extract(busybox_deb, root)
            vmlinuz = [f for f in os.listdir(os.path.join(root, "boot")) if f.startswith("vmlinuz-")]
            if len(vmlinuz) != 1:
                raise FetchError(f"{kernel_deb}: expected one vmlinuz, found {vmlinuz}")
            release = vmlinuz[0][len("vmlinuz-"):]
            work = os.path.join(tmp, "out")
            os.makedirs(os.path.join(work, "modules"))
            with open(os.path.join(work, "Image"), "wb") as f:
                f.write(kernel_image(os.path.join(root, "boot", vmlinuz[0])))
            for m in MODULES:
                shutil.copyfile(os.path.join(root, "lib", "modules", release, m),
                                os.path.join(work, "modules", os.path.basename(m)))
            shutil.copyfile(os.path.join(root, "bin", "busybox"), os.path.join(work, "busybox"))
            with open(os.path.join(work, "release"), "w") as f:
                f.write(f"{release}\n{kernel_version}\n{busybox_version}\n")
            if os.path.exists(target):
                shutil.rmtree(target)
            os.replace(work, target)
    write_atomic(pointer, (name + "\n").encode())
    return target


def fetch(cache_dir=None, refresh=False):
    """Returns (kernel image path, initramfs path)."""
    cache = os.path.abspath(cache_dir or default_cache_dir())
    os.makedirs(cache, exist_ok=True)
    # Parallel test runs share the cache: one prepares it, the others wait.
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        kdir = prepare_kernel(cache, refresh)

        modules = []
        for m in MODULES:
            with open(os.path.join(kdir, "modules", os.path.basename(m)), "rb") as f:
                modules.append((os.path.basename(m), f.read()))
        with open(os.path.join(kdir, "busybox"), "rb") as f:
            busybox = f.read()
        initramfs = build_initramfs(busybox, modules)
        # Named by content, so a changed /init makes a new file and old runs keep theirs.
        initrd = os.path.join(kdir, f"initramfs-{hashlib.sha256(initramfs).hexdigest()[:16]}.cpio.gz")
        if not os.path.exists(initrd):
            write_atomic(initrd, initramfs)
    return os.path.join(kdir, "Image"), initrd


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cache-dir", help="cache directory (default: %(default)s)", default=default_cache_dir())
    ap.add_argument("--refresh", action="store_true", help="update the package lists and look for the current kernel package again")
    a = ap.parse_args(argv)
    try:
        kernel, initrd = fetch(a.cache_dir, a.refresh)
        with open(kernel, "rb") as f:
            machine, major = pe_facts(f.read(4096))
    except (FetchError, OSError) as e:
        print(f"fetch-kernel: {e}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print(f"fetch-kernel: {' '.join(e.cmd)} failed:\n{e.stderr}", file=sys.stderr)
        return 1
    log(f"{kernel}: Machine 0x{machine:04x}, MajorImageVersion {major}")
    if major == 0:
        log("warning: MajorImageVersion 0; the stub refuses to start such a kernel")
    print(f"KERNEL={kernel}")
    print(f"INITRD={initrd}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
