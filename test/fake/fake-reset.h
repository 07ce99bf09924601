#pragma once
/* ResetSystem: recorded; it ends the run the way the halt loop does (the escape of
 * Firmware::run_to_halt), since a reset never returns. Without an escape armed the process aborts,
 * for death tests. Set `returns` to model a firmware whose reset comes back. */
#include <cstdint>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct Reset {
        struct Call {
                EFI_RESET_TYPE type;
                EFI_STATUS status;
                uint64_t data_size;
        };
        std::vector<Call> calls;
        bool returns = false;
        void install(Firmware &fw);
};

} // namespace fake
