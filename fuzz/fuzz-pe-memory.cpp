/* The PE/COFF readers of images in memory: the section locator over the whole table and over the
 * base and every numbered profile, and the kernel's image information with its compatibility
 * entry. The input is the image as laid out in memory, in a buffer of exactly its length; every
 * answer is compared with the harness's own reading of the headers (pe-model.h). */
#include "pe-model.h"
#include "pe.h"
#include "sections.h"

/* The names looked up: every section of a unified image, the kernel's ".compat", and a name of
 * all eight bytes. */
static const char *const names[] = {
        ".linux", ".osrel",  ".cmdline",  ".initrd",  ".ucode", ".splash", ".dtb",     ".uname",
        ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids", ".compat", ".initrd8", nullptr,
};
static constexpr size_t N_NAMES = sizeof(names) / sizeof(names[0]) - 1;

/* A record the locator was not to write keeps this pattern. */
static constexpr PeSectionLocation UNTOUCHED = { 0x5a5a5a5a5a5a5a5aULL, 0xa5a5a5a5a5a5a5a5ULL, 1, 2 };

static bool same(const PeSectionLocation &a, const PeSectionLocation &b) {
        return std::memcmp(&a, &b, sizeof(a)) == 0;
}

/* The records over headers[begin, end) against the model. */
static void check_records(const PeSectionLocation got[], const std::vector<model::Header> &headers, size_t begin,
                          size_t end, std::optional<size_t> image_size) {
        for (size_t i = 0; i < N_NAMES; i++) {
                std::optional<model::Header> h = model::lookup(headers, begin, end, names[i], image_size);
                if (!h) {
                        FUZZ_CHECK(same(got[i], UNTOUCHED));
                        continue;
                }
                PeSectionLocation want = { h->virtual_size, h->virtual_address,
                                           std::min(h->raw_size, h->virtual_size), h->raw_offset };
                FUZZ_CHECK(same(got[i], want));
                if (image_size)
                        FUZZ_CHECK(got[i].virtual_address + got[i].virtual_size <= *image_size);
        }
}

static void fill_untouched(PeSectionLocation s[]) {
        for (size_t i = 0; i <= N_NAMES; i++)
                s[i] = UNTOUCHED;
}

/* The kernel check as the format and the system's rules give it. */
static EFI_STATUS model_kernel_info(const uint8_t *p, size_t size, uint32_t *compat) {
        std::optional<model::Image> img = model::read_headers(p, size, /* kernel= */ true);
        if (!img)
                return EFI_LOAD_ERROR;
        if (!model::fits(img->optional_offset, 60, size))
                return EFI_LOAD_ERROR;
        if (fuzz_le(p + img->optional_offset + 44, 2) == 0)
                return EFI_UNSUPPORTED;
        if (img->machine == 0xAA64) {
                *compat = 0;
                return EFI_SUCCESS;
        }
        if (!img->table_fits)
                return EFI_LOAD_ERROR;
        uint64_t size_of_image = fuzz_le(p + img->optional_offset + 56, 4);
        std::optional<model::Header> c = model::lookup(img->table, 0, img->table.size(), ".compat", size);
        if (!c || c->virtual_size < 8)
                return EFI_UNSUPPORTED;
        uint64_t at = c->virtual_address, left = c->virtual_size;
        while (left >= 8) {
                uint8_t type = p[at], len = p[at + 1];
                if (type == 0 || len == 0 || len > left)
                        return EFI_UNSUPPORTED;
                if (type == 1 && len >= 8 && fuzz_le(p + at + 2, 2) == 0xAA64) {
                        uint64_t entry = fuzz_le(p + at + 4, 4);
                        if (entry == 0 || entry >= size_of_image)
                                return EFI_UNSUPPORTED;
                        *compat = (uint32_t) entry;
                        return EFI_SUCCESS;
                }
                at += len;
                left -= len;
        }
        return EFI_UNSUPPORTED;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        ExactBytes image(data, size);
        const uint8_t *p = image.data();
        /* The locator needs a base even for an empty input. */
        const uint8_t *base = size > 0 ? p : (const uint8_t *) &UNTOUCHED;

        std::optional<model::Image> img = model::read_headers(base, size, /* kernel= */ false);
        bool valid = img && img->table_fits;

        PeSectionLocation s[N_NAMES + 1];
        fill_untouched(s);
        EFI_STATUS err = pe_memory_locate_sections(base, size, names, s);
        FUZZ_CHECK((err == EFI_SUCCESS) == valid);
        if (err != EFI_SUCCESS) {
                FUZZ_CHECK(err == EFI_LOAD_ERROR);
                for (size_t i = 0; i <= N_NAMES; i++)
                        FUZZ_CHECK(same(s[i], UNTOUCHED));
        } else
                check_records(s, img->table, 0, img->table.size(), size);

        const PeSectionHeader *table = nullptr;
        size_t n_table = 0;
        err = pe_section_table_from_base(base, size, &table, &n_table);
        FUZZ_CHECK((err == EFI_SUCCESS) == valid);
        if (valid) {
                FUZZ_CHECK(n_table == img->table.size());
                FUZZ_CHECK((const uint8_t *) table == base + img->table_offset);

                /* The base group, every profile there is, the first one past them and the largest. */
                size_t n_profiles = model::profile_count(img->table);
                std::vector<uint32_t> profiles = { UINT32_MAX, (uint32_t) n_profiles, UINT32_MAX - 1 };
                for (size_t k = 0; k < n_profiles && k < 64; k++)
                        profiles.push_back((uint32_t) k);
                for (uint32_t profile : profiles) {
                        fill_untouched(s);
                        err = pe_locate_profile_sections(table, n_table, names, profile, base, size, s);
                        std::optional<std::pair<size_t, size_t>> run = model::profile_run(img->table, profile);
                        FUZZ_CHECK((err == EFI_SUCCESS) == run.has_value());
                        if (!run) {
                                FUZZ_CHECK(err == EFI_NOT_FOUND);
                                continue;
                        }
                        check_records(s, img->table, run->first, run->second, size);
                }

                /* The same table as read from a file: no span checks (and no ".dtbauto", whose
                 * candidates are judged by their bytes). */
                static const char *const plain[] = { ".linux", ".cmdline", ".profile", ".initrd8", nullptr };
                PeSectionLocation f[5];
                for (PeSectionLocation &r : f)
                        r = UNTOUCHED;
                pe_locate_sections(table, n_table, plain, nullptr, 0, f);
                for (size_t i = 0; plain[i]; i++) {
                        std::optional<model::Header> h = model::lookup(img->table, 0, img->table.size(), plain[i],
                                                                       std::nullopt);
                        FUZZ_CHECK(h ? same(f[i], PeSectionLocation{ h->virtual_size, h->virtual_address,
                                                                     std::min(h->raw_size, h->virtual_size),
                                                                     h->raw_offset }) :
                                       same(f[i], UNTOUCHED));
                }
        }

        uint32_t compat = 0x12345678, want_compat = 0x12345678;
        err = pe_kernel_info(base, size, &compat);
        EFI_STATUS want = model_kernel_info(base, size, &want_compat);
        if (err != want) {
                std::fprintf(stderr, "pe_kernel_info: 0x%llx, the model 0x%llx\n", (unsigned long long) err,
                             (unsigned long long) want);
                std::abort();
        }
        FUZZ_CHECK(compat == want_compat);
        return 0;
}
