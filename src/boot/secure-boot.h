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
