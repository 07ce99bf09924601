#include "secure-boot.h"

#include "efivars.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"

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
