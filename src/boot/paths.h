/* Paths in the firmware's form, the boot counter and the image's drop-in directory name. */
#pragma once

#include "efi.h"

/* Paths in the firmware's form: backslash separators, never two in a row. */
void convert_efi_path(char16_t *path);
char16_t *xstr8_to_path(const char *str8);
/* Cuts a boot counter ("+LEFT" or "+LEFT-DONE" before a dot or the end) out of the path. */
void remove_boot_count(char16_t *path);
/* The image's drop-in directory: its file path without boot counter, with ".extra.d" appended;
 * NULL when the path is not made of file-path nodes alone. */
char16_t *image_extra_dir_path(const EFI_DEVICE_PATH *file_path);
