/* Facilities for running inside a virtual machine: the boot volume the hypervisor asks for, the
 * test for an image the firmware was handed directly, and whether this is a virtual machine. */
#include "vmm.h"

#include "device-path-util.h"
#include "drivers.h"
#include "efivars.h"
#include "files.h"
#include "log.h"
#include "smbios.h"
#include "util.h"

#define MEDIA_PIWG_FW_VOL_DP 0x07

int vmm_cache = -1;

/* A boot-order variable comes from a variable store anyone with runtime access may write: its
 * nodes must lie inside the value and it must end in an end node before it is walked. */
static bool device_path_fits(const void *data, size_t size) {
        size_t offset = 0;
        while (size - offset >= sizeof(EFI_DEVICE_PATH)) {
                const EFI_DEVICE_PATH *node = (const EFI_DEVICE_PATH *) ((const uint8_t *) data + offset);
                size_t length = device_path_node_length(node);
                if (length < sizeof(EFI_DEVICE_PATH) || length > size - offset)
                        return false;
                if (device_path_is_end(node))
                        return true;
                offset += length;
        }
        return false;
}

/* The boot-order variable of this number as a device path; NULL when it is absent, unreadable
 * or malformed, which all end the list. */
static EFI_DEVICE_PATH *vmm_boot_order_path(size_t order) {
        char16_t *name = xasprintf("VMMBootOrder%04zx", order);
        void *data = nullptr;
        size_t size = 0;
        EFI_STATUS err = efivar_get_raw(&VmmBootOrderGuid, name, &data, &size);
        free_pool(name);
        if (err != EFI_SUCCESS)
                return nullptr;
        if (!device_path_fits(data, size)) {
                free_pool(data);
                return nullptr;
        }
        return (EFI_DEVICE_PATH *) data;
}

/* The root of the volume when it has an "\EFI" directory. */
static EFI_STATUS open_efi_volume(EFI_HANDLE handle, EFI_FILE_PROTOCOL **ret_root) {
        EFI_FILE_PROTOCOL *root = nullptr, *efi = nullptr;
        EFI_STATUS err = open_volume(handle, &root);
        if (err != EFI_SUCCESS)
                return err;
        err = root->Open(root, &efi, u"\\EFI", EFI_FILE_MODE_READ, EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY);
        if (err != EFI_SUCCESS) {
                root->Close(root);
                return err;
        }
        efi->Close(efi);
        *ret_root = root;
        return EFI_SUCCESS;
}

EFI_STATUS vmm_open(EFI_HANDLE *ret_vmm_dev, EFI_FILE_PROTOCOL **ret_vmm_dir) {
        assert_or_halt(ret_vmm_dev);
        assert_or_halt(ret_vmm_dir);

        /* The hypervisor's disks may need drivers that were loaded but not yet connected. */
        (void) reconnect_all_drivers();

        size_t n_handles = 0;
        EFI_HANDLE *handles = nullptr;
        EFI_STATUS err = BS->LocateHandleBuffer(ByProtocol, &SimpleFileSystemProtocolGuid, nullptr, &n_handles,
                                                &handles);
        if (err != EFI_SUCCESS) {
                free_pool(handles);
                return err;
        }

        for (size_t order = 0;; order++) {
                EFI_DEVICE_PATH *wanted = vmm_boot_order_path(order);

                for (size_t i = 0; i < n_handles; i++) {
                        EFI_DEVICE_PATH *dp = nullptr;
                        err = BS->HandleProtocol(handles[i], &DevicePathProtocolGuid, (void **) &dp);
                        if (err != EFI_SUCCESS) {
                                free_pool(wanted);
                                free_pool(handles);
                                return err;
                        }
                        if (wanted && !device_path_startswith(dp, wanted))
                                continue;

                        EFI_FILE_PROTOCOL *root;
                        if (open_efi_volume(handles[i], &root) != EFI_SUCCESS)
                                continue;

                        *ret_vmm_dev = handles[i];
                        *ret_vmm_dir = root;
                        free_pool(wanted);
                        free_pool(handles);
                        return EFI_SUCCESS;
                }

                if (!wanted) {
                        free_pool(handles);
                        return EFI_NOT_FOUND;
                }
                free_pool(wanted);
        }
}

bool is_firmware_direct_boot(EFI_HANDLE device) {
        EFI_DEVICE_PATH *dp = nullptr;
        if (BS->HandleProtocol(device, &DevicePathProtocolGuid, (void **) &dp) != EFI_SUCCESS || !dp)
                return false;
        if (dp->Type != MEDIA_DEVICE_PATH)
                return false;
        switch (dp->SubType) {
        case MEDIA_VENDOR_DP:
                /* A node too short to hold a GUID names none. */
                if (device_path_node_length(dp) < sizeof(VENDOR_DEVICE_PATH))
                        return false;
                return efi_guid_equal(&((const VENDOR_DEVICE_PATH *) dp)->Guid, &FirmwareDirectBootMediaGuid);
        case MEDIA_PIWG_FW_VOL_DP:
                return true;
        default:
                return false;
        }
}

bool in_virtual_machine(void) {
        if (vmm_cache >= 0)
                return vmm_cache != 0;
        vmm_cache = smbios_describes_vm() ? 1 : 0;
        return vmm_cache != 0;
}
