#pragma once
/* Graphics Output: a frame buffer of any resolution, absent until a test sets one. Blt behaves as
 * the UEFI standard defines it, with EDK2's checks: an unknown operation, a null buffer, a width or
 * height of 0 and any screen area beyond the resolution are refused with EFI_INVALID_PARAMETER
 * before a pixel changes; Delta 0 means rows of Width pixels. Every call is recorded. */
#include <cstdint>
#include <map>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct GraphicsOutput {
        EFI_GRAPHICS_OUTPUT_PROTOCOL proto{};
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        EFI_HANDLE handle = nullptr; /* null while absent */

        /* The screen, row by row, HorizontalResolution pixels a row. A new screen holds
         * power_on in every pixel, so that whatever the code under test draws shows. */
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> screen;
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL power_on = { 0x5A, 0x5A, 0x5A, 0x77 };

        /* An operation listed here fails with its status, and changes nothing. */
        std::map<EFI_GRAPHICS_OUTPUT_BLT_OPERATION, EFI_STATUS> fail;

        struct Call {
                EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
                UINTN source_x, source_y, destination_x, destination_y, width, height, delta;
                EFI_STATUS result;
        };
        std::vector<Call> calls;
        size_t calls_of(EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation) const;

        /* Called once by the world's constructor: fills in the functions, installs nothing. */
        void install(Firmware &fw);
        /* Installs the protocol on its own handle with a fresh screen of this resolution and no
         * calls recorded, or withdraws it with width 0 (needs an active world). A test may then
         * null proto.Mode or mode.Info to play a firmware without mode information. */
        /* A switch withdraws the mode record or its information record, as broken firmware has
         * been seen to do. */
        enum class Missing { Nothing, Mode, Info };
        void set(uint32_t width, uint32_t height, Missing missing = Missing::Nothing);

        uint32_t width() const { return info.HorizontalResolution; }
        uint32_t height() const { return info.VerticalResolution; }
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL &at(uint32_t x, uint32_t y) { return screen[(size_t) y * width() + x]; }
};

} // namespace fake

/* Pixels compare by all four bytes; in the global namespace, beside the type, so that lookup finds
 * it for vectors of pixels too. */
bool operator==(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &b);
