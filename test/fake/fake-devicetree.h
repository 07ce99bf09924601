#pragma once
/* The devicetree fix-up protocol, absent until a test installs it. Fixup checks its arguments as
 * the protocol's definition asks (a blob with the devicetree magic that fits the buffer, flags
 * among apply-fix-ups and reserve-memory) and then behaves by mode:
 *   Patch          the fix-ups append `patch` after the blob and grow its totalsize by as much;
 *                  a buffer without room for that is answered with EFI_BUFFER_TOO_SMALL and the
 *                  size needed, so a blob whose pages lack the room is asked once for more
 *   AskAlways      every call asks for 4096 bytes more than it was offered
 *   ReportSize     every call asks for `reported_size` bytes (e.g. fewer than the blob holds)
 *   Fail           every call fails with `fail_status`
 * Every call is recorded with the bytes of the blob as handed over.
 *
 * The world also checks that the devicetree configuration table never points into freed pages:
 * FreePages and InstallConfigurationTable call Firmware::check_devicetree_table after every
 * change, so the check runs after every call of every test. */
#include <cstdint>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct DtFixup {
        enum class Mode { Patch, AskAlways, ReportSize, Fail };

        EFI_DT_FIXUP_PROTOCOL proto{};
        EFI_HANDLE handle = nullptr; /* null while absent */

        Mode mode = Mode::Patch;
        std::vector<uint8_t> patch = std::vector<uint8_t>(16, 0xF1);
        size_t reported_size = 0;
        EFI_STATUS fail_status = EFI_DEVICE_ERROR;

        struct Call {
                const void *fdt;
                size_t buffer_size; /* as offered */
                uint32_t flags;
                std::vector<uint8_t> blob; /* the blob's totalsize bytes, when the magic was there */
                size_t size_out;           /* *BufferSize on return */
                EFI_STATUS result;
        };
        std::vector<Call> calls;

        /* Called once by the world's constructor: fills in the function, installs nothing. */
        void install(Firmware &fw);
        /* Installs or withdraws the protocol on its own handle (needs an active world). */
        void set_present(bool present);
};

} // namespace fake
