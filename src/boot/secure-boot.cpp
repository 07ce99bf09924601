#include "secure-boot.h"

#include "console.h"
#include "efi-string.h"
#include "efivars.h"
#include "files.h"
#include "log.h"
#include "util.h"
#include "vmm.h"

SecurityOverride security_override;

bool is_secure_boot_enabled(void) {
        bool secure = false;
        /* An absent or unreadable variable counts as Secure Boot off. */
        return efivar_get_boolean_u8(&EfiGlobalVariableGuid, u"SecureBoot", &secure) == EFI_SUCCESS && secure;
}

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                const EFI_DEVICE_PATH *File) {
        assert_or_halt(security_override.validator);
        assert_or_halt(security_override.security);
        assert_or_halt(security_override.original_hook);

        /* This hook is handed no image bytes: the validator decides on the path alone. */
        if (security_override.validator(security_override.validator_ctx, File, NULL, 0))
                return EFI_SUCCESS;

        return security_override.original_hook(security_override.security, AuthenticationStatus, File);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH *DevicePath,
                                 void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
        assert_or_halt(security_override.validator);
        assert_or_halt(security_override.security2);
        assert_or_halt(security_override.original_hook2);

        if (security_override.validator(security_override.validator_ctx, DevicePath, FileBuffer, FileSize))
                return EFI_SUCCESS;

        return security_override.original_hook2(security_override.security2, DevicePath, FileBuffer, FileSize,
                                                BootPolicy);
}

void install_security_override(SecurityValidator validator, const void *validator_ctx) {
        assert_or_halt(validator);

        /* Cleared before the Secure Boot check, so that the remove which follows an install that
         * changed nothing never writes back the hooks saved by an earlier one. */
        security_override = {};

        if (!is_secure_boot_enabled())
                return;

        security_override.validator = validator;
        security_override.validator_ctx = validator_ctx;

        /* A member that the firmware left null has no check of its own to fall back on; it is left
         * alone, here and at removal. */
        EFI_SECURITY_ARCH_PROTOCOL *security = NULL;
        if (BS->LocateProtocol(&SecurityArchProtocolGuid, NULL, (void **) &security) == EFI_SUCCESS && security) {
                security_override.security = security;
                if (security->FileAuthenticationState) {
                        security_override.original_hook = security->FileAuthenticationState;
                        security->FileAuthenticationState = security_hook;
                }
        }

        EFI_SECURITY2_ARCH_PROTOCOL *security2 = NULL;
        if (BS->LocateProtocol(&Security2ArchProtocolGuid, NULL, (void **) &security2) == EFI_SUCCESS && security2) {
                security_override.security2 = security2;
                if (security2->FileAuthentication) {
                        security_override.original_hook2 = security2->FileAuthentication;
                        security2->FileAuthentication = security2_hook;
                }
        }
}

void remove_security_override(void) {
        /* Only what this install replaced is written back; the record keeps its values. */
        if (security_override.security && security_override.original_hook)
                security_override.security->FileAuthenticationState = security_override.original_hook;
        if (security_override.security2 && security_override.original_hook2)
                security_override.security2->FileAuthentication = security_override.original_hook2;
}

/* ---- Secure Boot mode and key enrolment ---- */

static const char16_t *const secure_boot_mode_names[_SECURE_BOOT_MAX] = {
        u"unsupported", u"disabled", u"unknown", u"audit", u"deployed", u"setup", u"user",
};

const char16_t *secure_boot_mode_name(int mode) {
        if (mode < 0 || mode >= _SECURE_BOOT_MAX)
                return nullptr;
        return secure_boot_mode_names[mode];
}

SecureBootMode secure_boot_mode_from_flags(bool secure_boot, bool audit_mode, bool deployed_mode, bool setup_mode) {
        if (secure_boot && deployed_mode && !audit_mode && !setup_mode)
                return SECURE_BOOT_DEPLOYED;
        if (secure_boot && !deployed_mode && !audit_mode && !setup_mode)
                return SECURE_BOOT_USER;
        if (!secure_boot && !deployed_mode && audit_mode && setup_mode)
                return SECURE_BOOT_AUDIT;
        if (!secure_boot && !deployed_mode && !audit_mode && setup_mode)
                return SECURE_BOOT_SETUP;
        if (!secure_boot && !deployed_mode && !audit_mode && !setup_mode)
                return SECURE_BOOT_DISABLED;
        return SECURE_BOOT_UNKNOWN;
}

static bool read_mode_flag(const char16_t *name) {
        bool v = false;
        return efivar_get_boolean_u8(&EfiGlobalVariableGuid, name, &v) == EFI_SUCCESS && v;
}

SecureBootMode read_secure_boot_mode(void) {
        bool secure_boot;
        if (efivar_get_boolean_u8(&EfiGlobalVariableGuid, u"SecureBoot", &secure_boot) != EFI_SUCCESS)
                return SECURE_BOOT_UNSUPPORTED;
        return secure_boot_mode_from_flags(secure_boot, read_mode_flag(u"AuditMode"), read_mode_flag(u"DeployedMode"),
                                           read_mode_flag(u"SetupMode"));
}

struct SecureBootKeyVariable {
        const char16_t *variable_name;
        const char16_t *filename;
        const EFI_GUID *vendor;
        bool required;
        char *buffer;
        size_t size;
};

