#pragma once
/* The confidential-computing measurement protocol: a capability record the test shapes, a
 * configurable PCR-to-register mapping, and a HashLogExtendEvent that records like the TCG2 one.
 * Absent until a test installs it. */
#include <cstdint>
#include <map>
#include <vector>

#include "efi.h"
#include "fake-tcg2.h"

namespace fake {

struct Firmware;

struct Cc {
        EFI_CC_MEASUREMENT_PROTOCOL proto{};
        EFI_HANDLE handle = nullptr; /* null while absent */

        uint32_t supported_event_logs = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
        EFI_STATUS capability_status = EFI_SUCCESS; /* a failing GetCapability writes nothing */
        std::vector<uint8_t> capability_sizes; /* the Size byte each GetCapability was handed */

        /* PCR to register as a TDX guest maps them (PCR 0 to MRTD, 1 and 7 to RTMR0, 2 to 6 to
         * RTMR1, 8 to 15 to RTMR2); an unmapped PCR is EFI_INVALID_PARAMETER. map_status, when
         * not success, is answered for every PCR. */
        std::map<uint32_t, uint32_t> mr_map;
        EFI_STATUS map_status = EFI_SUCCESS;
        std::vector<uint32_t> map_calls; /* the PCR of each call */

        std::vector<EFI_STATUS> extend_results;
        std::vector<ExtendCall> extends;

        /* Called once by the world's constructor; the protocol starts absent. */
        void install(Firmware &fw);
        /* Installs or withdraws the protocol on its own handle (needs an active world). */
        void set_present(bool present);
};

} // namespace fake
