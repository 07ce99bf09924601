/* shim's lock protocol. */
#include "fake-firmware.h"

#include <algorithm>

namespace fake {

// Decides on an image from the current world's Shim and logs the call with its result. The bytes
// are copied first because trusted is searched by content: length and every byte must match.
static EFI_STATUS EFIAPI shim_verify(void *buffer, UINT32 size) {
        FAKE_FAIL_POINT(EFI_SECURITY_VIOLATION);
        Shim &s = current->shim;
        std::vector<uint8_t> bytes;
        if (buffer && s.read_bytes)
                bytes.assign((const uint8_t *) buffer, (const uint8_t *) buffer + size);

        EFI_STATUS r;
        // A queued verdict outranks the other rules, even for a null buffer, and is used up. With
        // one refusal queued, a trusted image is refused once and then accepted.
        if (!s.verdicts.empty()) {
                r = s.verdicts.front();
                s.verdicts.pop_front();
        } else if (!buffer)
                r = EFI_INVALID_PARAMETER;
        else if (!s.read_bytes)
                r = s.refuse_status;
        else
                r = std::find(s.trusted.begin(), s.trusted.end(), bytes) != s.trusted.end() ? EFI_SUCCESS :
                                                                                               s.refuse_status;
        s.calls.push_back({ buffer, size, std::move(bytes), r });
        return r;
}

void Shim::install(Firmware &fw) {
        proto.Verify = shim_verify;
}

// Publishes proto as it stands, so install must have set Verify before. Repeating a request
// changes nothing.
void Shim::set_present(bool present) {
        Handles &h = current->handles;
        if (present && !handle) {
                handle = h.create();
                h.install(handle, ShimLockGuid, &proto);
        } else if (!present && handle) {
                h.uninstall(handle, ShimLockGuid, &proto);
                h.destroy(handle);
                handle = nullptr;
        }
}

} // namespace fake
