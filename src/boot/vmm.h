/* Facilities for running inside a virtual machine: the boot volume the hypervisor asks for, the
 * test for an image the firmware was handed directly, and whether this is a virtual machine. */
#pragma once

#include "efi.h"

/* Finds the volume to boot from: the first file system with an "\EFI" directory below the device
 * path of VMMBootOrder0000, 0001, ... in turn, or any such file system once a number is absent.
 * On success *ret_vmm_dev is its device handle and *ret_vmm_dir its open root directory, which
 * the caller closes.
 *   EFI_SUCCESS    found
 *   EFI_NOT_FOUND  no file system qualified
 *   other          the file systems could not be listed, or one of them has no device path */
EFI_STATUS vmm_open(EFI_HANDLE *ret_vmm_dev, EFI_FILE_PROTOCOL **ret_vmm_dir);

/* Whether the device's path begins with a firmware-volume node or the vendor media node under
 * which the hypervisor's firmware hands over an image it was given directly. */
bool is_firmware_direct_boot(EFI_HANDLE device);

/* Whether the SMBIOS tables describe a virtual machine; asked once per run. */
bool in_virtual_machine(void);
/* -1 not asked yet, 0 no, 1 yes. */
extern int vmm_cache;
