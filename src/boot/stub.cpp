/* The entry point and the boot road: from the firmware's call to the start of the kernel. */
#include "stub.h"

#include "linux.h"
#include "pe.h"
#include "util.h"

/* In UkiSection order: record i of a lookup answers name i. */
const char *const uki_section_names[_UKI_SECTION_MAX + 1] = {
        ".linux",
        ".osrel",
        ".cmdline",
        ".initrd",
        ".ucode",
        ".splash",
        ".dtb",
        ".uname",
        ".sbat",
        ".pcrsig",
        ".pcrpkey",
        ".profile",
        ".dtbauto",
        ".hwids",
        nullptr,
};

static void *section_data(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *s) {
        return (uint8_t *) loaded_image->ImageBase + s->virtual_address;
}

static bool section_present(const PeSectionLocation *s) {
        return s->virtual_size != 0;
}

EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, PeSectionLocation sections[]) {
        EFI_STATUS err;

        assert_or_halt(loaded_image);

        const PeSectionHeader *section_table;
        size_t n_section_table;
        err = pe_section_table_from_base(loaded_image->ImageBase, loaded_image->ImageSize, &section_table, &n_section_table);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to locate PE section table: %m");

        const uint8_t *base = (const uint8_t *) loaded_image->ImageBase;
        err = pe_locate_profile_sections(section_table, n_section_table, uki_section_names, UINT32_MAX, base,
                                         loaded_image->ImageSize, sections);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to locate embedded base PE sections: %m");

        if (profile != UINT32_MAX) {
                err = pe_locate_profile_sections(section_table, n_section_table, uki_section_names, profile, base,
                                                 loaded_image->ImageSize, sections);
                /* An image without profiles boots its base sections when no profile was asked for. */
                if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
                        return log_error_status(err, "Unable to locate embedded per-profile PE sections: %m");
        }

        if (!section_present(&sections[UKI_SECTION_LINUX]))
                return log_error_status(EFI_NOT_FOUND, "Image lacks .linux section.");

        return EFI_SUCCESS;
}

char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *section) {
        assert_or_halt(loaded_image);
        if (!section_present(section))
                return nullptr;
        return xstrndup8((const char *) section_data(loaded_image, section), section->virtual_size);
}

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                             iovec initrds[]) {
        assert_or_halt(loaded_image);
        if (section_present(&sections[UKI_SECTION_INITRD]))
                initrds[INITRD_SLOT_BASE] = {
                        section_data(loaded_image, &sections[UKI_SECTION_INITRD]),
                        (size_t) sections[UKI_SECTION_INITRD].virtual_size,
                };
        if (section_present(&sections[UKI_SECTION_UCODE]))
                initrds[INITRD_SLOT_UCODE] = {
                        section_data(loaded_image, &sections[UKI_SECTION_UCODE]),
                        (size_t) sections[UKI_SECTION_UCODE].virtual_size,
                };
}

/* The queue grows by one element per append; it owns its array, not the spans' buffers. */
static void initrd_queue_append(iovec **queue, size_t *n, const iovec *span) {
        if (!iovec_is_set(span))
                return;
        iovec *grown = xnew<iovec>(*n + 1);
        if (*n > 0)
                memcpy(grown, *queue, *n * sizeof(iovec));
        grown[*n] = *span;
        free_pool(*queue);
        *queue = grown;
        (*n)++;
}

EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds, Pages *ret_pages, iovec *ret_initrd) {
        assert_or_halt(initrds || n_initrds == 0);

        size_t n = 0;
        for (size_t i = 0; i < n_initrds; i++) {
                size_t padded;
                if (!align_up_safe(&padded, initrds[i].iov_len, (size_t) 4))
                        return EFI_OUT_OF_RESOURCES;
                if (!INC_SAFE(&n, padded))
                        return EFI_OUT_OF_RESOURCES;
        }

        /* The page count is computed without wrapping: a sum within the last page of the address
         * space cannot be rounded up to whole pages. */
        size_t rounded;
        if (!align_up_safe(&rounded, n, (size_t) EFI_PAGE_SIZE))
                return EFI_OUT_OF_RESOURCES;

        Pages pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, rounded / EFI_PAGE_SIZE);
        uint8_t *p = (uint8_t *) (uintptr_t) pages.addr;
        for (size_t i = 0; i < n_initrds; i++) {
                size_t pad = (4 - initrds[i].iov_len % 4) % 4;
                memcpy(p, initrds[i].iov_base, initrds[i].iov_len);
                p += initrds[i].iov_len;
                memset(p, 0, pad);
                p += pad;
        }

        assert_or_halt(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);

        *ret_pages = pages;
        *ret_initrd = { (void *) (uintptr_t) pages.addr, n };
        return EFI_SUCCESS;
}

void free_generated_initrds(iovec initrds[]) {
        for (size_t i = INITRD_SLOT_CREDENTIAL; i < _INITRD_SLOT_MAX; i++) {
                free_pool(initrds[i].iov_base);
                initrds[i] = {};
        }
}

static EFI_STATUS run(EFI_HANDLE image) {
        EFI_STATUS err;
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
        char16_t *cmdline = nullptr, *cmdline_addons = nullptr;
        char *uname = nullptr;
        uint32_t profile = 0;
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        iovec initrds[_INITRD_SLOT_MAX] = {};
        iovec *all_initrds = nullptr, initrd = {};
        size_t n_all_initrds = 0;
        Pages initrd_pages = {};

        err = BS->HandleProtocol(image, &LoadedImageProtocolGuid, (void **) &loaded_image);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

        /* Arguments, profile and the passed command line: not yet read. */

        err = find_sections(loaded_image, profile, sections);
        if (err != EFI_SUCCESS)
                goto finish;

        /* Measurement of the profile and the sections, the splash and the random seed come here. */

        uname = pe_section_to_str8(loaded_image, &sections[UKI_SECTION_UNAME]);

        /* Command-line settlement, addons, the SMBIOS extra command line, the exported variables and
         * the devicetrees come here. */

        /* The generated archives (sidecar files and embedded metadata) fill slots 2 to 9 here. */
        lookup_embedded_initrds(loaded_image, sections, initrds);

        /* Microcode addons go first and initrd addons last, around the slots. */
        for (size_t i = 0; i < _INITRD_SLOT_MAX; i++)
                initrd_queue_append(&all_initrds, &n_all_initrds, &initrds[i]);

        /* The PCR variables are written here. */

        if (n_all_initrds > 1) {
                err = combine_initrds(all_initrds, n_all_initrds, &initrd_pages, &initrd);
                if (err != EFI_SUCCESS)
                        goto finish;
                /* The joined copy holds the archives' bytes. */
                free_generated_initrds(initrds);
        } else if (n_all_initrds == 1)
                initrd = all_initrds[0];

        err = linux_exec(image, cmdline,
                         { section_data(loaded_image, &sections[UKI_SECTION_LINUX]),
                           (size_t) sections[UKI_SECTION_LINUX].virtual_size },
                         initrd);

        /* The kernel could not be started or came back. Switching the console back to text mode
         * comes here. */

finish:
        if (initrd_pages.n_pages > 0)
                BS->FreePages(initrd_pages.addr, initrd_pages.n_pages);
        free_pool(all_initrds);
        free_pool(uname);
        free_generated_initrds(initrds);
        free_pool(cmdline_addons);
        free_pool(cmdline);
        return err;
}

extern "C" _no_stack_protector_ EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;

        stack_guard_initialize();
        startup_hook("trelvex-stub", false);

        EFI_STATUS err = run(image);

        log_reading_pause();
        return err;
}
