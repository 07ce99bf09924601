#pragma once
/* CalculateCrc32: the CRC-32 of the UEFI standard (zlib's), every call recorded, with a failure
 * switch that answers EFI_INVALID_PARAMETER from a chosen call on. */
#include <cstdint>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct Crc32 {
        std::vector<size_t> call_sizes; /* the DataSize of every call, in order */
        int64_t fail_from_call = -1;    /* counted from 0; -1: never */
        void install(Firmware &fw);
};

/* The CRC-32 of any size (zlib takes at most 4 GiB per call). */
uint32_t crc32_of(const void *data, size_t size);

} // namespace fake
