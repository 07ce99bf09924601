/*
 * Serves one in-memory initrd to the kernel by publishing a handle that carries the media device
 * path and a Load File 2 instance. Registration stores address and length in a pool record; the
 * handler recovers that record from its This pointer and copies the bytes out on request.
 * Deregistration finds the same record through the handle, so no global keeps track of it. The
 * initrd itself is not copied at registration and must outlive the handle.
 */
#include "initrd.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"

/* Installed itself, never copied: the handle's device path is this object for as long as the
 * registration stands. */
static const VendorMediaDevicePath initrd_device_path = vendor_media_device_path(LinuxInitrdMediaGuid);

EFI_STATUS EFIAPI initrd_loadfile2_handler(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH *FilePath,
                                           BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer) {
        /* FilePath is not used, but the protocol requires one. */
        if (!This || !FilePath || !BufferSize)
                return EFI_INVALID_PARAMETER;
        if (BootPolicy)
                return EFI_UNSUPPORTED;

        const InitrdRegistration *reg = (const InitrdRegistration *) This;
        if (reg->length == 0 || !reg->address)
                return EFI_NOT_FOUND;

        // Callers usually ask twice. For a 4096-byte initrd, a null Buffer stores 4096 in
        // *BufferSize and reports the buffer too small; a second call with 8192 bytes of room
        // copies 4096 and lowers *BufferSize to 4096.
        if (!Buffer || *BufferSize < reg->length) {
                *BufferSize = reg->length;
                return EFI_BUFFER_TOO_SMALL;
        }

        memcpy(Buffer, reg->address, reg->length);
        *BufferSize = reg->length;
        return EFI_SUCCESS;
}

EFI_STATUS initrd_register(const void *initrd_address, size_t initrd_length, EFI_HANDLE *ret_initrd_handle) {
        assert_or_halt(ret_initrd_handle);

        if (!initrd_address || initrd_length == 0)
                return EFI_SUCCESS;

        /* The kernel takes the first handle it finds on this path: a second one would make which
         * initrd it gets a matter of chance. Any answer but "nothing there" is a refusal. */
        EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *) &initrd_device_path;
        EFI_HANDLE handle = NULL;
        // The call moves dp past the part of the path it matched, which is why it gets a local
        // pointer and not the static object's own address.
        EFI_STATUS err = BS->LocateDevicePath(&LoadFile2ProtocolGuid, &dp, &handle);
        if (err != EFI_NOT_FOUND)
                return EFI_ALREADY_STARTED;

        InitrdRegistration *reg = xnew<InitrdRegistration>(1);
        *reg = {
                .load_file = { .LoadFile = initrd_loadfile2_handler },
                .address = initrd_address,
                .length = initrd_length,
        };

        // Both interfaces go in together or not at all, so on failure nothing refers to the record
        // and it can be freed.
        err = BS->InstallMultipleProtocolInterfaces(ret_initrd_handle, &DevicePathProtocolGuid, &initrd_device_path,
                                                    &LoadFile2ProtocolGuid, reg, NULL);
        if (err != EFI_SUCCESS) {
                free_pool(reg);
                return err;
        }

        return EFI_SUCCESS;
}

EFI_STATUS initrd_deregister(EFI_HANDLE initrd_handle) {
        if (!initrd_handle)
                return EFI_SUCCESS;

        InitrdRegistration *reg = NULL;
        EFI_STATUS err = BS->HandleProtocol(initrd_handle, &LoadFile2ProtocolGuid, (void **) &reg);
        if (err != EFI_SUCCESS)
                return err;

        // Uninstalling matches on the interface pointers, so these must be the very ones
        // installed. The record is freed only after success, because until then the firmware can
        // still call into it.
        err = BS->UninstallMultipleProtocolInterfaces(initrd_handle, &DevicePathProtocolGuid, &initrd_device_path,
                                                      &LoadFile2ProtocolGuid, reg, NULL);
        if (err != EFI_SUCCESS)
                return err;

        free_pool(reg);
        return EFI_SUCCESS;
}

bool initrd_registration_stands(void) {
        EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *) &initrd_device_path;
        EFI_HANDLE handle = NULL;
        if (BS->LocateDevicePath(&LoadFile2ProtocolGuid, &dp, &handle) != EFI_SUCCESS)
                return false;
        EFI_LOAD_FILE2_PROTOCOL *lf = NULL;
        if (BS->HandleProtocol(handle, &LoadFile2ProtocolGuid, (void **) &lf) != EFI_SUCCESS || !lf)
                return false;
        // Another provider may serve the same path; comparing the handler's address tells its
        // instance from ours.
        return lf->LoadFile == initrd_loadfile2_handler;
}
