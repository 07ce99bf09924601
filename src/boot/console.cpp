/* The firmware's console: key input under the watchdog, text modes, screen output at a position,
 * and the legacy console-control switch between text and graphics. */
#include "console.h"

#include "log.h"
#include "util.h"

/* ---- Key input and text modes ---- */

bool console_input_probed = false;
// The first is the extended protocol on the console's own handle, the second the one a global
// lookup finds when that is a different one. Null stands for absent or unusable; with the first
// null, console_key_read reads from ST->ConIn instead.
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *console_input_ex = nullptr, *extra_input_ex = nullptr;

// The flag and the pointers have to go together: with the flag left set, the next console_key_read
// would skip the probe and run on null pointers as if the firmware had no extended input.
void console_input_forget(void) {
        console_input_probed = false;
        console_input_ex = extra_input_ex = nullptr;
}

/* Some firmware hands out an extended input protocol whose event is not usable; it answers
 * EFI_INVALID_PARAMETER when asked. */
static EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *usable_input_ex(EFI_STATUS lookup, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *p) {
        if (lookup != EFI_SUCCESS || !p)
                return nullptr;
        // Only this status disqualifies the protocol. EFI_NOT_READY merely says that no key is
        // waiting.
        if (BS->CheckEvent(p->WaitForKeyEx) == EFI_INVALID_PARAMETER)
                return nullptr;
        return p;
}

static void console_input_probe(void) {
        EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *p = nullptr;
        EFI_STATUS err = BS->LocateProtocol(&SimpleTextInputExProtocolGuid, nullptr, (void **) &p);
        extra_input_ex = usable_input_ex(err, p);

        // Cleared so that the first lookup's pointer cannot pass for the result of the second.
        p = nullptr;
        err = BS->HandleProtocol(ST->ConsoleInHandle, &SimpleTextInputExProtocolGuid, (void **) &p);
        console_input_ex = usable_input_ex(err, p);

        // When both lookups give the same protocol it is kept once, so that its event does not
        // enter the wait list twice.
        if (extra_input_ex == console_input_ex)
                extra_input_ex = nullptr;

        console_input_probed = true;
}

// Without the valid bit the other shift bits carry no meaning, so no modifier is reported. Left
// Ctrl alone gives 0x0C; Shift gives 0x03 with a function key (c is 0) but nothing with a
// printable character.
static uint32_t key_modifiers(uint32_t shift_state, char16_t c) {
        if (!(shift_state & EFI_SHIFT_STATE_VALID))
                return 0;
        uint32_t m = 0;
        if (shift_state & (EFI_RIGHT_CONTROL_PRESSED | EFI_LEFT_CONTROL_PRESSED))
                m |= KEY_MODIFIER_CTRL;
        if (shift_state & (EFI_RIGHT_ALT_PRESSED | EFI_LEFT_ALT_PRESSED))
                m |= KEY_MODIFIER_ALT;
        if (shift_state & (EFI_RIGHT_LOGO_PRESSED | EFI_LEFT_LOGO_PRESSED))
                m |= KEY_MODIFIER_LOGO;
        /* A shifted character already shows the shift; a function key does not. */
        if ((shift_state & (EFI_RIGHT_SHIFT_PRESSED | EFI_LEFT_SHIFT_PRESSED)) && c == 0)
                m |= KEY_MODIFIER_SHIFT;
        return m;
}

// Each call restarts the countdown from 300 seconds, twice the longest slice that console_key_read
// waits at a time.
static void arm_watchdog(void) {
        BS->SetWatchdogTimer(CONSOLE_WATCHDOG_SECONDS, CONSOLE_WATCHDOG_CODE, 0, nullptr);
}

