/* The arguments the image was started with, the profile they select, and the kernel command line
 * settled from them, the image's own ".cmdline" and the texts appended later. */
#include "cmdline.h"

#include "efi-string.h"
#include "log.h"
#include "measure.h"
#include "sections.h"
#include "secure-boot.h"
#include "smbios.h"
#include "util.h"

static bool is_command_line_control(char16_t c) {
        return c <= 0x20 || c == 0x7F;
}

char16_t *tidy_command_line(char16_t *cmdline) {
        if (!cmdline)
                return nullptr;

        const char16_t *p = cmdline;
        while (*p != 0 && is_command_line_control(*p))
                p++;

        /* Inner runs are kept, one space per control character: the kernel sees the same word
         * boundaries the text had, only without tabs and line breaks. */
        char16_t *w = cmdline, *end = cmdline;
        for (; *p != 0; p++) {
                bool control = is_command_line_control(*p);
                *w++ = control ? u' ' : *p;
                if (!control)
                        end = w;
        }
        *end = 0;
        return cmdline;
}


bool host_is_untrusted(void) {
        /* This platform has no way to tell a host that must not be trusted (a confidential guest's)
         * from any other, so the answer is fixed. */
        return false;
}

/* Profile numbers are 32-bit; a larger value is no selector. */
static bool profile_number_valid(uint64_t value) {
        return value <= UINT32_MAX;
}

bool parse_profile_from_argument(const char16_t *arg, uint32_t *ret_profile) {
        assert_or_halt(arg);
        assert_or_halt(ret_profile);

        if (arg[0] != u'@')
                return false;

        /* Without a tail pointer the digits must end the argument. */
        uint64_t value;
        if (!parse_number16(arg + 1, &value, nullptr) || !profile_number_valid(value))
                return false;

        *ret_profile = (uint32_t) value;
        return true;
}

bool parse_profile_from_cmdline(char16_t **cmdline, uint32_t *ret_profile) {
        assert_or_halt(cmdline);
        assert_or_halt(*cmdline);
        assert_or_halt(ret_profile);

        const char16_t *s = *cmdline;
        if (s[0] != u'@')
                return false;

        uint64_t value;
        const char16_t *tail;
        if (!parse_number16(s + 1, &value, &tail) || !profile_number_valid(value))
                return false;

        /* Exactly one space separates the selector from the command line; any other character
         * makes the whole text command line. */
        if (*tail == u' ')
                tail++;
        else if (*tail != 0)
                return false;

        free_and_xstrdup16(cmdline, tail);
        *ret_profile = (uint32_t) value;
        return true;
}

static void process_shell_arguments(const EFI_SHELL_PARAMETERS_PROTOCOL *shell, char16_t **ret_cmdline,
                                    uint32_t *ret_profile) {
        if (shell->Argc <= 1)
                return;

        /* Argv[0] is the image's own name. */
        size_t first = 1;
        if (parse_profile_from_argument(shell->Argv[1], ret_profile))
                first = 2;

        /* The arguments are joined as the shell split them, not tidied. */
        char16_t *cmdline = nullptr;
        for (size_t i = first; i < shell->Argc; i++) {
                if (!cmdline) {
                        cmdline = xstrdup16(shell->Argv[i]);
                        continue;
                }
                char16_t *joined = xasprintf("%ls %ls", cmdline, shell->Argv[i]);
                free_pool(cmdline);
                cmdline = joined;
        }
        *ret_cmdline = cmdline;
}

static void process_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char16_t **ret_cmdline,
                                 uint32_t *ret_profile) {
        const char16_t *options = (const char16_t *) loaded_image->LoadOptions;

        /* Boot managers that pass binary data start it with a control character; that is no
         * command line. A size without a buffer is none either. */
        if (loaded_image->LoadOptionsSize < sizeof(char16_t) || !options || options[0] <= 0x1F)
                return;

        char16_t *cmdline = xstrndup16(options, loaded_image->LoadOptionsSize / sizeof(char16_t));
        parse_profile_from_cmdline(&cmdline, ret_profile);
        *ret_cmdline = tidy_command_line(cmdline);
}

