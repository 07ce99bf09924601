#pragma once
/* Part of the fake firmware world (fake-firmware.h); filled in by the code that needs it. */
#include "efi.h"

namespace fake {

struct Firmware;

struct Images {
        /* Called once by the world's constructor to hook this service into the tables. */
        void install(Firmware &fw);
};

} // namespace fake
