#pragma once
/* shim's lock protocol, absent until a test installs it. Its verification function answers from a
 * script: the statuses queued in `verdicts`, in order, while any are left; after that EFI_SUCCESS
 * for an image whose bytes are in `trusted` (signed for shim) and `refuse_status` for any other.
 * Every call is recorded with the bytes it was handed. */
#include <cstdint>
#include <deque>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct Shim {
        SHIM_LOCK_PROTOCOL proto{};
        EFI_HANDLE handle = nullptr; /* null while absent */

        std::deque<EFI_STATUS> verdicts;
        std::vector<std::vector<uint8_t>> trusted;
        EFI_STATUS refuse_status = EFI_SECURITY_VIOLATION;
        /* Off: calls keep no copy of the bytes (for sizes that only claim a large buffer); the
         * verdict then comes from `verdicts` alone, or refuse_status. */
        bool read_bytes = true;

        struct Call {
                const void *buffer;
                uint32_t size;
                std::vector<uint8_t> bytes; /* a copy of what the buffer held, when read_bytes */
                EFI_STATUS result;
        };
        std::vector<Call> calls;

        /* Called once by the world's constructor: fills in the function, installs nothing. */
        void install(Firmware &fw);
        /* Installs or withdraws the protocol on its own handle (needs an active world). */
        void set_present(bool present);
};

} // namespace fake
