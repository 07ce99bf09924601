/* Loading images through the firmware with shim's verification in front of the firmware's own:
 * when the system was started through shim, the keys that vouch for an addon may be known to shim
 * alone. */
#pragma once

#include "efi.h"

/* Whether shim's lock protocol is installed. */
bool shim_lock_present(void);

/* The validator put in front of the firmware's hooks: true when shim verifies the image. Without
 * a buffer (the hook that asks was given none) the file the device path names is read from its
 * volume. The context is not used. */
bool shim_image_validator(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                          size_t file_size);

/* LoadImage of the file at device_path, with shim asked first while Secure Boot is on and shim is
 * present. Returns the firmware's status unchanged; on an error *ret_image is NULL, also when the
 * firmware handed back an image it refused (that image is unloaded here). */
EFI_STATUS shim_load_image(EFI_HANDLE parent, const EFI_DEVICE_PATH *device_path, EFI_HANDLE *ret_image);

/* Asks shim to keep its lock protocol installed after the image it started exits: the volatile
 * variable "ShimRetainProtocol" set to 1. A failed write is not reported: shim then behaves as
 * before. */
void set_shim_retain_protocol(void);
