/* The firmware console. */
#pragma once

#include "efi.h"

/* Console control: puts a firmware console that has the legacy console-control protocol in
 * graphics mode (graphics true) or text mode (false), taking the pause owed to logged messages
 * first and switching the text cursor off after the change. Nothing is logged. Returns:
 *   EFI_SUCCESS  the console is in the wanted mode already, or the firmware has no such protocol
 *                (its console counts as switched);
 *   otherwise    the status of the failed lookup, GetMode or SetMode. */
EFI_STATUS console_control_switch_graphics(bool graphics);
