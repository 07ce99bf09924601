/* The firmware's console: key input under the watchdog, text modes, screen output at a position,
 * and the legacy console-control switch between text and graphics. */
#pragma once

#include "efi.h"

/* ---- Key input and text modes ---- */

/* A key code: the character in bits 0-15, the scan code in bits 16-31, the modifier set in bits
 * 32-39 (left and right keys are not told apart: each sets both bits of its pair). */
#define KEYPRESS(keys, scan, uni) ((((uint64_t) (keys)) << 32) | (((uint64_t) (scan)) << 16) | (uni))

enum : uint32_t {
        KEY_MODIFIER_SHIFT = 0x03,
        KEY_MODIFIER_CTRL = 0x0C,
        KEY_MODIFIER_ALT = 0x30,
        KEY_MODIFIER_LOGO = 0xC0,
};

/* The longest single wait: the watchdog is armed for twice as long around it. */
#define CONSOLE_KEY_WAIT_SLICE_USEC (150ULL * 1000 * 1000)
#define CONSOLE_WATCHDOG_SECONDS 300U
#define CONSOLE_WATCHDOG_CODE 0x10000U

/* Waits for one key press, timeout_usec at most (UINT64_MAX: for ever), re-arming the watchdog
 * around every wait and leaving it armed for 300 seconds. The input protocols are looked up on the
 * first call and kept.
 *   EFI_SUCCESS      *key holds the key code
 *   EFI_TIMEOUT      the time ran out
 *   EFI_NOT_READY    the plain console input had no key to read after all
 *   EFI_UNSUPPORTED  there is no console input to wait on (no extended protocol and no ConIn)
 *   other            the failed firmware call's status (CreateEvent, SetTimer, WaitForEvent,
 *                    ReadKeyStroke/ReadKeyStrokeEx)
 * *key is written only on success. */
EFI_STATUS console_key_read(uint64_t *key, uint64_t timeout_usec);

/* Module state of console_key_read, exposed so that a new run (a test world) can start over. */
extern bool console_input_probed;
extern EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *console_input_ex, *extra_input_ex;
void console_input_forget(void);

enum : int64_t {
        CONSOLE_MODE_RANGE_MIN = 0,
        CONSOLE_MODE_RANGE_MAX = INT32_MAX,
        CONSOLE_MODE_KEEP = CONSOLE_MODE_RANGE_MAX + 1LL,
        CONSOLE_MODE_NEXT,
        CONSOLE_MODE_AUTO,
        CONSOLE_MODE_FIRMWARE_MAX,
};

/* Switches the text mode: an explicit number (0 to 0x7FFFFFFF) or one of the requests above; any
 * other value halts, unless the console has no modes at all. A failed switch puts the previous
 * mode back and the next mode is tried, at most MaxMode attempts.
 *   EFI_SUCCESS      the mode is set (or kept)
 *   EFI_UNSUPPORTED  the console has no text modes (EFI_SUCCESS for CONSOLE_MODE_KEEP)
 *   other            every attempt failed: the status of the last switch */
EFI_STATUS console_set_mode(int64_t mode);

/* Columns and rows of the current mode.
 *   EFI_SUCCESS  from the firmware
 *   other        QueryMode's failure; the sizes are then 80 x 25 (80 x 50 in mode 1) */
EFI_STATUS console_query_mode(size_t *x_max, size_t *y_max);

/* The current Graphics Output resolution; the outputs are written only on success.
 *   EFI_SUCCESS       stored
 *   EFI_DEVICE_ERROR  the protocol has no mode information
 *   other             the protocol lookup's status */
EFI_STATUS gop_query_resolution(uint32_t *width, uint32_t *height);

/* Prints str at column x, row y with the text attribute attr; returns OutputString's status. */
EFI_STATUS print_at(size_t x, size_t y, size_t attr, const char16_t *str);
/* Takes the pause owed to logged messages, then clears the screen with the attribute; returns
 * ClearScreen's status. */
EFI_STATUS clear_console(size_t attr);

/* ---- end of key input and text modes ---- */

/* Console control: puts a firmware console that has the legacy console-control protocol in
 * graphics mode (graphics true) or text mode (false), taking the pause owed to logged messages
 * first and switching the text cursor off after the change. Nothing is logged. Returns:
 *   EFI_SUCCESS  the console is in the wanted mode already, or the firmware has no such protocol
 *                (its console counts as switched);
 *   otherwise    the status of the failed lookup, GetMode or SetMode. */
EFI_STATUS console_control_switch_graphics(bool graphics);