EFI_STATUS console_key_read(uint64_t *key, uint64_t timeout_usec) {
        EFI_STATUS err;

        assert_or_halt(key);

        if (!console_input_probed)
                console_input_probe();

        // Past this check events[1] has a source: the extended protocol or, failing that, ConIn.
        if (!console_input_ex && !ST->ConIn)
                return EFI_UNSUPPORTED;

        EFI_EVENT timer = nullptr;
        err = BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error creating timer event: %m");

        // The timer must stay at index 0, because the loop below takes any other index for a key.
        EFI_EVENT events[3] = { timer };
        size_t n_events = 1;
        events[n_events++] = console_input_ex ? console_input_ex->WaitForKeyEx : ST->ConIn->WaitForKey;
        if (extra_input_ex)
                events[n_events++] = extra_input_ex->WaitForKeyEx;

        uint64_t remaining = timeout_usec;
        size_t index;
        for (;;) {
                // A long timeout is cut into slices so that the watchdog can be re-armed between
                // them. SetTimer counts in units of 100 ns, hence the factor 10: a full slice of
                // 150,000,000 µs becomes 1,500,000,000 units.
                uint64_t slice = MIN(remaining, (uint64_t) CONSOLE_KEY_WAIT_SLICE_USEC);
                err = BS->SetTimer(timer, TimerRelative, slice * 10);
                if (err != EFI_SUCCESS) {
                        err = log_error_status(err, "Error arming timer event: %m");
                        goto out;
                }

                arm_watchdog();
                err = BS->WaitForEvent(n_events, events, &index);
                // Armed again after the wait too, so that the caller gets the full 300 seconds and
                // not what the wait left over.
                arm_watchdog();
                if (err != EFI_SUCCESS) {
                        err = log_error_status(err, "Error waiting for events: %m");
                        goto out;
                }

                if (index != 0)
                        break;
                // For an endless wait the remaining time is never reduced, so every slice is a
                // full one.
                if (timeout_usec == UINT64_MAX)
                        continue;
                // Compared before subtracting, since the unsigned difference would wrap. A timeout
                // of 400 s waits 150, 150 and 100 s: remaining goes 400, 250, 100, and the third
                // expiry ends here.
                if (remaining <= CONSOLE_KEY_WAIT_SLICE_USEC) {
                        err = EFI_TIMEOUT;
                        goto out;
                }
                remaining -= CONSOLE_KEY_WAIT_SLICE_USEC;
        }

        /* The protocol found by the global lookup had the key: it is the console from now on. */
        if (extra_input_ex && BS->CheckEvent(extra_input_ex->WaitForKeyEx) == EFI_SUCCESS) {
                // Later calls wait on this protocol alone; the one used before, or ConIn, is no
                // longer asked.
                console_input_ex = extra_input_ex;
                extra_input_ex = nullptr;
        }

        if (console_input_ex) {
                EFI_KEY_DATA data = {};
                err = console_input_ex->ReadKeyStrokeEx(console_input_ex, &data);
                if (err != EFI_SUCCESS)
                        goto out;
                *key = KEYPRESS(key_modifiers(data.KeyState.KeyShiftState, data.Key.UnicodeChar), data.Key.ScanCode,
                                data.Key.UnicodeChar);
        } else {
                // The wait may have ended for an event other than ConIn's, so a key is confirmed
                // before it is read.
                if (BS->CheckEvent(ST->ConIn->WaitForKey) != EFI_SUCCESS) {
                        err = EFI_NOT_READY;
                        goto out;
                }
                EFI_INPUT_KEY k = {};
                err = ST->ConIn->ReadKeyStroke(ST->ConIn, &k);
                if (err != EFI_SUCCESS)
                        goto out;
                *key = KEYPRESS(0, k.ScanCode, k.UnicodeChar);
        }
        err = EFI_SUCCESS;

// Once the timer exists every exit passes through here, so that the event is closed on failures as
// well; err holds the result.
out:
        BS->CloseEvent(timer);
        return err;
}

/* The mode number the firmware reports, which may be negative, as a mode to hand back to it. */
static size_t mode_or_zero(int64_t m) {
        // A plain cast would turn -1 into a huge mode number.
        return m < 0 ? 0 : (size_t) m;
}

// Mode 2 where it exists, otherwise the last mode: a count of 2 gives 1, a count of 1 gives 0. The
// count must be at least 1, which console_set_mode checks before it gets here.
static int64_t auto_fallback_mode(int32_t max_mode) {
        return max_mode >= 3 ? 2 : max_mode - 1;
}

/* Keeps the current mode unless a large screen shows a small text grid. */
static int64_t auto_mode(void) {
        int32_t max_mode = ST->ConOut->Mode->MaxMode;
        int64_t current_mode = ST->ConOut->Mode->Mode;

        uint32_t width, height;
        if (gop_query_resolution(&width, &height) != EFI_SUCCESS)
                return auto_fallback_mode(max_mode);
        if (width <= 1920 && height <= 1080)
                return current_mode;

        // The status can be dropped because console_query_mode fills in default sizes when the
        // firmware call fails.
        size_t columns, rows;
        (void) console_query_mode(&columns, &rows);
        /* 152: the pixel area of one 8 x 19 character cell. */
        uint64_t cells_area;
        if (!MUL_SAFE(&cells_area, (uint64_t) columns, (uint64_t) rows) || !MUL_ASSIGN_SAFE(&cells_area, (uint64_t) 152) ||
            cells_area == 0)
                return auto_fallback_mode(max_mode);
        // Screen pixels per pixel of text grid. At 3840 x 2160, a grid of 80 x 25 covers 304,000
        // pixels, and 8,294,400 / 304,000 is 27: too small, so the mode changes. A grid of 240 x
        // 56 gives 4 and stays.
        if ((uint64_t) width * height / cells_area <= 9)
                return current_mode;
        return auto_fallback_mode(max_mode);
}

