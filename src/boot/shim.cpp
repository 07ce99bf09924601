#include "shim.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "efivars.h"
#include "files.h"
#include "log.h"
#include "secure-boot.h"
#include "util.h"

bool shim_lock_present(void) {
        SHIM_LOCK_PROTOCOL *shim_lock = NULL;
        return BS->LocateProtocol(&ShimLockGuid, NULL, (void **) &shim_lock) == EFI_SUCCESS && shim_lock;
}

/* Reads the whole file that a device path names: the volume is the handle that carries the
 * longest prefix of the path with a file system, and the rest of the path, as text, names the
 * file on it. Any failure is a false; nothing stays open or allocated then. */
static bool read_device_path_file(const EFI_DEVICE_PATH *device_path, char **ret, size_t *ret_size) {
        if (!device_path)
                return false;

        EFI_DEVICE_PATH *rest = (EFI_DEVICE_PATH *) device_path;
        EFI_HANDLE volume = NULL;
        if (BS->LocateDevicePath(&SimpleFileSystemProtocolGuid, &rest, &volume) != EFI_SUCCESS || !rest)
                return false;

        EFI_FILE_PROTOCOL *root = NULL;
        if (open_volume(volume, &root) != EFI_SUCCESS)
                return false;

        char16_t *path = NULL;
        bool ok = false;
        if (device_path_to_str(rest, &path) == EFI_SUCCESS)
                ok = file_read(root, path, /* offset= */ 0, /* size= */ 0, ret, ret_size) == EFI_SUCCESS;

        free_pool(path);
        root->Close(root);
        return ok;
}

bool shim_image_validator(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                          size_t file_size) {
        char *file_read_buffer = NULL;
        if (!file_buffer) {
                size_t size = 0;
                if (!read_device_path_file(device_path, &file_read_buffer, &size))
                        return false;
                file_buffer = file_read_buffer;
                file_size = size;
        }

        bool verified = false;
        SHIM_LOCK_PROTOCOL *shim_lock = NULL;
        /* shim takes a 32-bit size: a larger image cannot be handed to it whole, and a cut one
         * would be verified in part only. */
        if (file_size <= UINT32_MAX &&
            BS->LocateProtocol(&ShimLockGuid, NULL, (void **) &shim_lock) == EFI_SUCCESS && shim_lock)
                verified = shim_lock->Verify((void *) file_buffer, (UINT32) file_size) == EFI_SUCCESS;

        /* Only what was read here; a buffer of the firmware's stays the firmware's. */
        free_pool(file_read_buffer);
        return verified;
}

EFI_STATUS shim_load_image(EFI_HANDLE parent, const EFI_DEVICE_PATH *device_path, EFI_HANDLE *ret_image) {
        assert_or_halt(device_path);
        assert_or_halt(ret_image);

        bool have_shim = shim_lock_present();
        if (have_shim)
                install_security_override(shim_image_validator, NULL);

        /* Cleared first, so that a handle seen after a failure is one the firmware handed back. */
        *ret_image = NULL;
        EFI_STATUS err = BS->LoadImage(/* BootPolicy= */ false, parent, (EFI_DEVICE_PATH *) device_path,
                                       /* SourceBuffer= */ NULL, /* SourceSize= */ 0, ret_image);

        if (have_shim)
                remove_security_override();

        /* A firmware that refuses an image under Secure Boot may still load it and hand back its
         * handle. Such an image must not be looked into or started: it goes at once. */
        if (err != EFI_SUCCESS && *ret_image) {
                (void) BS->UnloadImage(*ret_image);
                *ret_image = NULL;
        }

        return err;
}

void set_shim_retain_protocol(void) {
        uint8_t value = 1;
        /* No attribute of its own: boot-service and runtime access only, so it lasts one boot. */
        (void) efivar_set_raw(&ShimLockGuid, u"ShimRetainProtocol", &value, sizeof(value), 0);
}
