/* Directory listings from the volume: entry names, attributes, sizes (true or lying) and contents
 * go through the addon filter and sort, and through the sidecar packer of each kind of sidecar
 * file. The addon list must be exactly the wanted names in code-unit order; the archive must read
 * back with the harness's own newc reader (newc-reader.h) and hold exactly the wanted files that
 * can be read, with their bytes, in that order.
 *
 * Input: one byte of switches for the directory, then entries of a flags byte, a name (a length
 * byte and one unit per byte, the top bytes standing for units beyond 8 bits) and contents (a
 * length byte and the bytes). */
#include <algorithm>

#include "addons.h"
#include "cpio.h"
#include "files.h"
#include "fuzz-world.h"
#include "newc-reader.h"
#include "sort.h"

/* The sidecar kinds as the road packs them. */
static const CpioDirSpec specs[] = {
        { nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, TPM_PCR_KERNEL_PARAMETERS, u"Credentials initrd" },
        { u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500, 0400,
          TPM_PCR_KERNEL_PARAMETERS, u"Global credentials initrd" },
        { nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, TPM_PCR_SYSEXTS, u"System extension initrd" },
        { nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444, TPM_PCR_KERNEL_PARAMETERS,
          u"Configuration extension initrd" },
};

/* The image's path carries a boot counter, which its drop-in directory's name leaves out. */
static const char16_t *const IMAGE_PATH = u"\\EFI\\Linux\\uki+3-1.efi";
static const char16_t *const DROPIN_DIR = u"\\EFI\\Linux\\uki.efi.extra.d";
static constexpr size_t POOL_LIMIT = 1 << 20;

static char16_t fold(char16_t c) {
        return c >= u'A' && c <= u'Z' ? c + 32 : c;
}
static std::u16string folded(const std::u16string &s) {
        std::u16string r;
        for (char16_t c : s)
                r += fold(c);
        return r;
}
static bool ends_no_case(const std::u16string &s, const char16_t *suffix) {
        std::u16string f = folded(suffix);
        return s.size() >= f.size() && folded(s).compare(s.size() - f.size(), f.size(), f) == 0;
}
static bool ascii(const std::u16string &s) {
        return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80; });
}

struct Entry {
        std::u16string name;
        bool directory;
        std::vector<uint8_t> data;
        uint64_t file_size; /* what its record claims */
        bool open_fails, read_fails;
};

static bool addon_wanted(const Entry &e) {
        return e.name[0] != u'.' && !e.directory && ascii(e.name) && e.name.size() <= 255 &&
               ends_no_case(e.name, u".addon.efi");
}

static bool sidecar_wanted(const Entry &e, const CpioDirSpec &spec) {
        return e.name[0] != u'.' && !e.directory && (!spec.match_suffix || ends_no_case(e.name, spec.match_suffix)) &&
               (!spec.exclude_suffix || !ends_no_case(e.name, spec.exclude_suffix)) && ascii(e.name) &&
               e.name.size() <= 255 && e.name.find_first_of(u"/\\") == std::u16string::npos;
}

/* The bytes a wanted file contributes, or nothing when it is left out: it cannot be opened or
 * read, its claimed size does not fit a record's 32 bits, or the pool cannot hold it. A short
 * file gives what it has. */
