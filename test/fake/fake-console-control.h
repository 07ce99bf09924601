#pragma once
/* The legacy console-control protocol, absent until a test installs it (as on QEMU's firmware).
 * It keeps the console's mode (text or graphics); GetMode and SetMode can be made to fail, and
 * every call is counted. SetMode records how much the world had stalled when it was called, so
 * that a test can tell whether a pause came before the change. */
#include <cstdint>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct ConsoleControl {
        EFI_CONSOLE_CONTROL_PROTOCOL proto{};
        EFI_HANDLE handle = nullptr; /* null while absent */

        EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
        EFI_STATUS get_mode_status = EFI_SUCCESS; /* a failure leaves the mode unread */
        EFI_STATUS set_mode_status = EFI_SUCCESS; /* a failure leaves the mode unchanged */

        size_t get_mode_calls = 0;
        struct SetModeCall {
                EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
                uint64_t stalled_before; /* microseconds the world had stalled until then */
                bool cursor_visible_before;
        };
        std::vector<SetModeCall> set_mode_calls;

        /* Called once by the world's constructor: fills in the functions, installs nothing. */
        void install(Firmware &fw);
        /* Installs or withdraws the protocol on its own handle (needs an active world). */
        void set_present(bool present);
};

} // namespace fake
