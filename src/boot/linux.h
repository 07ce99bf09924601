/* Loading the embedded kernel from memory and handing the machine to it. */
#pragma once

#include "efi.h"
#include "util.h"

/* What the kernel's validator compares against while the security override stands: identities,
 * not contents. A byte comparison would accept a forged path or a copy of the kernel. */
struct PayloadValidatorContext {
        const uint8_t *addr;                 /* the kernel image in memory */
        size_t len;                          /* its length in bytes */
        const EFI_DEVICE_PATH *device_path; /* the path object handed to LoadImage */
};

/* Loads the kernel from its buffer as a child of parent, gives it cmdline (NUL-terminated UTF-16,
 * or null to leave the load options alone; the caller keeps it alive) and the initrd (an empty span
 * offers none), and starts it. Returns only when a step failed or the kernel came back: the status
 * of that step, or the kernel's. */
EFI_STATUS linux_exec(EFI_HANDLE parent, const char16_t *cmdline, iovec kernel, iovec initrd);

/* The loading step: LoadImage from the buffer under the kernel's own device path, with the
 * security override in place for exactly that call. *ret_image receives the handle whenever the
 * loader hands one back, also with an error. */
EFI_STATUS load_image(EFI_HANDLE parent, const void *source, size_t source_size, EFI_HANDLE *ret_image);

/* The SecurityValidator installed by load_image; ctx is a PayloadValidatorContext. */
bool validate_payload(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer, size_t file_size);

/* The byte size, NUL included, of a UTF-16 command line of n_units units before its NUL, as the
 * 32-bit LoadOptionsSize; false when it does not fit. */
bool linux_load_options_size(size_t n_units, uint32_t *ret_size);
