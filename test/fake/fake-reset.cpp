/* ResetSystem: the end of the run. */
#include "fake-firmware.h"

#include <cstdio>
#include <cstdlib>

namespace fake {

// Logs the request first, since nothing after the jump or the abort would run, then picks an
// ending: a plain return if returns is set, else a longjmp to halt_escape, else the console text
// on stderr and abort.
static void EFIAPI fake_reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const void *data) {
        FAKE_COUNT_CALL();
        Firmware *fw = current;
        fw->reset.calls.push_back({ type, status, data_size });
        if (fw->reset.returns)
                return;
        if (fw->halt_escape)
                longjmp(*fw->halt_escape, 1);
        std::fprintf(stderr, "fake firmware: reset; console:\n%s\n", fw->con_out.text().c_str());
        std::fflush(stderr);
        std::abort();
}

void Reset::install(Firmware &fw) {
        fw.rt.ResetSystem = fake_reset_system;
}

} // namespace fake
