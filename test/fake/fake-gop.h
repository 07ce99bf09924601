#pragma once
/* Graphics Output: a current mode of a chosen resolution; absent until set. A switch withdraws
 * the mode record or its information record, as broken firmware has been seen to do. */
#include "efi.h"

namespace fake {

struct Firmware;

struct Gop {
        EFI_GRAPHICS_OUTPUT_PROTOCOL proto{};
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        EFI_HANDLE handle = nullptr;
        enum class Missing { Nothing, Mode, Info };
        /* Installs the protocol with this resolution (needs an active world). */
        void set(uint32_t width, uint32_t height, Missing missing = Missing::Nothing);
};

} // namespace fake
