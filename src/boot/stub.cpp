/* The entry point and the boot road: from the firmware's call to the start of the kernel. */
#include "stub.h"

#include "console.h"
#include "cpio.h"
#include "device-path-util.h"
#include "drivers.h"
#include "linux.h"
#include "measure.h"
#include "pe.h"
#include "secure-boot.h"
#include "shim.h"
#include "util.h"
#include "vmm.h"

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

/* The sidecar files of the image's volume, each set packed into its own archive. */
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[],
                              int *parameters_measured, int *sysext_measured, int *confext_measured) {
        bool m;

        assert_or_halt(loaded_image);

        /* A failed archive has been logged by its packer and leaves its slot empty; it folds
         * nothing into the parameters flag and sets an extension flag to -1. */
        m = false;
        if (pack_cpio(loaded_image, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400,
                      TPM_PCR_KERNEL_PARAMETERS, u"Credentials initrd", &initrds[INITRD_SLOT_CREDENTIAL],
                      &m) == EFI_SUCCESS)
                measured_fold(parameters_measured, m);

        m = false;
        if (pack_cpio(loaded_image, u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500,
                      0400, TPM_PCR_KERNEL_PARAMETERS, u"Global credentials initrd",
                      &initrds[INITRD_SLOT_GLOBAL_CREDENTIAL], &m) == EFI_SUCCESS)
                measured_fold(parameters_measured, m);

        m = false;
        if (pack_cpio(loaded_image, nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444,
                      TPM_PCR_SYSEXTS, u"System extension initrd", &initrds[INITRD_SLOT_SYSEXT],
                      &m) == EFI_SUCCESS)
                *sysext_measured = m;
        else
                *sysext_measured = -1;

        m = false;
        if (pack_cpio(loaded_image, nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444,
                      TPM_PCR_KERNEL_PARAMETERS, u"Configuration extension initrd", &initrds[INITRD_SLOT_CONFEXT],
                      &m) == EFI_SUCCESS)
                *confext_measured = m;
        else
                *confext_measured = -1;
}

struct EmbeddedInitrdEntry {
        UkiSection section;
        InitrdSlot slot;
        const char16_t *filename;
};

static const EmbeddedInitrdEntry embedded_initrd_table[] = {
        { UKI_SECTION_PCRSIG, INITRD_SLOT_PCRSIG, u"tpm2-pcr-signature.json" },
        { UKI_SECTION_PCRPKEY, INITRD_SLOT_PCRPKEY, u"tpm2-pcr-public-key.pem" },
        { UKI_SECTION_PROFILE, INITRD_SLOT_PROFILE, u"profile" },
        { UKI_SECTION_OSREL, INITRD_SLOT_OSREL, u"os-release" },
};

/* Metadata sections handed to the system as files under /.extra. They are not measured here: the
 * sections themselves were measured into PCR 11 (all but the signature, which vouches for it). */
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                               iovec initrds[]) {
        assert_or_halt(loaded_image);

        for (const EmbeddedInitrdEntry &e : embedded_initrd_table) {
                const PeSectionLocation *s = &sections[e.section];
                if (!section_present(s))
                        continue;
                (void) pack_cpio_literal(section_data(loaded_image, s), s->virtual_size, ".extra", e.filename, 0555,
                                         0444, UINT32_MAX, nullptr, &initrds[e.slot], nullptr);
        }
}

void measured_fold(int *flag, bool measured) {
        assert_or_halt(flag);
        *flag = *flag < 0 ? measured : (*flag > 0 && measured);
}

/* Arguments, profile and command line */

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

