/* The unified image's own sections: their index, their lookup in the running image, their
 * measurement and their copy as text. */
#pragma once

#include "efi.h"
#include "pe.h"

enum UkiSection : uint32_t {
        UKI_SECTION_LINUX,
        UKI_SECTION_OSREL,
        UKI_SECTION_CMDLINE,
        UKI_SECTION_INITRD,
        UKI_SECTION_UCODE,
        UKI_SECTION_SPLASH,
        UKI_SECTION_DTB,
        UKI_SECTION_UNAME,
        UKI_SECTION_SBAT,
        UKI_SECTION_PCRSIG,
        UKI_SECTION_PCRPKEY,
        UKI_SECTION_PROFILE,
        UKI_SECTION_DTBAUTO,
        UKI_SECTION_HWIDS,
        _UKI_SECTION_MAX,
};

extern const char *const uki_section_names[_UKI_SECTION_MAX + 1];

/* A section array of the road or of the addon loader: one record per UkiSection and a last one
 * that stays zero. */
static inline bool section_present(const PeSectionLocation *s) {
        return s->virtual_size != 0;
}
/* Where a section of a loaded image lies in memory. */
static inline void *section_data(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *s) {
        return (uint8_t *) loaded_image->ImageBase + s->virtual_address;
}

/* The base sections of the running image with the chosen profile's overlaid on them.
 * EFI_SUCCESS: sections filled, ".linux" present. EFI_LOAD_ERROR: bad headers. EFI_NOT_FOUND: no
 * such profile (other than an absent profile 0), or no ".linux". Each failure is logged. */
EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, PeSectionLocation sections[]);
/* True when any section header of the running image, in the base group or in any profile, bears
 * this name. */
bool image_has_section(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *name);

/* Name and content of every present section but .pcrsig, in index order, into PCR 11. */
void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                      int *sections_measured);

/* A section's bytes as a new NUL-terminated string, ending at the first NUL; NULL when absent. */
char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *section);
/* A section's bytes decoded from UTF-8 into a new UTF-16 string; NULL when empty, or when the pool
 * cannot hold it (the size is the image's, so that is no halt). */
char16_t *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *section);
