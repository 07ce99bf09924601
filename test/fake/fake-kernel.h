/* What a Linux kernel does with the firmware once started, for tests that play the kernel. */
#pragma once

#include <cstdint>
#include <vector>

#include "efi.h"

namespace fake {

/* The initrd media device path as the kernel spells it (GUID 5568e427-68fc-4f3d-ac74-ca555231cc68):
 * written out byte by byte, independently of the system's own definition. */
extern const uint8_t initrd_media_path[24];

/* The kernel's initrd fetch: path lookup, Load File 2, size query, read. The protocol found is
 * handed back when asked for. */
EFI_STATUS kernel_fetch_initrd(std::vector<uint8_t> *ret, EFI_LOAD_FILE2_PROTOCOL **ret_protocol = nullptr);

} // namespace fake
