/* Firmware drivers kept as files on a volume: loaded, started and bound to their devices. */
#include "drivers.h"

#include "device-path-util.h"
#include "files.h"
#include "log.h"
#include "string-util-fundamental.h"
#include "util.h"

/* One driver file: loaded, checked to be a driver, started. Whatever did not start is unloaded. */
static EFI_STATUS load_one_driver(EFI_HANDLE parent_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                  const char16_t *name) {
        EFI_STATUS err;

        assert_or_halt(parent_image);
        assert_or_halt(loaded_image);
        assert_or_halt(name);

        char16_t *spath = xasprintf("\\EFI\\trelvex\\drivers\\%ls", name);
        EFI_DEVICE_PATH *path = nullptr;
        EFI_HANDLE image = nullptr;
        bool started = false;

        err = make_file_device_path(loaded_image->DeviceHandle, spath, &path);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Error making file device path: %m");
                goto out;
        }

        err = BS->LoadImage(false, parent_image, path, nullptr, 0, &image);
        if (err != EFI_SUCCESS) {
                /* A firmware may hand back an image together with its refusal (a security
                 * violation): it is unloaded below like any other that did not start. */
                log_error_status(err, "Failed to load image %ls: %m", name);
                goto out;
        }

        EFI_LOADED_IMAGE_PROTOCOL *driver_image;
        err = BS->HandleProtocol(image, &LoadedImageProtocolGuid, (void **) &driver_image);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Failed to find protocol in driver image %ls: %m", name);
                goto out;
        }

        if (!IN_SET(driver_image->ImageCodeType, EfiBootServicesCode, EfiRuntimeServicesCode)) {
                err = log_error_status(EFI_INVALID_PARAMETER, "Image %ls is not a driver, refusing.", name);
                goto out;
        }

        err = BS->StartImage(image, nullptr, nullptr);
        if (err == EFI_SUCCESS)
                started = true;
        else if (err != EFI_ABORTED)
                log_error_status(err, "Failed to start image %ls: %m", name);

out:
        if (image && !started)
                BS->UnloadImage(image);
        free_pool(path);
        free_pool(spath);
        return err;
}

EFI_STATUS reconnect_all_drivers(void) {
        size_t n_handles = 0;
        EFI_HANDLE *handles = nullptr;
        EFI_STATUS err = BS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n_handles, &handles);
        if (err != EFI_SUCCESS) {
                free_pool(handles);
                return log_error_status(err, "Failed to get list of handles: %m");
        }

        for (size_t i = 0; i < n_handles; i++)
                /* A handle no driver can bind answers with an error; that is the normal case. */
                (void) BS->ConnectController(handles[i], nullptr, nullptr, true);

        free_pool(handles);
        return EFI_SUCCESS;
}

EFI_STATUS load_drivers(EFI_HANDLE parent_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL *root_dir) {
        EFI_FILE_PROTOCOL *dir = nullptr;
        EFI_STATUS err = open_directory(root_dir, DRIVERS_DIRECTORY, &dir);
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open \\EFI\\trelvex\\drivers: %m");

        EFI_FILE_INFO *info = nullptr;
        size_t info_size = 0, n_succeeded = 0;
        for (;;) {
                err = readdir(dir, &info, &info_size);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read drivers directory: %m");
                        goto out;
                }
                if (!info)
                        break;

                /* The firmware's order, unsorted: a driver may rely on another one loaded before
                 * it only as far as the volume keeps its entries in order. */
                if (info->FileName[0] == u'.')
                        continue;
                if (info->Attribute & EFI_FILE_DIRECTORY)
                        continue;
                if (!endswith_no_case(info->FileName, u"aa64.efi"))
                        continue;

                if (load_one_driver(parent_image, loaded_image, info->FileName) == EFI_SUCCESS)
                        n_succeeded++;
        }

        if (n_succeeded > 0)
                (void) reconnect_all_drivers();
        err = EFI_SUCCESS;

out:
        free_pool(info);
        dir->Close(dir);
        return err;
}