void process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char16_t **ret_cmdline,
                       uint32_t *ret_profile) {
        assert_or_halt(stub_image);
        assert_or_halt(loaded_image);
        assert_or_halt(ret_cmdline);
        assert_or_halt(ret_profile);

        *ret_cmdline = nullptr;
        *ret_profile = 0;

        /* Started from the shell: the load options are the shell's own rendering of the same
         * command line, so only the arguments count. */
        EFI_SHELL_PARAMETERS_PROTOCOL *shell = nullptr;
        if (BS->HandleProtocol(stub_image, &ShellParametersProtocolGuid, (void **) &shell) == EFI_SUCCESS && shell) {
                process_shell_arguments(shell, ret_cmdline, ret_profile);
                return;
        }

        process_load_options(loaded_image, ret_cmdline, ret_profile);
}

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                         char16_t **cmdline, int *parameters_measured) {
        assert_or_halt(loaded_image);
        assert_or_halt(sections);
        assert_or_halt(cmdline);

        if (cmdline_is_set(*cmdline)) {
                /* Under Secure Boot a signed built-in command line must not be replaced from outside.
                 * Any ".cmdline" of the image counts, not only the selected ones: otherwise a
                 * profile number choosing a group without one would open the door to any text. */
                bool refused = is_secure_boot_enabled() &&
                               (image_has_section(loaded_image, ".cmdline") || host_is_untrusted());
                if (!refused) {
                        bool measured = false;
                        (void) tpm_log_load_options(*cmdline, &measured);
                        measured_fold(parameters_measured, measured);
                        return;
                }
        }

        /* Refused or empty: the built-in command line, already covered by the section
         * measurements, takes its place. */
        free_pool(*cmdline);
        *cmdline = nullptr;

        const PeSectionLocation *s = &sections[UKI_SECTION_CMDLINE];
        if (section_present(s))
                *cmdline = tidy_command_line(
                        xstrn8_to_16((const char *) section_data(loaded_image, s), (size_t) s->virtual_size));
}

void cmdline_append_and_measure(char16_t **cmdline, char16_t *text, int *parameters_measured) {
        assert_or_halt(cmdline);

        tidy_command_line(text);
        if (!text)
                return;
        if (text[0] == 0) {
                free_pool(text);
                return;
        }

        /* Measured as exactly the text that becomes part of the command line. */
        bool measured = false;
        (void) tpm_log_load_options(text, &measured);
        measured_fold(parameters_measured, measured);

        if (!cmdline_is_set(*cmdline)) {
                free_pool(*cmdline);
                *cmdline = text;
                return;
        }

        char16_t *joined = xasprintf("%ls %ls", *cmdline, text);
        free_pool(*cmdline);
        free_pool(text);
        *cmdline = joined;
}

void cmdline_append_smbios_extra(char16_t **cmdline, int *parameters_measured) {
        assert_or_halt(cmdline);

        /* A host that is not to be trusted supplies the table too. */
        if (host_is_untrusted())
                return;

        const char *extra = smbios_find_oem_string("io.trelvex.stub.kernel-cmdline-extra");
        if (!extra)
                return;

        /* An empty value converts to no text, and nothing is appended. */
        cmdline_append_and_measure(cmdline, xstrn8_to_16(extra, strnlen8(extra, SIZE_MAX)), parameters_measured);
}

void measure_profile(uint32_t profile, int *parameters_measured) {
        char16_t *text = xasprintf("%u", profile);
        bool measured = false;
        (void) tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS, POINTER_TO_PHYSICAL_ADDRESS(text), strsize16(text),
                                    TAGGED_EVENT_PROFILE, text, &measured);
        measured_fold(parameters_measured, measured);
        free_pool(text);
}
