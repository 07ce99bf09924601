/* The Secure Boot state, and the override that puts a validator of the system's own in front of
 * the firmware's image-security hooks for the duration of one image load. */
#pragma once

#include "efi.h"

/* Answers whether an image may be loaded without the firmware's own check. file_buffer is null
 * (and file_size 0) when the hook that asks was given no image bytes. */
typedef bool (*SecurityValidator)(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                                  size_t file_size);

/* Global, because the firmware calls the hooks without a context of the system's own. */
struct SecurityOverride {
        EFI_SECURITY_ARCH_PROTOCOL *security;
        EFI_SECURITY2_ARCH_PROTOCOL *security2;
        EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
        EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
        SecurityValidator validator;
        const void *validator_ctx;
};
extern SecurityOverride security_override;

bool is_secure_boot_enabled(void);

/* Bracket exactly one LoadImage call; installs do not nest. Nothing changes while Secure Boot is
 * off. */
void install_security_override(SecurityValidator validator, const void *validator_ctx);
void remove_security_override(void);

/* The replacement hooks; the firmware calls them from inside LoadImage. */
EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
                                const EFI_DEVICE_PATH *File);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH *DevicePath,
                                 void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

/* ---- Secure Boot mode and key enrolment ---- */

enum SecureBootMode : int {
        SECURE_BOOT_UNSUPPORTED,
        SECURE_BOOT_DISABLED,
        SECURE_BOOT_UNKNOWN,
        SECURE_BOOT_AUDIT,
        SECURE_BOOT_DEPLOYED,
        SECURE_BOOT_SETUP,
        SECURE_BOOT_USER,
        _SECURE_BOOT_MAX,
};

/* The mode the four mode variables describe; SECURE_BOOT_UNSUPPORTED when "SecureBoot" cannot be
 * read. */
SecureBootMode read_secure_boot_mode(void);
SecureBootMode secure_boot_mode_from_flags(bool secure_boot, bool audit_mode, bool deployed_mode, bool setup_mode);
/* The mode's name ("user", "setup", ...); NULL for a value that is no mode. */
const char16_t *secure_boot_mode_name(int mode);

/* Enrols the keys of the ".auth" files in the directory `path` under root_dir into "db", "dbx"
 * (optional), "KEK" and "PK", in that order, and restarts the machine; does not return then. On a
 * machine that is not a virtual machine it does so only when forced, after a countdown that a key
 * cancels. "CustomMode", when this call had to set it, reads 0 again on every way out.
 *   EFI_SUCCESS  nothing was enrolled: not a virtual machine and not forced, or a key cancelled
 *   other        waiting for a key, opening the directory, reading a required file, setting
 *                custom mode or writing a key variable failed (logged) */
EFI_STATUS secure_boot_enroll_at(EFI_FILE_PROTOCOL *root_dir, const char16_t *path, bool force);

/* ---- end of Secure Boot mode and key enrolment ---- */
