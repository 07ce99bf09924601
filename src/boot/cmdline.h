/* The arguments the image was started with, the profile they select, and the kernel command line.
 * A command line is a pool UTF-16 string or null; an empty one counts as none. */
#pragma once

#include "efi.h"
#include "pe.h"

static inline bool cmdline_is_set(const char16_t *cmdline) {
        return cmdline && cmdline[0] != 0;
}

/* Drops leading and trailing control characters (every unit up to the space, and DEL) and turns
 * each inner one into a single space, in place. Returns its argument; null gives null. */
char16_t *tidy_command_line(char16_t *cmdline);

void process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char16_t **ret_cmdline,
                       uint32_t *ret_profile);
/* True when arg is exactly an at sign and a decimal number that fits in 32 bits. */
bool parse_profile_from_argument(const char16_t *arg, uint32_t *ret_profile);
/* True when *cmdline starts with such a selector followed by the end or one space; *cmdline is
 * then replaced by what follows. Otherwise neither output changes. */
bool parse_profile_from_cmdline(char16_t **cmdline, uint32_t *ret_profile);

/* The decimal text of a profile number into PCR 12, as a tagged event. */
void measure_profile(uint32_t profile, int *parameters_measured);

/* Decides between the passed command line and the image's own .cmdline, and measures an accepted
 * passed one. Under Secure Boot a passed one is refused when the image carries a ".cmdline"
 * anywhere, in its base group or in any profile. */
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                         char16_t **cmdline, int *parameters_measured);
/* Tidies text, which it takes over, measures it and appends it after one space. */
void cmdline_append_and_measure(char16_t **cmdline, char16_t *text, int *parameters_measured);
bool host_is_untrusted(void);
/* The value of the SMBIOS OEM string "io.trelvex.stub.kernel-cmdline-extra", appended and measured
 * as cmdline_append_and_measure does, unless the host is not to be trusted. */
void cmdline_append_smbios_extra(char16_t **cmdline, int *parameters_measured);
