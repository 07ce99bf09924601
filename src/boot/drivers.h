/* Firmware drivers kept as files on a volume: loaded, started and bound to their devices. */
#pragma once

#include "efi.h"

#define DRIVERS_DIRECTORY u"\\EFI\\trelvex\\drivers"

/* Loads and starts every "*aa64.efi" file of \EFI\trelvex\drivers under root_dir (the root of
 * loaded_image's volume) in the firmware's listing order, then reconnects all handles when at
 * least one driver started. A driver that fails is logged and skipped.
 *   EFI_SUCCESS  the directory is absent or was listed to its end
 *   other        the directory could not be opened or listed (logged) */
EFI_STATUS load_drivers(EFI_HANDLE parent_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL *root_dir);

/* Has the firmware connect every handle to its drivers, recursively.
 *   EFI_SUCCESS  every handle was offered (ConnectController's results are not looked at)
 *   other        the handles could not be listed (logged) */
EFI_STATUS reconnect_all_drivers(void);
