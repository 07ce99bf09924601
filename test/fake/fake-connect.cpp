/* ConnectController: recorded. */
#include "fake-firmware.h"

namespace fake {

// Logs each ConnectController call in current->connect before checking the handle, then answers
// the configured status for a known handle; nothing gets connected.
static EFI_STATUS EFIAPI fake_connect_controller(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH *remaining,
                                                 BOOLEAN recursive) {
        Connect &c = current->connect;
        c.calls.push_back({ controller, drivers != nullptr, remaining != nullptr, (bool) recursive });
        if (!current->handles.find(controller))
                return EFI_INVALID_PARAMETER;
        return c.status;
}

size_t Connect::count(EFI_HANDLE h) const {
        size_t n = 0;
        for (const Call &call : calls)
                n += call.controller == h;
        return n;
}

// Disks::install sets the same slot, so whichever of the two runs last on a table answers the
// calls.
void Connect::install(Firmware &fw) {
        fw.bs.ConnectController = fake_connect_controller;
}

} // namespace fake
