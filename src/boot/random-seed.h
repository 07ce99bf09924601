/* The random seed refresh: every reachable source of entropy hashed into one key, from which a new
 * seed for the ESP's seed file and a new random-seed table for the kernel are derived. */
#pragma once

#include "efi.h"

/* Runs once per boot on the open root directory of the ESP, which stays open and belongs to the
 * caller.
 *
 * EFI_SUCCESS             the seed file and the table were renewed; or a system token of 1 to
 *                         31 bytes on a boot that neither the firmware nor a previous table
 *                         seeded, in which case nothing was changed
 * EFI_NOT_FOUND           not seeded by the firmware or a previous table, and Secure Boot is
 *                         on, or there is no system token (or an empty one); or there is no
 *                         seed file; nothing was changed
 * EFI_WRITE_PROTECTED     the volume cannot be written; nothing was changed
 * EFI_INVALID_PARAMETER   the seed file is shorter than 32 or longer than 32768 bytes
 * EFI_PROTOCOL_ERROR      the file read or wrote fewer bytes than asked
 * other errors            the firmware's status of the call that failed: the token read (when
 *                         not seeded), Open, GetInfo, Read, SetPosition, Write, Flush, the
 *                         monotonic counter (when not seeded), the table's allocation or install
 *
 * Failures up to the file writes change nothing; a failed file write leaves no new table; a
 * failed table allocation or install leaves the new file seed and the previous table in place. */
EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir);

/* "LoaderFeatures" bit: the boot loader has refreshed the random seed already. */
#define LOADER_FEATURE_RANDOM_SEED (UINT64_C(1) << 6)

/* The boot road's step: the seed refresh on the ESP of the disk the image was loaded from,
 * unless the image came from no device or the loader announced it has done it. Silent; nothing
 * it meets ends the road. */
void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
