/* SetWatchdogTimer: recorded, never firing. */
#include "fake-firmware.h"

namespace fake {

// Logs each SetWatchdogTimer call in the current world, stamped with `events.now`; of the data
// only its presence is kept, and success is answered.
static EFI_STATUS EFIAPI fake_set_watchdog_timer(UINTN timeout, UINT64 code, UINTN data_size, CHAR16 *data) {
        FAKE_COUNT_CALL();
        current->watchdog.calls.push_back({ timeout, code, data_size, data != nullptr, current->events.now });
        return EFI_SUCCESS;
}

void Watchdog::install(Firmware &fw) {
        fw.bs.SetWatchdogTimer = fake_set_watchdog_timer;
}

} // namespace fake
