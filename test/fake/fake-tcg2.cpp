/* The TCG2 protocol: capability record, recording HashLogExtendEvent, presence on a handle. */
#include "fake-firmware.h"

#include <cstring>

namespace fake {

// Logs one measurement and answers it from a script. The position in calls selects the entry in
// results, and calls past its end succeed: with one error listed, the first call fails and the
// second returns EFI_SUCCESS. The lists are parameters, so the function is not tied to Tcg2, whose
// HashLogExtendEvent hook passes its own. Event and data are copied, so the record stays valid
// after the caller frees its buffers.
EFI_STATUS record_extend(std::vector<ExtendCall> &calls, const std::vector<EFI_STATUS> &results, uint64_t flags,
                         EFI_PHYSICAL_ADDRESS data, uint64_t data_size, const void *event) {
        size_t n = calls.size();
        EFI_STATUS r = n < results.size() ? results[n] : EFI_SUCCESS;

        ExtendCall c{};
        c.flags = flags;
        c.data_address = data;
        c.data_size = data_size;
        c.result = r;
        if (event) {
                /* Size, then the header: HeaderSize (4), HeaderVersion (2), index (4), type (4). */
                const uint8_t *e = (const uint8_t *) event;
                uint32_t size;
                // memcpy is used because index and type sit at the unaligned offsets 10 and 14. A
                // non-null event must have at least 18 readable bytes.
                std::memcpy(&size, e, 4);
                std::memcpy(&c.index, e + 10, 4);
                std::memcpy(&c.event_type, e + 14, 4);
                // If the event is the start of a known pool block, the block's size decides how
                // much is copied, whatever Size claims. For other pointers, Size is all there is
                // to go by.
                auto block = current->memory.pool.find(const_cast<void *>(event));
                size_t n_bytes = block != current->memory.pool.end() ? block->second.size : size;
                c.event.assign(e, e + n_bytes);
        }
        if (data && data_size > 0) {
                const uint8_t *d = (const uint8_t *) (uintptr_t) data;
                c.data.assign(d, d + data_size);
        }
        calls.push_back(std::move(c));
        // A null event is checked only after the push, so it still takes a place in calls and
        // thereby uses up an entry of results.
        if (!event)
                return EFI_INVALID_PARAMETER;
        return r;
}

static EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *caps) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Tcg2 &t = current->tcg2;
        if (!caps)
                return EFI_INVALID_PARAMETER;

        uint8_t *raw = (uint8_t *) caps;
        // Size must be read before the record is written over it. The loop starts at 1 to skip
        // Size itself and notes whether the caller cleared the rest; a Size of 0 or 1 counts as
        // zeroed.
        size_t given = caps->Size;
        bool zeroed = true;
        for (size_t i = 1; i < given; i++)
                if (raw[i] != 0)
                        zeroed = false;
        // Logged ahead of the status check, so calls that are made to fail are recorded as well.
        t.capability_calls.push_back({ (uint8_t) given, zeroed });
        if (t.capability_status != EFI_SUCCESS)
                return t.capability_status;

        uint8_t record[sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY)] = {};
        size_t size;
        if (t.layout == Tcg2::Layout::V1_0) {
                size = 18;
                record[1] = 1; /* StructureVersion 1.0 */
                record[3] = 1; /* ProtocolVersion 1.0 */
                record[EFI_TCG2_CAPABILITY_1_0_PRESENT_FLAG_OFFSET] = t.v1_0_present_flag;
        } else {
                size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
                EFI_TCG2_BOOT_SERVICE_CAPABILITY c{};
                c.StructureVersion = { 1, 1 };
                c.ProtocolVersion = { 1, 1 };
                c.HashAlgorithmBitmap = t.hash_algorithm_bitmap;
                c.SupportedEventLogs = t.supported_event_logs;
                c.MaxCommandSize = 4096;
                c.MaxResponseSize = 4096;
                c.ManufacturerID = 0x46414b45; /* "FAKE" */
                c.NumberOfPCRBanks = 1;
                c.ActivePcrBanks = 0x2; /* SHA-256 */
                std::memcpy(record, &c, sizeof(c));
        }
        // Size and the present flag are set after the branch because the copy of c would overwrite
        // them.
        record[0] = (uint8_t) size;
        record[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag)] = t.present_flag;

        /* As the standard says: a smaller record is filled as far as it goes, with the Size the
         * firmware needs. */
        std::memcpy(raw, record, given < size ? given : size);
        caps->Size = (uint8_t) size;
        return given < size ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *This, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                                    UINT64 data_size, EFI_TCG2_EVENT *event) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Tcg2 &t = current->tcg2;
        return record_extend(t.extends, t.extend_results, flags, data, data_size, event);
}

void Tcg2::install(Firmware &fw) {
        proto.GetCapability = tcg2_get_capability;
        proto.HashLogExtendEvent = tcg2_hash_log_extend_event;
}

// handle doubles as the presence flag. The protocol comes off before its handle is destroyed, and
// clearing handle lets a later call create a new one. install must have filled proto before.
void Tcg2::set_present(bool present) {
        Handles &h = current->handles;
        if (present && !handle) {
                handle = h.create();
                h.install(handle, Tcg2ProtocolGuid, &proto);
        } else if (!present && handle) {
                h.uninstall(handle, Tcg2ProtocolGuid, &proto);
                h.destroy(handle);
                handle = nullptr;
        }
}

} // namespace fake
