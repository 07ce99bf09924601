/* The confidential-computing measurement protocol: capability record, PCR mapping, recording
 * HashLogExtendEvent, presence on a handle. */
#include "fake-firmware.h"

#include <cstring>

namespace fake {

// Answers the measurement protocol from the settings in current->cc and logs what each callback
// was asked there. Cc::install fills the function table and the default register map, and
// set_present then puts the protocol on a handle where callers can find it. The callbacks ignore
// This, so the active world decides which state is used.
static EFI_STATUS EFIAPI cc_get_capability(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_BOOT_SERVICE_CAPABILITY *caps) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Cc &c = current->cc;
        if (!caps)
                return EFI_INVALID_PARAMETER;
        size_t given = caps->Size;
        // Noted before the configured status is applied, so failed calls are listed too.
        c.capability_sizes.push_back((uint8_t) given);
        if (c.capability_status != EFI_SUCCESS)
                return c.capability_status;

        EFI_CC_BOOT_SERVICE_CAPABILITY r;
        std::memset(&r, 0, sizeof(r));
        r.Size = sizeof(r);
        r.StructureVersion = { 1, 0 };
        r.ProtocolVersion = { 1, 0 };
        r.HashAlgorithmBitmap = 0x4; /* SHA-384 */
        r.SupportedEventLogs = c.supported_event_logs;
        r.CcType = { 2, 0 }; /* TDX */
        // Copies no more than the caller has room for. If Size says 4, four bytes are written,
        // Size is then set to the full length and the answer is EFI_BUFFER_TOO_SMALL, so the
        // caller can retry with enough room.
        std::memcpy(caps, &r, given < sizeof(r) ? given : sizeof(r));
        caps->Size = sizeof(r);
        return given < sizeof(r) ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 pcr, UINT32 *mr) {
        FAKE_FAIL_POINT(EFI_INVALID_PARAMETER);
        Cc &c = current->cc;
        c.map_calls.push_back(pcr);
        if (!mr)
                return EFI_INVALID_PARAMETER;
        if (c.map_status != EFI_SUCCESS)
                return c.map_status;
        // With the default map PCR 4 gives register 2 and PCR 9 gives 3, while PCR 16 has no entry
        // and is refused.
        auto it = c.mr_map.find(pcr);
        if (it == c.mr_map.end())
                return EFI_INVALID_PARAMETER;
        *mr = it->second;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 flags,
                                                  EFI_PHYSICAL_ADDRESS data, UINT64 data_size, EFI_CC_EVENT *event) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Cc &c = current->cc;
        return record_extend(c.extends, c.extend_results, flags, data, data_size, event);
}

void Cc::install(Firmware &fw) {
        proto.GetCapability = cc_get_capability;
        proto.MapPcrToMrIndex = cc_map_pcr_to_mr_index;
        proto.HashLogExtendEvent = cc_hash_log_extend_event;
        mr_map = { { 0, 0 }, { 1, 1 }, { 7, 1 } };
        for (uint32_t pcr = 2; pcr <= 6; pcr++)
                mr_map[pcr] = 2;
        for (uint32_t pcr = 8; pcr <= 15; pcr++)
                mr_map[pcr] = 3;
}

// The handle doubles as the presence flag, so repeating a call changes nothing. The protocol is
// withdrawn before its handle is destroyed, and the null lets a later call create a new one.
void Cc::set_present(bool present) {
        Handles &h = current->handles;
        if (present && !handle) {
                handle = h.create();
                h.install(handle, CcMeasurementProtocolGuid, &proto);
        } else if (!present && handle) {
                h.uninstall(handle, CcMeasurementProtocolGuid, &proto);
                h.destroy(handle);
                handle = nullptr;
        }
}

} // namespace fake
