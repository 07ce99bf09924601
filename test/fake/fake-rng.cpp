/* The RNG protocol: absent, a byte stream, or a failing device. */
#include "fake-firmware.h"

#include <cstring>

namespace fake {

// Serves random bytes from the current world's Rng, whose mode Rng::set switches together with the
// protocol's presence. Requests are logged before the argument check, so rejected ones show too.
static EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Rng &r = current->rng;
        r.calls.push_back({ algorithm == nullptr, length });
        if (!value || length == 0)
                return EFI_INVALID_PARAMETER;
        if (r.mode == Rng::Mode::Fail) {
                // A failing device may still touch the buffer: with length 8 and a 3-byte
                // fail_scribble, the last 5 bytes keep their old content.
                for (size_t i = 0; i < length && i < r.fail_scribble.size(); i++)
                        value[i] = r.fail_scribble[i];
                return r.fail_status;
        }
        // The cursor carries over between calls: from 0 with bytes {1, 2, 3}, two 2-byte requests
        // give 1, 2 and then 3, 1.
        for (size_t i = 0; i < length; i++)
                value[i] = r.bytes.empty() ? 0xA5 : r.bytes[r.cursor++ % r.bytes.size()];
        return EFI_SUCCESS;
}

void Rng::init() {
        proto.GetRNG = rng_get_rng;
}

} // namespace fake

namespace fake {

void Rng::set(Mode m) {
        mode = m;
        void *installed = current->handles.locate(RngProtocolGuid, nullptr);
        if (m != Mode::Absent && !installed)
                current->handles.install(current->handles.create(), RngProtocolGuid, &proto);
        else if (m == Mode::Absent && installed)
                for (EFI_HANDLE h : current->handles.with(RngProtocolGuid))
                        current->handles.uninstall(h, RngProtocolGuid, &proto);
}

} // namespace fake
