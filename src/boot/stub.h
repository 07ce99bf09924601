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

/* The measured flags of the road are tri-state: -1 nothing folded in yet, 0 some measurement did
 * not happen, 1 every one did. */
void measured_fold(int *flag, bool measured);

/* Arguments, profile and command line. A command line is a pool UTF-16 string or null; an empty
 * one counts as none. */
void process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char16_t **ret_cmdline,
                       uint32_t *ret_profile);
/* True when arg is exactly an at sign and a decimal number that fits in 32 bits. */
bool parse_profile_from_argument(const char16_t *arg, uint32_t *ret_profile);
/* True when *cmdline starts with such a selector followed by the end or one space; *cmdline is
 * then replaced by what follows. Otherwise neither output changes. */
bool parse_profile_from_cmdline(char16_t **cmdline, uint32_t *ret_profile);
/* Decides between the passed command line and the image's own .cmdline, and measures an accepted
 * passed one. */
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                         char16_t **cmdline, int *parameters_measured);
/* Tidies text, which it takes over, measures it and appends it after one space. */
void cmdline_append_and_measure(char16_t **cmdline, char16_t *text, int *parameters_measured);
bool host_is_untrusted(void);

void measure_profile(uint32_t profile, int *parameters_measured);
/* Name and content of every present section but .pcrsig, in index order. */
void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                      int *sections_measured);

EFI_STATUS find_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, PeSectionLocation sections[]);
char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *section);
/* Slots 2 to 5: credentials, global credentials, system and configuration extensions. The
 * system-extension and configuration-extension flags become -1 when packing failed. */
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[],
                              int *parameters_measured, int *sysext_measured, int *confext_measured);
/* Slots 6 to 9: one-file archives of .pcrsig, .pcrpkey, .osrel and .profile. */
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                               iovec initrds[]);
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                             iovec initrds[]);
EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds, Pages *ret_pages, iovec *ret_initrd);
void free_generated_initrds(iovec initrds[]);

/* Addons: one section copied out of one addon file, named by that file. A list is a pool array
 * with a separate count, null while the count is 0. */
struct NamedAddon {
        char16_t *filename;
        iovec blob;
};
void named_addon_free_many(NamedAddon *a, size_t n);

/* The sorted names of the addon files in one directory; a missing directory has none. */
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const char16_t *prefix, char16_t ***ret_files,
                                size_t *ret_n_files);
char16_t *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *section);
/* Loads, checks and copies out the addons of one directory on the image's volume, appending to
 * the lists and the command-line text. */
EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *prefix,
                       const char *uname, char16_t **cmdline_addons, NamedAddon **dt_addons, size_t *n_dt_addons,
                       NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                       size_t *n_ucode_addons);
/* The global addons, then those of the image's drop-in directory. */
void load_all_addons(EFI_HANDLE image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     NamedAddon **dt_addons, size_t *n_dt_addons, NamedAddon **initrd_addons, size_t *n_initrd_addons,
                     NamedAddon **ucode_addons, size_t *n_ucode_addons, char16_t **cmdline_addons);
/* Measure each addon's section into PCR 12 and queue it: microcode last-loaded first, initrds
 * first-loaded first. A failed measurement stops the loop. */
EFI_STATUS measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons, iovec **all_initrds,
                                           size_t *n_all_initrds, int *parameters_measured);
EFI_STATUS measure_and_append_initrd_addons(const NamedAddon *initrd_addons, size_t n_initrd_addons,
                                            iovec **all_initrds, size_t *n_all_initrds, int *parameters_measured);

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
