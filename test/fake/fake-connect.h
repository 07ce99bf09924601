#pragma once
/* ConnectController: recorded per handle. No driver binds in the fake world, so every call
 * answers EFI_NOT_FOUND, as the firmware does for a handle no driver supports, unless a test asks
 * for another status. */
#include <cstdint>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct Connect {
        struct Call {
                EFI_HANDLE controller;
                bool driver_list;
                bool remaining_path;
                bool recursive;
        };
        std::vector<Call> calls;
        EFI_STATUS status = EFI_NOT_FOUND;
        size_t count(EFI_HANDLE h) const;
        void install(Firmware &fw);
};

} // namespace fake