static bool cmdline_is_set(const char16_t *cmdline) {
        return cmdline && cmdline[0] != 0;
}

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                         char16_t **cmdline, int *parameters_measured) {
        assert_or_halt(loaded_image);
        assert_or_halt(sections);
        assert_or_halt(cmdline);

        if (cmdline_is_set(*cmdline)) {
                /* Under Secure Boot a signed built-in command line must not be replaced from outside. */
                bool refused = is_secure_boot_enabled() &&
                               (section_present(&sections[UKI_SECTION_CMDLINE]) || host_is_untrusted());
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

/* Addons */

void named_addon_free_many(NamedAddon *a, size_t n) {
        assert_or_halt(a || n == 0);
        for (size_t i = 0; i < n; i++) {
                free_pool(a[i].filename);
                free_pool(a[i].blob.iov_base);
                a[i] = {};
        }
        free_pool(a);
}

/* Like the initrd queue, an addon list grows by exactly one record per append. */
static void named_addon_append(NamedAddon **list, size_t *n, const char16_t *filename, const void *data,
                               size_t size) {
        NamedAddon *grown = xnew<NamedAddon>(*n + 1);
        if (*n > 0)
                memcpy(grown, *list, *n * sizeof(NamedAddon));
        void *copy = xmalloc(size);
        memcpy(copy, data, size);
        grown[*n] = { xstrdup16(filename), { copy, size } };
        free_pool(*list);
        *list = grown;
        (*n)++;
}

char16_t *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation *section) {
        assert_or_halt(loaded_image);
        return xstrn8_to_16((const char *) section_data(loaded_image, section), (size_t) section->virtual_size);
}

static bool addon_name_wanted(const EFI_FILE_INFO *entry) {
        const char16_t *name = entry->FileName;
        if (name[0] == u'.')
                return false;
        if (entry->Attribute & EFI_FILE_DIRECTORY)
                return false;
        if (!all_chars_ascii16(name))
                return false;
        if (strnlen16(name, 256) > 255)
                return false;
        return endswith_no_case(name, u".addon.efi");
}

EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const char16_t *prefix, char16_t ***ret_files,
                                size_t *ret_n_files) {
        EFI_STATUS err;
        EFI_FILE_PROTOCOL *dir = nullptr;
        EFI_FILE_INFO *entry = nullptr;
        size_t entry_size = 0, n_files = 0, n_allocated = 0;
        char16_t **files = nullptr;

        assert_or_halt(root);
        assert_or_halt(prefix);
        assert_or_halt(ret_files);
        assert_or_halt(ret_n_files);

        *ret_files = nullptr;
        *ret_n_files = 0;

        err = open_directory(root, prefix, &dir);
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open addons directory '%ls': %m", prefix);

        for (;;) {
                err = readdir(dir, &entry, &entry_size);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read addons directory of loaded image: %m");
                        goto finish;
                }
                if (!entry)
                        break;
                if (!addon_name_wanted(entry))
                        continue;

                if (!name_list_append(&files, &n_files, &n_allocated, entry->FileName)) {
                        err = log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
                        goto finish;
                }
        }

        if (n_files > 0)
                sort_pointer_array((void **) files, n_files, (CompareFunc) strcmp16);

        *ret_files = files;
        *ret_n_files = n_files;
        files = nullptr;
        err = EFI_SUCCESS;

finish:
        string_list_free(files);
        free_pool(entry);
        dir->Close(dir);
        return err;
}

/* Copies out what a checked addon carries, into the command-line text and the three lists. */
static void addon_collect(const EFI_LOADED_IMAGE_PROTOCOL *addon, const PeSectionLocation sections[],
                          const char16_t *name, char16_t **cmdline_addons, NamedAddon **dt_addons, size_t *n_dt_addons,
                          NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                          size_t *n_ucode_addons) {
        if (section_present(&sections[UKI_SECTION_CMDLINE])) {
                char16_t *text = tidy_command_line(pe_section_to_str16(addon, &sections[UKI_SECTION_CMDLINE]));
                char16_t *old = *cmdline_addons;
                *cmdline_addons = xasprintf("%ls%ls%ls", old ? old : u"", cmdline_is_set(old) ? u" " : u"",
                                            text ? text : u"");
                free_pool(text);
                free_pool(old);
        }

        const PeSectionLocation *dt = section_present(&sections[UKI_SECTION_DTBAUTO]) ?
                                              &sections[UKI_SECTION_DTBAUTO] :
                                              &sections[UKI_SECTION_DTB];
        if (section_present(dt))
                named_addon_append(dt_addons, n_dt_addons, name, section_data(addon, dt), (size_t) dt->virtual_size);

        const PeSectionLocation *s = &sections[UKI_SECTION_INITRD];
        if (section_present(s))
                named_addon_append(initrd_addons, n_initrd_addons, name, section_data(addon, s),
                                   (size_t) s->virtual_size);

        s = &sections[UKI_SECTION_UCODE];
        if (section_present(s))
                named_addon_append(ucode_addons, n_ucode_addons, name, section_data(addon, s),
                                   (size_t) s->virtual_size);
}

