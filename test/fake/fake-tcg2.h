#pragma once
/* The TCG2 protocol: a TPM whose capability record the test shapes, and a HashLogExtendEvent that
 * records what it was handed (flags, register, event record, hashed bytes) and hashes nothing.
 * Absent until a test installs it. The measurement records of the confidential-computing
 * protocol (fake-cc) are kept the same way. */
#include <cstdint>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

/* One HashLogExtendEvent call as the firmware saw it. */
struct ExtendCall {
        uint64_t flags;
        uint32_t index;      /* the record's PCRIndex (TCG2) or MrIndex (CC) field */
        uint32_t event_type; /* the record's EventType field */
        /* The record's bytes: its whole pool allocation when it is one (so a Size field that
         * disagrees with the allocation shows), else Size bytes. */
        std::vector<uint8_t> event;
        EFI_PHYSICAL_ADDRESS data_address;
        uint64_t data_size;
        std::vector<uint8_t> data; /* a copy of the hashed buffer */
        EFI_STATUS result;
};

/* Records one call and answers results[n] for the n-th call (success beyond the list). */
EFI_STATUS record_extend(std::vector<ExtendCall> &calls, const std::vector<EFI_STATUS> &results, uint64_t flags,
                         EFI_PHYSICAL_ADDRESS data, uint64_t data_size, const void *event);

struct Tcg2 {
        /* Current: the 36-byte record of StructureVersion 1.1. V1_0: the smaller record of the first
         * protocol revision (StructureVersion 1.0, Size 18), whose present flag is byte 10. */
        enum class Layout { Current, V1_0 };

        EFI_TCG2_PROTOCOL proto{};
        EFI_HANDLE handle = nullptr; /* null while absent */

        Layout layout = Layout::Current;
        bool present_flag = true;        /* TPMPresentFlag, byte 16 */
        bool v1_0_present_flag = false;  /* byte 10, written in the V1_0 layout only */
        uint32_t hash_algorithm_bitmap = 0x2; /* SHA-256; bytes 8 to 11 of the current layout */
        uint32_t supported_event_logs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        EFI_STATUS capability_status = EFI_SUCCESS; /* a failing GetCapability writes nothing */

        /* What each GetCapability was handed: the Size byte, and whether the rest was zero. */
        struct CapabilityCall {
                uint8_t size;
                bool zeroed;
        };
        std::vector<CapabilityCall> capability_calls;

        std::vector<EFI_STATUS> extend_results;
        std::vector<ExtendCall> extends;

        /* Called once by the world's constructor; the protocol starts absent. */
        void install(Firmware &fw);
        /* Installs or withdraws the protocol on its own handle (needs an active world). */
        void set_present(bool present);
};

} // namespace fake
