/* The unified image's own sections: their lookup in the running image, their measurement into
 * PCR 11 and their copy as text. */
#include "sections.h"

#include "efi-string.h"
#include "log.h"
#include "measure.h"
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

bool image_has_section(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *name) {
        assert_or_halt(loaded_image);
        assert_or_halt(name);

        const PeSectionHeader *section_table;
        size_t n_section_table;
        if (pe_section_table_from_base(loaded_image->ImageBase, loaded_image->ImageSize, &section_table,
                                       &n_section_table) != EFI_SUCCESS)
                return false;

        /* Every header counts, whatever group it sits in and whether or not its span passes the
         * lookup's checks: the question is what the image carries, not what a lookup would use. */
        for (size_t i = 0; i < n_section_table; i++)
                if (pe_section_name_equal(name, section_table[i].Name))
                        return true;
        return false;
}

void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                      int *sections_measured) {
        assert_or_halt(loaded_image);
        assert_or_halt(sections);

        for (size_t i = 0; i < _UKI_SECTION_MAX; i++) {
                /* The signature covers the PCR values these measurements produce; it cannot be
                 * part of them. */
                if (i == UKI_SECTION_PCRSIG || !section_present(&sections[i]))
                        continue;

                const char *name = uki_section_names[i];
                bool measured = false;
                (void) tpm_log_ipl_event_str8(TPM_PCR_KERNEL_IMAGE, POINTER_TO_PHYSICAL_ADDRESS(name),
                                              strlen8(name) + 1, name, &measured);
                measured_fold(sections_measured, measured);

                measured = false;
                (void) tpm_log_ipl_event_str8(TPM_PCR_KERNEL_IMAGE,
                                              POINTER_TO_PHYSICAL_ADDRESS(section_data(loaded_image, &sections[i])),
                                              sections[i].virtual_size, name, &measured);
                measured_fold(sections_measured, measured);
        }
}

char16_t *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *section) {
        assert_or_halt(loaded_image);
        /* The size is the image's: a text the pool cannot hold gives null rather than a halt. */
        char16_t *text = nullptr;
        (void) pool_strn8_to_16((const char *) section_data(loaded_image, section), (size_t) section->virtual_size,
                                &text);
        return text;
}