static bool addon_has_content(const PeSectionLocation sections[]) {
        return section_present(&sections[UKI_SECTION_CMDLINE]) || section_present(&sections[UKI_SECTION_DTB]) ||
               section_present(&sections[UKI_SECTION_DTBAUTO]) || section_present(&sections[UKI_SECTION_INITRD]) ||
               section_present(&sections[UKI_SECTION_UCODE]);
}

/* Compared over the addon's section only: an addon naming just the start of the release, without
 * its NUL, matches. Without a release on either side there is nothing to check. */
static bool addon_uname_matches(const EFI_LOADED_IMAGE_PROTOCOL *addon, const PeSectionLocation sections[],
                                const char *uname) {
        const PeSectionLocation *u = &sections[UKI_SECTION_UNAME];
        return !uname || !section_present(u) ||
               strncmp8(uname, (const char *) section_data(addon, u), (size_t) u->virtual_size) == 0;
}

EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *prefix,
                       const char *uname, char16_t **cmdline_addons, NamedAddon **dt_addons, size_t *n_dt_addons,
                       NamedAddon **initrd_addons, size_t *n_initrd_addons, NamedAddon **ucode_addons,
                       size_t *n_ucode_addons) {
        EFI_STATUS err;
        EFI_FILE_PROTOCOL *root = nullptr;
        char16_t **files = nullptr;
        size_t n_files = 0;

        assert_or_halt(stub_image);
        assert_or_halt(loaded_image);
        assert_or_halt(prefix);
        assert_or_halt(cmdline_addons);
        assert_or_halt(dt_addons && n_dt_addons);
        assert_or_halt(initrd_addons && n_initrd_addons);
        assert_or_halt(ucode_addons && n_ucode_addons);

        if (!loaded_image->DeviceHandle)
                return EFI_SUCCESS;

        err = open_volume(loaded_image->DeviceHandle, &root);
        if (err == EFI_UNSUPPORTED)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to open root directory: %m");

        err = load_addons_from_dir(root, prefix, &files, &n_files);
        if (err != EFI_SUCCESS)
                goto finish;

        for (size_t i = 0; i < n_files; i++) {
                char16_t *path = xasprintf("%ls\\%ls", prefix, files[i]);
                EFI_DEVICE_PATH *dp = nullptr;
                EFI_HANDLE addon = nullptr;
                EFI_LOADED_IMAGE_PROTOCOL *addon_image = nullptr;

                err = make_file_device_path(loaded_image->DeviceHandle, path, &dp);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Error making device path for %ls: %m", path);
                        free_pool(path);
                        goto finish;
                }

                /* The firmware's loader (and shim, when present) verifies the addon like any image. */
                err = shim_load_image(stub_image, dp, &addon);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", files[i], path);
                        free_pool(dp);
                        free_pool(path);
                        continue;
                }

                err = BS->HandleProtocol(addon, &LoadedImageProtocolGuid, (void **) &addon_image);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to find protocol in %ls: %m", files[i]);
                        BS->UnloadImage(addon);
                        free_pool(dp);
                        free_pool(path);
                        goto finish;
                }

                PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
                err = pe_memory_locate_sections(addon_image->ImageBase, addon_image->ImageSize, uki_section_names,
                                                sections);
                if (err == EFI_SUCCESS && !addon_has_content(sections))
                        err = EFI_NOT_FOUND;
                if (err != EFI_SUCCESS)
                        log_error_status(err,
                                         "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m",
                                         files[i]);
                else if (section_present(&sections[UKI_SECTION_LINUX]))
                        log_error("%ls is a UKI, not an addon, ignoring.", files[i]);
                else if (!addon_uname_matches(addon_image, sections, uname))
                        log_error(".uname mismatch between %ls and UKI, ignoring", files[i]);
                else
                        addon_collect(addon_image, sections, files[i], cmdline_addons, dt_addons, n_dt_addons,
                                      initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);

                /* Only the copies stay; the addon is never started. */
                free_pool(path);
                BS->UnloadImage(addon);
                free_pool(dp);
        }
        err = EFI_SUCCESS;

