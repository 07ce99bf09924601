/* The world itself: tables, activation and the halt escape. */
#include "fake-firmware.h"

#include <cstdio>
#include <cstdlib>

#include "chid.h"
#include "console.h"
#include "util.h"
#include "log.h"
#include "clock.h"
#include "vmm.h"

namespace fake {

// At most one world is in force. Activating a second replaces the first without remembering it, so
// the outer world has to be activated again afterwards, as halt_text and in_world do.
Firmware *current = nullptr;

void install_memory_services(EFI_BOOT_SERVICES &bs);
void install_boot_services(EFI_BOOT_SERVICES &bs);
void install_device_path_services(EFI_BOOT_SERVICES &bs);
void install_monotonic_count_service(EFI_BOOT_SERVICES &bs);
void install_time_service(EFI_RUNTIME_SERVICES &rt);

// Builds the world without putting it in force; activate does that. The system table points at
// members of this same object, so a copied or moved Firmware would still refer to the old one.
Firmware::Firmware() {
        st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        // UEFI packs the major revision in the high 16 bits and the minor in the low ones: 2.70 is
        // 0x00020046.
        st.Hdr.Revision = (2U << 16) | 70U;
        st.Hdr.HeaderSize = sizeof(st);
        st.FirmwareRevision = 0x10000;
        st.FirmwareVendor = vendor.data();
        st.BootServices = &bs;
        st.RuntimeServices = &rt;
        bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
        bs.Hdr.HeaderSize = sizeof(bs);
        rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
        rt.Hdr.HeaderSize = sizeof(rt);

        con_out.init();
        st.ConOut = &con_out.proto;
        st.StdErr = &con_out.proto;
        rng.init();

        install_memory_services(bs);
        install_boot_services(bs);
        install_device_path_services(bs);
        install_monotonic_count_service(bs);
        install_time_service(rt);
        variables.install(*this);
        images.install(*this);
        security.install(*this);
        tcg2.install(*this);
        cc.install(*this);
        files.install(*this);
        device_path_text.install(*this);
        shim.install(*this);
        disks.install(*this);
        crc32.install(*this);
        dt_fixup.install(*this);
        gop.install(*this);
        console_control.install(*this);
        events.install(*this);
        watchdog.install(*this);
        con_in.install(*this);
        reset.install(*this);

        image_handle = handles.create();
        loaded_image.Revision = 0x1000;
        loaded_image.SystemTable = &st;
        /* A plausible, page-aligned load address for code that mixes it into values. */
        loaded_image.ImageBase = (void *) (uintptr_t) 0x47ab0000;
        loaded_image.ImageSize = 0x20000;
        loaded_image.ImageCodeType = EfiLoaderCode;
        loaded_image.ImageDataType = EfiLoaderData;
        handles.install(image_handle, LoadedImageProtocolGuid, &loaded_image);
}

Firmware::~Firmware() {
        if (current == this)
                deactivate();
}

// The globals reset here outlive a world, so values left from an earlier one must go. The world's
// own records, such as stalls, are kept when it is activated again.
void Firmware::activate() {
        current = this;
        ST = &st;
        BS = &bs;
        RT = &rt;
        log_count = 0;
        assertion_in_progress = false;
        counter_frequency = 0;
        chid_smbios_cached = false;
        console_input_forget();
        vmm_cache = -1;
}

// Does nothing unless this world is in force, so a second call, as from the destructor, is
// harmless. Blocks still held are released unreported, hence leak checks must come first.
void Firmware::deactivate() {
        if (current != this)
                return;
        /* Memory freed after this point goes to the C library, never to a dead world. */
        memory.release_all();
        ST = nullptr;
        BS = nullptr;
        RT = nullptr;
        current = nullptr;
}

// Must follow every change to config_tables: growing the vector can move its storage and leave the
// system table with a stale pointer.
void Firmware::sync_config_tables() {
        st.NumberOfTableEntries = config_tables.size();
        st.ConfigurationTable = config_tables.empty() ? nullptr : config_tables.data();
}

void Firmware::add_config_table(const EFI_GUID &guid, void *table) {
        config_tables.push_back({ guid, table });
        sync_config_tables();
}

uint64_t Firmware::stalled_total() const {
        uint64_t t = 0;
        for (uint64_t s : stalls)
                t += s;
        return t;
}

// setjmp returns 0 at first and nonzero when a halt jumps back. The jump skips the rest of fn,
// cleanup included, so the fixture omits its leak checks once halted is set.
bool Firmware::run_to_halt(const std::function<void()> &fn) {
        jmp_buf escape;
        jmp_buf *saved = halt_escape;
        halt_escape = &escape;
        if (setjmp(escape) != 0) {
                halt_escape = saved;
                halted = true;
                return true;
        }
        fn();
        // The escape buffer lives in this frame, so the pointer must not outlast it; restoring the
        // saved one also lets runs nest.
        halt_escape = saved;
        return false;
}

// Encodes each 16-bit unit by itself, in one to three bytes: 0xE9 gives C3 A9, and 0x20AC gives E2
// 82 AC.
std::string to_utf8(const std::u16string &s) {
        std::string r;
        for (char16_t c : s) {
                if (c < 0x80)
                        r += (char) c;
                else if (c < 0x800) {
                        r += (char) (0xC0 | (c >> 6));
                        r += (char) (0x80 | (c & 0x3F));
                } else {
                        r += (char) (0xE0 | (c >> 12));
                        r += (char) (0x80 | ((c >> 6) & 0x3F));
                        r += (char) (0x80 | (c & 0x3F));
                }
        }
        return r;
}

std::u16string to_u16(const std::string &s) {
        std::u16string r;
        // Reading bytes as unsigned keeps 0xE9 as 0x00E9 where a signed char would extend to
        // 0xFFE9. UTF-8 sequences are not decoded: each byte becomes one unit.
        for (unsigned char c : s)
                r += (char16_t) c;
        return r;
}

} // namespace fake
