/* Packs newc archives with the stub's own writer on the host, so that independent cpio readers
 * and writers can be held against its bytes:
 *
 *   cpio-pack literal OUT PREFIX NAME DIRMODE ACCESSMODE DATAFILE
 *       one blob, as the stub packs an embedded section (not measured);
 *   cpio-pack dir OUT PREFIX DIRMODE ACCESSMODE MATCH EXCLUDE FILE...
 *       the given host files, each under its base name, in one directory of a fake volume that
 *       lists them in neither name nor argument order, packed as a drop-in directory is.
 *
 * Modes are octal; "-" for MATCH or EXCLUDE means no such test. An archive with nothing to pack
 * is written as an empty file. The exit status is 0 when the packer succeeded and left no
 * allocation or handle behind. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpio.h"
#include "fake-firmware.h"
#include "host-files.h"

static bool parse_mode(const char *s, uint32_t *ret) {
        char *end = nullptr;
        unsigned long v = std::strtoul(s, &end, 8);
        if (!*s || *end || v > UINT32_MAX) {
                std::fprintf(stderr, "cpio-pack: bad octal mode %s\n", s);
                return false;
        }
        *ret = (uint32_t) v;
        return true;
}

static const char *base_name(const char *path) {
        const char *slash = std::strrchr(path, '/');
        return slash ? slash + 1 : path;
}

/* The directory the files are put in on the volume; its name plays no part in the archive. */
static const char16_t DROPIN_DIR[] = u"\\dropin";

static EFI_STATUS pack_dir(fake::Firmware &fw, const char *prefix, uint32_t dir_mode, uint32_t access_mode,
                           const char *match, const char *exclude, char **files, int n_files, iovec *ret,
                           bool *ok) {
        fake::Volume &volume = fw.files.add_volume();
        fw.loaded_image.DeviceHandle = volume.handle;
        fake::FileNode &dir = volume.add_dir(DROPIN_DIR);

        for (int i = 0; i < n_files; i++) {
                std::u16string name = fake::to_u16(base_name(files[i]));
                /* The volume matches names without regard to case, as FAT does: two such names
                 * would be one file, and a backslash would make a sub-directory. */
                if (name.empty() || name.find(u'\\') != std::u16string::npos || dir.child(name)) {
                        std::fprintf(stderr, "cpio-pack: %s cannot be put on the volume beside the others\n",
                                     files[i]);
                        *ok = false;
                        return EFI_INVALID_PARAMETER;
                }
                std::vector<uint8_t> data;
                if (!read_host_file("cpio-pack", files[i], &data)) {
                        *ok = false;
                        return EFI_INVALID_PARAMETER;
                }
                volume.add_file(std::u16string(DROPIN_DIR) + u"\\" + name, data);
        }

        /* A fixed shuffle: the archive must not depend on the order the firmware lists in. */
        dir.listing_order.resize(dir.children.size());
        for (size_t i = 0; i < dir.listing_order.size(); i++)
                dir.listing_order[i] = i;
        std::mt19937 rng(0x63706f);
        std::shuffle(dir.listing_order.begin(), dir.listing_order.end(), rng);

        std::u16string match16 = fake::to_u16(match), exclude16 = fake::to_u16(exclude);
        bool measured = true;
        const CpioDirSpec spec = { DROPIN_DIR, std::strcmp(match, "-") ? match16.c_str() : nullptr,
                                   std::strcmp(exclude, "-") ? exclude16.c_str() : nullptr, prefix, dir_mode,
                                   access_mode, UINT32_MAX, nullptr };
        EFI_STATUS err = pack_cpio(&fw.loaded_image, &spec, ret, &measured);
        if (err == EFI_SUCCESS && measured) {
                std::fprintf(stderr, "cpio-pack: an unmeasured archive was reported as measured\n");
                *ok = false;
        }
        return err;
}

static int usage() {
        std::fprintf(stderr,
                     "usage: cpio-pack literal OUT PREFIX NAME DIRMODE ACCESSMODE DATAFILE\n"
                     "       cpio-pack dir OUT PREFIX DIRMODE ACCESSMODE MATCH EXCLUDE FILE...\n");
        return 2;
}

int main(int argc, char **argv) {
        if (argc < 2)
                return usage();
        bool literal = std::strcmp(argv[1], "literal") == 0;
        if (literal ? argc != 8 : (std::strcmp(argv[1], "dir") != 0 || argc < 8))
                return usage();

        const char *out = argv[2], *prefix = argv[3];
        uint32_t dir_mode, access_mode;
        if (!parse_mode(argv[literal ? 5 : 4], &dir_mode) || !parse_mode(argv[literal ? 6 : 5], &access_mode))
                return 2;

        fake::Firmware fw;
        fw.activate();

        bool ok = true;
        iovec archive = {};
        EFI_STATUS err;
        if (literal) {
                std::vector<uint8_t> data;
                if (!read_host_file("cpio-pack", argv[7], &data)) {
                        fw.deactivate();
                        return 2;
                }
                std::u16string name = fake::to_u16(argv[4]);
                bool measured = true;
                err = pack_cpio_literal(data.data(), data.size(), prefix, name.c_str(), dir_mode, access_mode,
                                        UINT32_MAX, nullptr, &archive, &measured);
                if (err == EFI_SUCCESS && measured) {
                        std::fprintf(stderr, "cpio-pack: an unmeasured archive was reported as measured\n");
                        ok = false;
                }
        } else
                err = pack_dir(fw, prefix, dir_mode, access_mode, argv[6], argv[7], argv + 8, argc - 8, &archive,
                               &ok);

        std::string console = fw.con_out.text();
        if (!console.empty())
                std::fprintf(stderr, "cpio-pack: the stub logged:\n%s\n", console.c_str());

        if (err != EFI_SUCCESS) {
                std::fprintf(stderr, "cpio-pack: packing failed with status 0x%llx\n", (unsigned long long) err);
                ok = false;
        } else {
                ok = write_host_file("cpio-pack", out, archive.iov_base, archive.iov_len) && ok;
                free_pool(archive.iov_base);
        }

        if (size_t held = fw.memory.outstanding(); held > 0) {
                std::fprintf(stderr, "cpio-pack: %zu allocations still held\n", held);
                ok = false;
        }
        if (size_t open = fw.files.open_handles(); open > 0) {
                std::fprintf(stderr, "cpio-pack: %zu file handles still open\n", open);
                ok = false;
        }
        fw.deactivate();
        return ok ? 0 : 1;
}
