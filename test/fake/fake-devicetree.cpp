/* The devicetree fix-up protocol and the world's check of the devicetree configuration table. */
#include "fake-firmware.h"

#include <cstring>

#include "fdt-builder.h"

namespace fake {

// Answers fix-up requests on a devicetree in the way the test's mode selects, after checking the
// arguments, magic and size. dt_fixup() wraps the answer and records the input blob, sizes and
// result; set_present() puts the protocol on a handle of its own or takes it away. Separately, the
// world can check that no devicetree table points at freed pages.
static EFI_STATUS dt_fixup_answer(DtFixup &d, void *fdt, UINTN *buffer_size, uint32_t flags,
                                  std::vector<uint8_t> *seen) {
        if (!fdt || !buffer_size || flags == 0 || (flags & ~(EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY)))
                return EFI_INVALID_PARAMETER;
        // The magic and the total size lie in the first 8 bytes, which are copied out next.
        if (*buffer_size < 8)
                return EFI_INVALID_PARAMETER;

        std::vector<uint8_t> header((const uint8_t *) fdt, (const uint8_t *) fdt + 8);
        if (fdt_get(header, FDT_MAGIC_AT) != 0xd00dfeed)
                return EFI_INVALID_PARAMETER;
        size_t totalsize = fdt_get(header, FDT_TOTALSIZE_AT);
        if (totalsize > *buffer_size)
                return EFI_INVALID_PARAMETER;
        // Copied before any patching, so the record shows the tree as it was passed in; it stays
        // empty for requests refused above.
        seen->assign((const uint8_t *) fdt, (const uint8_t *) fdt + totalsize);

        switch (d.mode) {
        case DtFixup::Mode::Patch: {
                // With a tree of 1000 bytes and a patch of 24, a buffer below 1024 is refused and
                // told 1024; otherwise the patch lands at offset 1000 and the size field becomes
                // 1024.
                size_t needed = totalsize + d.patch.size();
                if (*buffer_size < needed) {
                        *buffer_size = needed;
                        return EFI_BUFFER_TOO_SMALL;
                }
                std::memcpy((uint8_t *) fdt + totalsize, d.patch.data(), d.patch.size());
                std::vector<uint8_t> size_field(4);
                fdt_set(size_field, 0, (uint32_t) needed);
                std::memcpy((uint8_t *) fdt + FDT_TOTALSIZE_AT, size_field.data(), 4);
                return EFI_SUCCESS;
        }
        // Each retry is asked for one more page, so a caller that loops until success would not
        // end.
        case DtFixup::Mode::AskAlways:
                *buffer_size += EFI_PAGE_SIZE;
                return EFI_BUFFER_TOO_SMALL;
        case DtFixup::Mode::ReportSize:
                *buffer_size = d.reported_size;
                return EFI_BUFFER_TOO_SMALL;
        case DtFixup::Mode::Fail:
                return d.fail_status;
        }
        return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI dt_fixup(EFI_DT_FIXUP_PROTOCOL *This, void *fdt, UINTN *buffer_size, UINT32 flags) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        DtFixup &d = current->dt_fixup;
        // The incoming size is noted first because the answer may overwrite it.
        DtFixup::Call call{ fdt, buffer_size ? (size_t) *buffer_size : 0, flags, {}, 0, EFI_SUCCESS };
        call.result = dt_fixup_answer(d, fdt, buffer_size, flags, &call.blob);
        call.size_out = buffer_size ? (size_t) *buffer_size : 0;
        d.calls.push_back(std::move(call));
        return d.calls.back().result;
}

void DtFixup::install(Firmware &fw) {
        proto.Revision = 0x00010000;
        proto.Fixup = dt_fixup;
}

void DtFixup::set_present(bool present) {
        Handles &h = current->handles;
        if (present && !handle) {
                handle = h.create();
                h.install(handle, DtFixupProtocolGuid, &proto);
        } else if (!present && handle) {
                h.uninstall(handle, DtFixupProtocolGuid, &proto);
                h.destroy(handle);
                handle = nullptr;
        }
}

void Firmware::check_devicetree_table() {
        for (const EFI_CONFIGURATION_TABLE &t : config_tables)
                if (efi_guid_equal(&t.VendorGuid, &DtbTableGuid) && memory.in_freed_pages(t.VendorTable))
                        ADD_FAILURE() << "the devicetree configuration table points at freed pages: "
                                      << t.VendorTable;
}

} // namespace fake