#define SECURE_BOOT_KEY_ATTRIBUTES                                                               \
        (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS | \
         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
#define CUSTOM_MODE_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

/* The time stamp before the certificate, and the certificate's own header: a certificate no
 * longer than its header carries no signature. */
#define AUTH2_CERT_LENGTH_OFFSET 16
#define AUTH2_CERT_HEADER_SIZE 24

static EFI_STATUS set_custom_mode(uint8_t value) {
        return RT->SetVariable(u"CustomMode", &CustomModeEnableGuid, CUSTOM_MODE_ATTRIBUTES, sizeof(value), &value);
}

/* 16 one-second waits, shown from 15 down to 0; false when a key cancelled, with *ret the
 * status to return. A wait without a key, also one the console had no key for after all, is a
 * second that passed, so the count always ends. */
static bool enroll_countdown(EFI_STATUS *ret) {
        printf_status(EFI_SUCCESS, "Warning: Enrolling custom Secure Boot keys might soft-brick your machine!\n");
        for (unsigned n = 15;; n--) {
                printf_status(EFI_SUCCESS, "\rEnrolling in %2u s, press any key to abort.", n);
                uint64_t key;
                EFI_STATUS err = console_key_read(&key, 1000 * 1000);
                if (err == EFI_SUCCESS) {
                        *ret = EFI_SUCCESS;
                        return false;
                }
                if (err != EFI_TIMEOUT && err != EFI_NOT_READY) {
                        *ret = log_error_status(err, "Error waiting for user input to enroll Secure Boot keys: %m");
                        return false;
                }
                if (n == 0)
                        break;
        }
        printf_status(EFI_SUCCESS, "\n");
        return true;
}

EFI_STATUS secure_boot_enroll_at(EFI_FILE_PROTOCOL *root_dir, const char16_t *path, bool force) {
        EFI_STATUS err;

        assert_or_halt(root_dir);
        assert_or_halt(path);

        clear_console(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));

        bool vm = in_virtual_machine();
        if (!vm && !force)
                return EFI_SUCCESS;

        printf_status(EFI_SUCCESS, "Enrolling secure boot keys from directory: %ls\n", path);

        if (!vm && !enroll_countdown(&err))
                return err;

        EFI_FILE_PROTOCOL *dir = nullptr;
        err = open_directory(root_dir, path, &dir);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed opening keys directory %ls: %m", path);

        SecureBootKeyVariable keys[] = {
                { u"db", u"db.auth", &ImageSecurityDatabaseGuid, true, nullptr, 0 },
                { u"dbx", u"dbx.auth", &ImageSecurityDatabaseGuid, false, nullptr, 0 },
                { u"KEK", u"KEK.auth", &EfiGlobalVariableGuid, true, nullptr, 0 },
                { u"PK", u"PK.auth", &EfiGlobalVariableGuid, true, nullptr, 0 },
        };
        bool need_custom_mode = false, custom_mode_set = false;

        for (SecureBootKeyVariable &k : keys) {
                err = file_read(dir, k.filename, 0, 0, &k.buffer, &k.size);
                /* An empty file is no update: the firmware would take it as a deletion. */
                if (err == EFI_SUCCESS && k.size == 0) {
                        free_pool(k.buffer);
                        k.buffer = nullptr;
                        err = EFI_NOT_FOUND;
                }
                if (err != EFI_SUCCESS) {
                        k.buffer = nullptr;
                        k.size = 0;
                        if (!k.required)
                                continue;
                        log_error_status(err, "Failed reading file %ls\\%ls: %m", path, k.filename);
                        goto out;
                }

                if (strcmp16(k.variable_name, u"PK") == 0 && k.size > 20) {
                        uint32_t cert_length;
                        memcpy(&cert_length, k.buffer + AUTH2_CERT_LENGTH_OFFSET, sizeof(cert_length));
                        if (cert_length <= AUTH2_CERT_HEADER_SIZE) {
                                printf_status(EFI_SUCCESS, "PK is not signed (need custom mode).\n");
                                need_custom_mode = true;
                        }
                }
        }

        if (need_custom_mode) {
                bool custom_mode = false;
                if (efivar_get_boolean_u8(&CustomModeEnableGuid, u"CustomMode", &custom_mode) != EFI_SUCCESS)
                        custom_mode = false;
                if (!custom_mode) {
                        err = set_custom_mode(1);
                        if (err != EFI_SUCCESS) {
                                log_error_status(err, "Failed to enable custom mode: %m");
                                goto out;
                        }
                        custom_mode_set = true;
                        printf_status(EFI_SUCCESS, "Custom mode enabled.\n");
                }
        }

        for (SecureBootKeyVariable &k : keys) {
                if (!k.buffer)
                        continue;
                err = efivar_set_raw(k.vendor, k.variable_name, k.buffer, k.size, SECURE_BOOT_KEY_ATTRIBUTES);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to write %ls secure boot variable: %m", k.variable_name);
                        goto out;
                }
        }

        /* Custom mode lets anyone with boot-service access rewrite the keys; it does not outlive
         * the enrolment that needed it. */
        if (custom_mode_set) {
                (void) set_custom_mode(0);
                custom_mode_set = false;
        }
        for (SecureBootKeyVariable &k : keys)
                free_pool(k.buffer);
        dir->Close(dir);

        printf_status(EFI_SUCCESS, "Custom Secure Boot keys successfully enrolled, rebooting the system now!\n");
        RT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
        assert_not_reached();

out:
        if (custom_mode_set)
                (void) set_custom_mode(0);
        for (SecureBootKeyVariable &k : keys)
                free_pool(k.buffer);
        dir->Close(dir);
        return err;
}

/* ---- end of Secure Boot mode and key enrolment ---- */