EFI_STATUS console_set_mode(int64_t mode) {
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con = ST->ConOut;
        int32_t max_mode = con->Mode->MaxMode;

        // Tested ahead of the switch below, so that max_mode - 1 is a real mode from here on.
        if (max_mode <= 0)
                return mode == CONSOLE_MODE_KEEP ? EFI_SUCCESS : EFI_UNSUPPORTED;

        int64_t current_mode = con->Mode->Mode;
        int64_t m;
        bool downward = false;
        if (mode >= CONSOLE_MODE_RANGE_MIN && mode <= CONSOLE_MODE_RANGE_MAX)
                m = mode;
        else
                switch (mode) {
                case CONSOLE_MODE_KEEP:
                        // A reported mode outside 0 to max_mode - 1 cannot be kept; mode 0 is set
                        // instead.
                        if (current_mode >= 0 && current_mode < max_mode)
                                return EFI_SUCCESS;
                        m = 0;
                        break;
                case CONSOLE_MODE_NEXT:
                        // The last mode wraps round to 0, and so does a current mode that is out
                        // of range.
                        m = current_mode < 0 || current_mode >= max_mode - 1 ? 0 : current_mode + 1;
                        break;
                case CONSOLE_MODE_AUTO:
                        m = auto_mode();
                        break;
                case CONSOLE_MODE_FIRMWARE_MAX:
                        m = max_mode - 1;
                        downward = true;
                        break;
                default:
                        assert_not_reached();
                }

        int64_t restore = current_mode;
        // The requested mode comes first, then its neighbours with wrap-around. With three modes,
        // a start at 2 tries 2, 0, 1 going upward and 2, 1, 0 going downward. An explicit number
        // beyond the range goes on at 0 after its first failure.
        for (int64_t attempt = 1;; attempt++) {
                // Setting a mode clears the screen, so logged messages get their reading time
                // first.
                log_reading_pause();

                EFI_STATUS err = con->SetMode(con, mode_or_zero(m));
                if (err == EFI_SUCCESS)
                        return EFI_SUCCESS;

                /* Put the console back as it was; a console that cannot even do that is reset. */
                if (con->SetMode(con, mode_or_zero(restore)) != EFI_SUCCESS) {
                        con->Reset(con, true);
                        con->SetMode(con, 0);
                }

                // Read afresh, so that the attempt limit and the wrap follow what the console
                // reports after the failed switch and a possible reset.
                max_mode = con->Mode->MaxMode;
                if (attempt >= max_mode)
                        return err;

                if (!downward)
                        m = m >= 0 && m < max_mode - 1 ? m + 1 : 0;
                else
                        m = m > 0 && m <= max_mode - 1 ? m - 1 : max_mode - 1;
                // After a reset this may differ from the mode at entry; the next failure goes back
                // to the mode now in force.
                restore = con->Mode->Mode;
        }
}

EFI_STATUS console_query_mode(size_t *x_max, size_t *y_max) {
        assert_or_halt(x_max);
        assert_or_halt(y_max);

        int64_t current_mode = ST->ConOut->Mode->Mode;
        EFI_STATUS err = ST->ConOut->QueryMode(ST->ConOut, (size_t) current_mode, x_max, y_max);
        if (err != EFI_SUCCESS) {
                /* The two modes every console has: 80 x 25 and 80 x 50. */
                *x_max = 80;
                *y_max = current_mode == 1 ? 50 : 25;
        }
        return err;
}

EFI_STATUS gop_query_resolution(uint32_t *width, uint32_t *height) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        EFI_STATUS err = BS->LocateProtocol(&GraphicsOutputProtocolGuid, nullptr, (void **) &gop);
        if (err != EFI_SUCCESS)
                return err;
        // A successful lookup does not prove that the mode data is there, so each pointer is
        // tested before the outputs are written.
        if (!gop || !gop->Mode || !gop->Mode->Info)
                return EFI_DEVICE_ERROR;
        *width = gop->Mode->Info->HorizontalResolution;
        *height = gop->Mode->Info->VerticalResolution;
        return EFI_SUCCESS;
}

// Failures to move the cursor or set the attribute are ignored and the text is still printed. The
// attribute stays in force for later output.
EFI_STATUS print_at(size_t x, size_t y, size_t attr, const char16_t *str) {
        assert_or_halt(str);
        ST->ConOut->SetCursorPosition(ST->ConOut, x, y);
        ST->ConOut->SetAttribute(ST->ConOut, attr);
        return ST->ConOut->OutputString(ST->ConOut, str);
}

EFI_STATUS clear_console(size_t attr) {
        log_reading_pause();
        // ClearScreen fills with the current background, so the attribute has to be set before it.
        ST->ConOut->SetAttribute(ST->ConOut, attr);
        return ST->ConOut->ClearScreen(ST->ConOut);
}

/* ---- end of key input and text modes ---- */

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
        // Returning here skips both the pause and the cursor call: nothing on the screen changes.
        if (current == wanted)
                return EFI_SUCCESS;

        /* The change may hide or clear what was logged: give it its time to be read first. */
        log_reading_pause();
        // The status is held back until the cursor is off, so the caller still learns of a failed
        // change.
        err = control->SetMode(control, wanted);

        /* A mode change can bring the firmware's text cursor back; it stays off in both
         * directions, also after a failed change. */
        ST->ConOut->EnableCursor(ST->ConOut, false);
        return err;
}
