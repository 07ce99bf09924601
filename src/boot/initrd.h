/* The initrd offered to the kernel through Load File 2 on the Linux initrd media device path. */
#pragma once

#include "efi.h"

/* One registration, installed as the handle's Load File 2 instance: the protocol comes first, so
 * the This pointer that LoadFile receives is the record. */
struct InitrdRegistration {
        EFI_LOAD_FILE2_PROTOCOL load_file;
        const void *address; /* not owned; stays in place until deregistered */
        size_t length;
};

/* *ret_initrd_handle must be null on entry. An empty initrd installs nothing and leaves it null;
 * EFI_ALREADY_STARTED when another handle already serves the initrd media device path. */
EFI_STATUS initrd_register(const void *initrd_address, size_t initrd_length, EFI_HANDLE *ret_initrd_handle);
/* Takes down a handle from initrd_register and frees its record; a null handle is a no-op. A
 * failure (the firmware's status) leaves the handle, and the record, in place. */
EFI_STATUS initrd_deregister(EFI_HANDLE initrd_handle);
/* True while a handle of this system still serves the initrd media device path: the bytes it
 * points at must then stay where they are. */
bool initrd_registration_stands(void);

EFI_STATUS EFIAPI initrd_loadfile2_handler(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH *FilePath,
                                           BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
