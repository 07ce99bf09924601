/* Flattened devicetrees: the header checks and the root "compatible" that choose among candidate
 * blobs, and the installation of a fixed-up copy as the devicetree configuration table. */
#pragma once

#include "efi.h"

/* The size of the flattened-devicetree header. */
#define FDT_HEADER_SIZE 40U

/* The root "compatible" value of the blob at dtb (a list of NUL-terminated strings, the first one
 * being the one compared), pointing into the blob; NULL when the blob fails a header check or its
 * root node has no usable "compatible" before its first child. Every read stays within the
 * header's totalsize, which is trusted here. */
const char *devicetree_get_compatible(const void *dtb);

/* Compares the first root "compatible" string of the dtb_length bytes at dtb with compat.
 *   EFI_SUCCESS            the strings are equal (byte for byte, case-sensitive)
 *   EFI_NOT_FOUND          they differ: the blob is made for another board
 *   EFI_INVALID_PARAMETER  the blob is unusable (misaligned, shorter than its header or its
 *                          totalsize, no readable root "compatible") or compat is NULL */
EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_length, const char *compat);

/* devicetree_match_by_compatible against the first root "compatible" string of the firmware's own
 * devicetree, or
 *   EFI_UNSUPPORTED        the firmware has no devicetree table, or none whose root
 *                          "compatible" can be read */
EFI_STATUS devicetree_match_firmware(const void *dtb, size_t dtb_length);

bool devicetree_firmware_present(void);

/* The devicetree copy that the installer put in place, kept by the caller (zeroed before first
 * use) across every install of a boot. */
struct DevicetreeState {
        EFI_PHYSICAL_ADDRESS addr; /* the first page of the installed copy */
        size_t pages;              /* their count; 0: the state owns no copy */
        void *orig;                /* the table before the first install, NULL for none */
};

/* Pages of ACPI-reclaim memory for size bytes into addr and pages; on failure the state is left
 * as it was. Returns the status of AllocatePages. */
EFI_STATUS devicetree_allocate(DevicetreeState *state, size_t size);

/* Lets the firmware's fix-up protocol patch the copy at addr, whose first len bytes are the blob,
 * moving it once to larger pages (recorded in the state) when the protocol asks for more room.
 *   EFI_SUCCESS            fixed up, or the firmware has no fix-up protocol
 *   EFI_BUFFER_TOO_SMALL   the protocol asked for room a second time, or named a size that the
 *                          buffer already offers
 *   other                  the protocol's failure, or that of allocating or freeing pages */
EFI_STATUS devicetree_fixup(DevicetreeState *state, size_t len);

/* Installs a fixed-up copy of the dtb_length bytes at dtb_buffer as the devicetree table. On
 * success the copy is installed and recorded, and the copy it replaced is freed; on failure the
 * previous table stays installed and recorded, and the new pages are freed.
 *   EFI_SUCCESS  installed
 *   other        the status of the allocation, the fix-up or InstallConfigurationTable */
EFI_STATUS devicetree_install_from_memory(DevicetreeState *state, const void *dtb_buffer, size_t dtb_length);

/* The same, with the blob read from the file name under the open directory root_dir.
 *   EFI_INVALID_PARAMETER  the file is shorter than 28 bytes or longer than 32 MiB
 *   other                  the status of opening, inspecting or reading the file, or as
 *                          devicetree_install_from_memory */
EFI_STATUS devicetree_install(DevicetreeState *state, EFI_FILE_PROTOCOL *root_dir, const char16_t *name);

/* Puts back the table that was there before the first install (removing the entry when there was
 * none) and frees the installed copy; when the firmware refuses the change, the copy stays
 * installed and recorded. Harmless on a state that owns nothing. */
void devicetree_cleanup(DevicetreeState *state);
