/* The boot service CalculateCrc32. */
#include "fake-firmware.h"

#include <zlib.h>

namespace fake {

// Computes a CRC-32 in chunks that fit zlib's length type, carrying the running value from one to
// the next, and serves it as a boot service that records its calls.
uint32_t crc32_of(const void *data, size_t size) {
        uLong r = crc32(0L, Z_NULL, 0);
        const Bytef *p = (const Bytef *) data;
        while (size > 0) {
                uInt n = size > 0x40000000 ? 0x40000000 : (uInt) size;
                r = crc32(r, p, n);
                p += n;
                size -= n;
        }
        return (uint32_t) r;
}

static EFI_STATUS EFIAPI fake_calculate_crc32(const void *data, UINTN size, UINT32 *crc) {
        Crc32 &c = current->crc32;
        c.call_sizes.push_back(size);
        if (!data || !crc || size == 0)
                return EFI_INVALID_PARAMETER;
        FAKE_FAIL_POINT(EFI_INVALID_PARAMETER);
        // This call is already in the list: with fail_from_call at 2, calls 0 and 1 pass and the
        // third, making the size 3, fails.
        if (c.fail_from_call >= 0 && c.call_sizes.size() > (size_t) c.fail_from_call)
                return EFI_INVALID_PARAMETER;
        *crc = crc32_of(data, size);
        return EFI_SUCCESS;
}

void Crc32::install(Firmware &fw) {
        fw.bs.CalculateCrc32 = fake_calculate_crc32;
}

} // namespace fake
