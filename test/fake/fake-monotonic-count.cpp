/* GetNextMonotonicCount: one boot's counter, as the standard describes it. */
#include "fake-firmware.h"

namespace fake {

// Hands out the current world's counter values one after another. The call is counted before the
// null and status checks, so one they turn away still raises calls but neither advances next nor
// enters handed.
static EFI_STATUS EFIAPI fake_get_next_monotonic_count(UINT64 *count) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        MonotonicCounter &m = current->monotonic;
        m.calls++;
        if (!count)
                return EFI_INVALID_PARAMETER;
        if (m.status != EFI_SUCCESS)
                return m.status;
        *count = m.next++;
        m.handed.push_back(*count);
        return EFI_SUCCESS;
}

void install_monotonic_count_service(EFI_BOOT_SERVICES &bs) {
        bs.GetNextMonotonicCount = fake_get_next_monotonic_count;
}

} // namespace fake
