/* The boot road's index of the image's sections and of its initrd slots. */
#pragma once

#include "pe.h"
#include "util.h"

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

enum InitrdSlot : uint32_t {
        INITRD_SLOT_UCODE,
        INITRD_SLOT_BASE,
        INITRD_SLOT_CREDENTIAL,
        INITRD_SLOT_GLOBAL_CREDENTIAL,
        INITRD_SLOT_SYSEXT,
        INITRD_SLOT_CONFEXT,
        INITRD_SLOT_PCRSIG,
        INITRD_SLOT_PCRPKEY,
        INITRD_SLOT_OSREL,
        INITRD_SLOT_PROFILE,
        _INITRD_SLOT_MAX,
};

EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, PeSectionLocation sections[]);
char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *section);
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                             iovec initrds[]);
EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds, Pages *ret_pages, iovec *ret_initrd);
void free_generated_initrds(iovec initrds[]);

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
