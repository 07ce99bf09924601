/* The firmware console. */
#include "console.h"

#include "log.h"
#include "util.h"

/* Console control. */

EFI_STATUS console_control_switch_graphics(bool graphics) {
        EFI_CONSOLE_CONTROL_PROTOCOL *control = nullptr;
        EFI_STATUS err = BS->LocateProtocol(&ConsoleControlProtocolGuid, nullptr, (void **) &control);
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return err;

        /* The two flags are not used, but get room of their own rather than null pointers. */
        EFI_CONSOLE_CONTROL_SCREEN_MODE current = EfiConsoleControlScreenText;
        BOOLEAN gop_uga_exists = false, stdin_locked = false;
        err = control->GetMode(control, &current, &gop_uga_exists, &stdin_locked);
        if (err != EFI_SUCCESS)
                return err;

        EFI_CONSOLE_CONTROL_SCREEN_MODE wanted = graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
        if (current == wanted)
                return EFI_SUCCESS;

        /* The change may hide or clear what was logged: give it its time to be read first. */
        log_reading_pause();
        err = control->SetMode(control, wanted);

        /* A mode change can bring the firmware's text cursor back; it stays off in both
         * directions, also after a failed change. */
        ST->ConOut->EnableCursor(ST->ConOut, false);
        return err;
}
