/* GetTime: the real-time clock of the runtime services. */
#include "fake-firmware.h"

namespace fake {

// Answers GetTime from the current world's clock; a null time pointer is refused before the
// scripted status is looked at, and the time is written only on success.
static EFI_STATUS EFIAPI fake_get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        RealTimeClock &c = current->clock;
        // Counted ahead of the checks below, so calls they refuse show too.
        c.calls++;
        if (capabilities)
                c.capability_requests++;
        if (!time)
                return EFI_INVALID_PARAMETER;
        if (c.status != EFI_SUCCESS)
                return c.status;
        *time = c.time;
        if (capabilities)
                *capabilities = { .Resolution = 1, .Accuracy = 50000000, .SetsToZero = 0 };
        return EFI_SUCCESS;
}

void install_time_service(EFI_RUNTIME_SERVICES &rt) {
        rt.GetTime = fake_get_time;
}

} // namespace fake