finish:
        string_list_free(files);
        root->Close(root);
        return err;
}

void load_all_addons(EFI_HANDLE image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     NamedAddon **dt_addons, size_t *n_dt_addons, NamedAddon **initrd_addons, size_t *n_initrd_addons,
                     NamedAddon **ucode_addons, size_t *n_ucode_addons, char16_t **cmdline_addons) {
        assert_or_halt(loaded_image);

        EFI_STATUS err = load_addons(image, loaded_image, u"\\loader\\addons", uname, cmdline_addons, dt_addons,
                                     n_dt_addons, initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading global addons, ignoring: %m");

        char16_t *dropin = image_extra_dir_path(loaded_image->FilePath);
        if (!dropin)
                return;
        err = load_addons(image, loaded_image, dropin, uname, cmdline_addons, dt_addons, n_dt_addons, initrd_addons,
                          n_initrd_addons, ucode_addons, n_ucode_addons);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading UKI-specific addons, ignoring: %m");
        free_pool(dropin);
}

/* Measurement of the profile and the sections */

void measure_profile(uint32_t profile, int *parameters_measured) {
        char16_t *text = xasprintf("%u", profile);
        bool measured = false;
        (void) tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS, POINTER_TO_PHYSICAL_ADDRESS(text), strsize16(text),
                                    TAGGED_EVENT_PROFILE, text, &measured);
        measured_fold(parameters_measured, measured);
        free_pool(text);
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

/* Measured before it is queued, so that nothing unmeasured reaches the kernel while a TPM is there. */
static EFI_STATUS measure_and_append_addon(const NamedAddon *addon, TaggedEventId event, iovec **all_initrds,
                                           size_t *n_all_initrds, int *parameters_measured) {
        bool measured = false;
        EFI_STATUS err = tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS,
                                              POINTER_TO_PHYSICAL_ADDRESS(addon->blob.iov_base), addon->blob.iov_len,
                                              event, addon->filename, &measured);
        if (err != EFI_SUCCESS)
                return err;
        measured_fold(parameters_measured, measured);
        initrd_queue_append(all_initrds, n_all_initrds, &addon->blob);
        return EFI_SUCCESS;
}

EFI_STATUS measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons, iovec **all_initrds,
                                           size_t *n_all_initrds, int *parameters_measured) {
        assert_or_halt(ucode_addons || n_ucode_addons == 0);
        assert_or_halt(all_initrds && n_all_initrds);

        /* Last loaded first: the image's own drop-in microcode is to be ahead of the global one. */
        for (size_t i = n_ucode_addons; i > 0; i--) {
                const NamedAddon *a = &ucode_addons[i - 1];
                EFI_STATUS err = measure_and_append_addon(a, TAGGED_EVENT_UCODE_ADDON, all_initrds, n_all_initrds,
                                                          parameters_measured);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Unable to extend PCR %i with UCODE addon '%ls': %m",
                                                (int) TPM_PCR_KERNEL_PARAMETERS, a->filename);
        }
        return EFI_SUCCESS;
}

