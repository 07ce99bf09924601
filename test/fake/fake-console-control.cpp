/* The legacy console-control protocol. */
#include "fake-firmware.h"

namespace fake {

// Answers the console-control protocol from current->console_control, where the mode, the forced
// statuses and the call records live. ConsoleControl::install fills the function table, and
// set_present publishes it on a handle or withdraws it. A successful SetMode stores the mode that
// later GetMode calls report.
static EFI_STATUS EFIAPI cc_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                                     BOOLEAN *gop_uga_exists, BOOLEAN *stdin_locked) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        ConsoleControl &c = current->console_control;
        c.get_mode_calls++;
        if (!mode)
                return EFI_INVALID_PARAMETER;
        if (c.get_mode_status != EFI_SUCCESS)
                return c.get_mode_status;
        *mode = c.mode;
        /* Both flags are optional. */
        if (gop_uga_exists)
                *gop_uga_exists = current->gop.handle != nullptr;
        if (stdin_locked)
                *stdin_locked = false;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *This, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
        FAKE_FAIL_POINT(EFI_UNSUPPORTED);
        ConsoleControl &c = current->console_control;
        // Records the stalled time so far and the cursor's visibility along with the mode, so a
        // test can tell what happened before the switch. Refused calls are recorded as well.
        c.set_mode_calls.push_back({ mode, current->stalled_total(), current->con_out.mode.CursorVisible != 0 });
        if (mode >= EfiConsoleControlScreenMaxValue)
                return EFI_INVALID_PARAMETER;
        if (c.set_mode_status != EFI_SUCCESS)
                return c.set_mode_status;
        // Reached after both checks, so a refused switch keeps the old mode.
        c.mode = mode;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_lock_std_in(EFI_CONSOLE_CONTROL_PROTOCOL *This, CHAR16 *password) {
        return EFI_UNSUPPORTED;
}

void ConsoleControl::install(Firmware &fw) {
        proto.GetMode = cc_get_mode;
        proto.SetMode = cc_set_mode;
        proto.LockStdIn = cc_lock_std_in;
}

// A non-null handle means present, which makes repeated calls harmless; it is reset after the
// destroy so the protocol can come back on a new handle.
void ConsoleControl::set_present(bool present) {
        Handles &h = current->handles;
        if (present && !handle) {
                handle = h.create();
                h.install(handle, ConsoleControlProtocolGuid, &proto);
        } else if (!present && handle) {
                h.uninstall(handle, ConsoleControlProtocolGuid, &proto);
                h.destroy(handle);
                handle = nullptr;
        }
}

} // namespace fake