static std::optional<std::vector<uint8_t>> readable(const Entry &e) {
        if (e.open_fails || e.file_size > UINT32_MAX)
                return std::nullopt;
        if (e.file_size == 0)
                return std::vector<uint8_t>{};
        if (e.file_size + 3 > POOL_LIMIT || e.read_fails)
                return std::nullopt;
        size_t n = (size_t) std::min<uint64_t>(e.file_size, e.data.size());
        return std::vector<uint8_t>(e.data.begin(), e.data.begin() + n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        fake::Firmware &fw = world.fw;
        if (size < 1)
                return 0;
        uint8_t sw = data[0];
        const CpioDirSpec &spec = specs[(sw >> 4) & 3];
        const char16_t *dir_path = spec.dropin_dir ? spec.dropin_dir : DROPIN_DIR;

        fake::Volume &vol = world.volume();
        fake::FileNode &dir = vol.add_dir(dir_path);
        fw.memory.pool_limit = POOL_LIMIT;

        /* The entries, as FAT can hold them: names without NUL, none twice ignoring case. */
        std::vector<Entry> entries;
        const uint8_t *p = data + 1, *end = data + size;
        while (end - p >= 2 && entries.size() < 64) {
                uint8_t flags = p[0], name_len = std::min<uint8_t>(p[1], (uint8_t) (end - p - 2));
                std::u16string name = fuzz_units(p + 2, name_len);
                p += 2 + name_len;
                size_t data_len = p < end ? std::min<size_t>(*p, end - p - 1) : 0;
                std::vector<uint8_t> contents;
                if (p < end) {
                        contents.assign(p + 1, p + 1 + data_len);
                        p += 1 + data_len;
                }
                name = name.substr(0, name.find(u'\0'));
                if (name.empty() || name == u"." || name == u"..")
                        continue;
                if (std::any_of(entries.begin(), entries.end(),
                                [&](const Entry &e) { return folded(e.name) == folded(name); }))
                        continue;

                static const uint64_t lies[] = { 0, 0, 7, 1ULL << 32, UINT64_MAX, 3 << 20, UINT32_MAX, 1 };
                Entry e{ name, (flags & 1) != 0, contents, contents.size(), (flags & 0x40) != 0, false };
                uint8_t lie = (flags >> 1) & 7;
                if (lie == 1)
                        e.file_size = 0;
                else if (lie == 2)
                        e.file_size = contents.size() + 7;
                else if (lie == 7)
                        e.file_size = contents.empty() ? 0 : contents.size() - 1;
                else if (lie > 2)
                        e.file_size = lies[lie];

                auto node = std::make_unique<fake::FileNode>();
                node->name = name;
                node->directory = e.directory;
                node->parent = &dir;
                node->data = contents;
                if (lie != 0)
                        node->reported_size = e.file_size;
                if (e.directory)
                        e.file_size = 0;
                node->attributes = (flags & 0x80) ? (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM) : EFI_FILE_ARCHIVE;
                if (flags & 0x10) {
                        node->fail_read_at = 0;
                        e.read_fails = true;
                }
                if (flags & 0x20)
                        node->max_read = 3;
                if (e.open_fails)
                        node->open_status = EFI_NOT_FOUND;
                dir.children.push_back(std::move(node));
                entries.push_back(e);
        }
        if (sw & 1)
                dir.scramble_listing();
        /* An entry whose record size is answered a little short once: the listing grows its
         * buffer again. */
        if ((sw & 2) && !dir.children.empty())
                dir.children[0]->size_shortfall = 8;
        bool listing_fails = (sw & 4) != 0;
        if (listing_fails)
                dir.fail_read_at = (sw >> 6) & 3;

        /* The addon filter and sort. */
        EFI_FILE_PROTOCOL *root = nullptr;
        FUZZ_CHECK(open_volume(vol.handle, &root) == EFI_SUCCESS);
        char16_t **files = nullptr;
        size_t n_files = 0;
        EFI_STATUS err = load_addons_from_dir(root, dir_path, &files, &n_files);
        root->Close(root);
        std::vector<std::u16string> want_addons;
        for (const Entry &e : entries)
                if (addon_wanted(e))
                        want_addons.push_back(e.name);
        std::sort(want_addons.begin(), want_addons.end());
        if (!listing_fails) {
                FUZZ_CHECK(err == EFI_SUCCESS);
                FUZZ_CHECK(n_files == want_addons.size());
                for (size_t i = 0; i < n_files; i++)
                        FUZZ_CHECK(std::u16string(files[i]) == want_addons[i]);
                FUZZ_CHECK(n_files == 0 ? files == nullptr : files[n_files] == nullptr);
        } else if (err != EFI_SUCCESS)
                FUZZ_CHECK(files == nullptr && n_files == 0);
        string_list_free(files);
        /* The listing's read counter starts again for the packer. */
        dir.read_requests.clear();

        /* The sidecar packer. */
        std::vector<uint8_t> path = fake::file_path_device_path(IMAGE_PATH);
        ExactBytes path_bytes(path);
        fw.loaded_image.DeviceHandle = vol.handle;
        fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) path_bytes.data();
        iovec archive = { (void *) 0x1, 0x5a5a };
        bool measured = true;
        err = pack_cpio(&fw.loaded_image, &spec, &archive, &measured);
        if (err != EFI_SUCCESS) {
                FUZZ_CHECK(listing_fails);
                FUZZ_CHECK(archive.iov_base == (void *) 0x1 && archive.iov_len == 0x5a5a && measured);
                return 0;
        }

        std::vector<const Entry *> wanted;
        for (const Entry &e : entries)
                if (sidecar_wanted(e, spec))
                        wanted.push_back(&e);
        std::sort(wanted.begin(), wanted.end(), [](const Entry *a, const Entry *b) { return a->name < b->name; });
        if (wanted.empty() && !listing_fails) {
                FUZZ_CHECK(archive.iov_base == nullptr && archive.iov_len == 0 && !measured);
                return 0;
        }
        if (!archive.iov_base) {
                FUZZ_CHECK(listing_fails && archive.iov_len == 0 && !measured);
                return 0;
        }

        std::optional<std::vector<newc::Entry>> got = newc::read((const uint8_t *) archive.iov_base, archive.iov_len);
        FUZZ_CHECK(got.has_value());
        free_pool(archive.iov_base);

        /* The directories of the prefix, then the files that could be read, in order. */
        std::string prefix = spec.target_dir_prefix;
        std::vector<std::pair<std::string, uint32_t>> dirs;
        for (size_t at = prefix.find('/'); at != std::string::npos; at = prefix.find('/', at + 1))
                dirs.push_back({ prefix.substr(0, at), 040555 });
        dirs.push_back({ prefix, 040000 | spec.dir_mode });
        FUZZ_CHECK(got->size() >= dirs.size());
        for (size_t i = 0; i < dirs.size(); i++) {
                FUZZ_CHECK((*got)[i].name == dirs[i].first);
                FUZZ_CHECK((*got)[i].mode == dirs[i].second);
                FUZZ_CHECK((*got)[i].data.empty());
        }
        size_t at = dirs.size();
        if (!listing_fails)
                for (const Entry *e : wanted) {
                        std::optional<std::vector<uint8_t>> bytes = readable(*e);
                        if (!bytes)
                                continue;
                        FUZZ_CHECK(at < got->size());
                        const newc::Entry &r = (*got)[at++];
                        FUZZ_CHECK(r.name == prefix + "/" + fake::to_utf8(e->name));
                        FUZZ_CHECK(r.mode == (0100000 | spec.access_mode));
                        FUZZ_CHECK(r.data == *bytes);
                }
        else
                at = got->size();
        FUZZ_CHECK(at == got->size());
        /* Inode numbers count up from 1, one per record. */
        for (size_t i = 0; i < got->size(); i++)
                FUZZ_CHECK((*got)[i].ino == i + 1);
        return 0;
}