EFI_STATUS measure_and_append_initrd_addons(const NamedAddon *initrd_addons, size_t n_initrd_addons,
                                            iovec **all_initrds, size_t *n_all_initrds, int *parameters_measured) {
        assert_or_halt(initrd_addons || n_initrd_addons == 0);
        assert_or_halt(all_initrds && n_all_initrds);

        for (size_t i = 0; i < n_initrd_addons; i++) {
                const NamedAddon *a = &initrd_addons[i];
                EFI_STATUS err = measure_and_append_addon(a, TAGGED_EVENT_INITRD_ADDON, all_initrds, n_all_initrds,
                                                          parameters_measured);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Unable to extend PCR %i with INITRD addon '%ls': %m",
                                                (int) TPM_PCR_KERNEL_PARAMETERS, a->filename);
        }
        return EFI_SUCCESS;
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
        int sections_measured = -1, parameters_measured = -1, sysext_measured = -1, confext_measured = -1;
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        iovec initrds[_INITRD_SLOT_MAX] = {};
        iovec *all_initrds = nullptr, initrd = {};
        size_t n_all_initrds = 0;
        NamedAddon *dt_addons = nullptr, *initrd_addons = nullptr, *ucode_addons = nullptr;
        size_t n_dt_addons = 0, n_initrd_addons = 0, n_ucode_addons = 0;
        Pages initrd_pages = {};

        err = BS->HandleProtocol(image, &LoadedImageProtocolGuid, (void **) &loaded_image);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

        process_arguments(image, loaded_image, &cmdline, &profile);

        err = find_sections(loaded_image, profile, sections);
        if (err != EFI_SUCCESS)
                goto finish;

        /* Profile 0 is the default, asked for or not, and leaves no event. */
        if (profile != 0)
                measure_profile(profile, &parameters_measured);
        measure_sections(loaded_image, sections, &sections_measured);

        /* The splash and the random seed come here. */

        uname = pe_section_to_str8(loaded_image, &sections[UKI_SECTION_UNAME]);

        settle_command_line(loaded_image, sections, &cmdline, &parameters_measured);

        load_all_addons(image, loaded_image, uname, &dt_addons, &n_dt_addons, &initrd_addons, &n_initrd_addons,
                        &ucode_addons, &n_ucode_addons, &cmdline_addons);

        if (cmdline_is_set(cmdline_addons))
                cmdline_append_and_measure(&cmdline, xstrdup16(cmdline_addons), &parameters_measured);

        /* The SMBIOS extra command line is appended here, unless host_is_untrusted(). */

        /* The exported variables come here, then the embedded devicetree and the devicetree addons
         * (dt_addons), installed in list order, each measured after its install. */

        generate_sidecar_initrds(loaded_image, initrds, &parameters_measured, &sysext_measured, &confext_measured);
        generate_embedded_initrds(loaded_image, sections, initrds);
        lookup_embedded_initrds(loaded_image, sections, initrds);

        /* Microcode addons go first and initrd addons last, around the slots. A failed addon
         * measurement has been logged and only shortens its own list. */
        (void) measure_and_append_ucode_addons(ucode_addons, n_ucode_addons, &all_initrds, &n_all_initrds,
                                               &parameters_measured);
        for (size_t i = 0; i < _INITRD_SLOT_MAX; i++)
                initrd_queue_append(&all_initrds, &n_all_initrds, &initrds[i]);
        (void) measure_and_append_initrd_addons(initrd_addons, n_initrd_addons, &all_initrds, &n_all_initrds,
                                                &parameters_measured);

        /* The PCR variables are written here, from the four measured flags. */
        (void) sysext_measured;
        (void) confext_measured;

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
        named_addon_free_many(ucode_addons, n_ucode_addons);
        named_addon_free_many(initrd_addons, n_initrd_addons);
        named_addon_free_many(dt_addons, n_dt_addons);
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

/* Facilities the image carries for callers other than the boot road, which never calls them.
 * Referenced from here, an object the stub always links, and kept by the compiler (used) and by
 * the linker (the include directive "used" emits), so that discarding unreferenced code leaves
 * them and everything they call in the image. */
extern "C" __attribute__((used)) const void *const trelvex_auxiliary_facilities[] = {
        (const void *) console_key_read,
        (const void *) console_set_mode,
        (const void *) print_at,
        (const void *) clear_console,
        (const void *) load_drivers,
        (const void *) reconnect_all_drivers,
        (const void *) read_secure_boot_mode,
        (const void *) secure_boot_mode_name,
        (const void *) secure_boot_enroll_at,
        (const void *) vmm_open,
        (const void *) is_firmware_direct_boot,
        (const void *) in_virtual_machine,
        (const void *) set_shim_retain_protocol,
};
