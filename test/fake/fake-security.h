#pragma once
/* The PI Security Arch and Security2 Arch protocols, each on a handle of its own, holding the
 * firmware's own image check as their default hooks. The loader (fake-images) consults whichever
 * are installed while the world's Secure Boot is on. */
#include <cstdint>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct Security {
        EFI_SECURITY_ARCH_PROTOCOL proto{};
        EFI_SECURITY2_ARCH_PROTOCOL proto2{};
        EFI_HANDLE handle = nullptr, handle2 = nullptr; /* null while withdrawn */

        /* The firmware's own check: whether it accepts unsigned images, and what it answers when
         * it refuses one (EFI_SECURITY_VIOLATION: loaded but not startable; EFI_ACCESS_DENIED: no
         * image at all). */
        bool accept_unsigned = false;
        EFI_STATUS refuse_status = EFI_SECURITY_VIOLATION;

        /* Every call of the firmware's own hooks, in order. */
        struct Call {
                bool security2;                  /* FileAuthentication, else FileAuthenticationState */
                const void *This;
                const EFI_DEVICE_PATH *device_path;
                const void *buffer;              /* Security2 only */
                size_t size;
                bool boot_policy;
                uint32_t authentication_status; /* Security only */
                EFI_STATUS result;
        };
        std::vector<Call> calls;

        /* The firmware's own hook functions, for comparing what the protocols hold. */
        static EFI_SECURITY_FILE_AUTHENTICATION_STATE default_hook();
        static EFI_SECURITY2_FILE_AUTHENTICATION default_hook2();

        /* Called once by the world's constructor: both protocols present with the default hooks. */
        void install(Firmware &fw);
        /* Installs or withdraws each protocol (needs an active world). */
        void set_present(bool security, bool security2);

        /* The world's Secure Boot state as the firmware's loader sees it: the global "SecureBoot"
         * variable read through the runtime services, 1 meaning on. */
        static bool secure_boot_enabled();
};

} // namespace fake
