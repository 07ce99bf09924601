/* GUID partition tables: a partition of a given type on the disk of another partition, and the
 * unique GUID of a device's partition as text. Nothing here logs; the callers know what the
 * partition was for. */
#pragma once

#include "efi.h"

/* Finds, on the disk that holds the partition `device`, the first GPT partition of `type` and
 * opens the root directory of its file system. The primary header is tried first, then the one
 * it names as its alternate, then the disk's last block.
 *   EFI_SUCCESS    *ret_root_dir is open (the caller closes it); *ret_device, when asked for,
 *                  is the partition's handle (the firmware's).
 *   EFI_NOT_FOUND  the device's path has no hard-drive node, the disk's media is a logical
 *                  partition, absent or too small, no valid table was found, or the table has no
 *                  partition of that type.
 *   other          the firmware's status: the device has no device path, the disk or the
 *                  partition could not be located, the disk has no Block I/O, or the partition's
 *                  file system could not be opened. */
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_HANDLE *ret_device,
                          EFI_FILE_PROTOCOL **ret_root_dir);

/* Checks the table header at one LBA and searches its entries for `type`; when
 * ret_alternate_lba is given it receives the header's AlternateLBA right after the read.
 *   EFI_SUCCESS    *ret_hd is the hard-drive node of the first partition of that type.
 *   EFI_NOT_FOUND  the header fails a check, or the valid table holds no partition of that type;
 *                  also a read that the firmware answered with EFI_NOT_FOUND. The search ends.
 *   EFI_CRC_ERROR  the entry array does not match its CRC-32, or the CRC could not be computed.
 *   other          a read failed with that status, or (EFI_OUT_OF_RESOURCES) a buffer sized
 *                  from the header could not be allocated, or (EFI_INVALID_PARAMETER) the entry
 *                  array lies beyond the last addressable block. The search goes on elsewhere. */
EFI_STATUS try_gpt(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_alternate_lba, const EFI_GUID *type,
                   HARDDRIVE_DEVICE_PATH *ret_hd);

/* The unique partition GUID of the first GPT hard-drive node of the device's path, in upper-case
 * text; NULL for a NULL device, a device without a path or a path without such a node. The
 * caller frees the string. */
char16_t *device_partition_uuid_string(EFI_HANDLE device);
