#include "linux.h"

#include "device-path-util.h"
#include "initrd.h"
#include "pe.h"
#include "secure-boot.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"

static const VendorMediaDevicePath kernel_device_path = vendor_media_device_path(KernelVendorMediaGuid);

/* The spans arrive by value; these read the checks as they are written. */
static inline bool iovec_is_set(const iovec &iov) {
        return iovec_is_set(&iov);
}
static inline bool iovec_is_valid(const iovec &iov) {
        return iovec_is_valid(&iov);
}

bool validate_payload(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer, size_t file_size) {
        assert_or_halt(ctx);
        const PayloadValidatorContext *payload = (const PayloadValidatorContext *) ctx;

        /* The very object handed to the loader, whatever another path's bytes say. */
        if (device_path != payload->device_path)
                return false;

        /* The Security Arch hook is given no buffer: the path object alone decides. */
        if (!file_buffer)
                return true;

        return (const uint8_t *) file_buffer == payload->addr && file_size == payload->len;
}

EFI_STATUS load_image(EFI_HANDLE parent, const void *source, size_t source_size, EFI_HANDLE *ret_image) {
        assert_or_halt(source);

        /* A copy of our own for each load: its address is what the validator recognises. */
        VendorMediaDevicePath device_path = kernel_device_path;
        PayloadValidatorContext ctx = {
                .addr = (const uint8_t *) source,
                .len = source_size,
                .device_path = &device_path.vendor.Header,
        };

        install_security_override(validate_payload, &ctx);
        EFI_STATUS err = BS->LoadImage(/* BootPolicy= */ false, parent, &device_path.vendor.Header, (void *) source,
                                       source_size, ret_image);
        remove_security_override();

        return err;
}

bool linux_load_options_size(size_t n_units, uint32_t *ret_size) {
        size_t size;
        if (!ADD_SAFE(&size, n_units, (size_t) 1) || !MUL_ASSIGN_SAFE(&size, sizeof(char16_t)) || size > UINT32_MAX)
                return false;
        *ret_size = (uint32_t) size;
        return true;
}

EFI_STATUS linux_exec(EFI_HANDLE parent, const char16_t *cmdline, iovec kernel, iovec initrd) {
        assert_or_halt(parent);
        assert_or_halt(iovec_is_set(kernel));
        assert_or_halt(iovec_is_valid(initrd));

        uint32_t compat_address = 0;
        EFI_STATUS err = pe_kernel_info(kernel.iov_base, kernel.iov_len, &compat_address);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Bad kernel image: %m");

        EFI_HANDLE kernel_image = NULL, initrd_handle = NULL;
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image = NULL;

        err = load_image(parent, kernel.iov_base, kernel.iov_len, &kernel_image);
        if (err != EFI_SUCCESS) {
                /* A refused image may still come with a handle, unloaded below. */
                log_error_status(err, "Error loading kernel image: %m");
                goto unload;
        }

        err = BS->HandleProtocol(kernel_image, &LoadedImageProtocolGuid, (void **) &loaded_image);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Error getting kernel loaded image protocol: %m");
                goto unload;
        }

        if (cmdline) {
                uint32_t size;
                if (!linux_load_options_size(strlen16(cmdline), &size)) {
                        err = log_error_status(EFI_INVALID_PARAMETER, "Kernel command line too long: %m");
                        goto unload;
                }
                loaded_image->LoadOptions = (void *) cmdline;
                loaded_image->LoadOptionsSize = size;
        }

        err = initrd_register(initrd.iov_base, initrd.iov_len, &initrd_handle);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Error registering initrd: %m");
                goto deregister;
        }

        /* The kernel owns the console from here. */
        log_reading_pause();

        err = BS->StartImage(kernel_image, NULL, NULL);
        if (err == EFI_UNSUPPORTED && compat_address > 0) {
                /* The firmware does not start this machine type; the kernel's compatibility entry
                 * runs it instead. The entry must lie inside the image the loader laid out. */
                if (compat_address < loaded_image->ImageSize) {
                        EFI_IMAGE_ENTRY_POINT entry =
                                (EFI_IMAGE_ENTRY_POINT) ((uint8_t *) loaded_image->ImageBase + compat_address);
                        err = entry(kernel_image, ST);
                }
        }
        log_error_status(err, "Error starting kernel image: %m");

deregister:
        /* Still null when nothing was registered, which is a no-op. */
        (void) initrd_deregister(initrd_handle);

unload:
        /* The firmware may already have unloaded an application that returned; the status is
         * of no use either way. */
        if (kernel_image)
                (void) BS->UnloadImage(kernel_image);
        return err;
}
