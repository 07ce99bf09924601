/* The SMBIOS walk over arbitrary structure tables, and the .hwids match over the same bytes. The
 * table ends at an inaccessible page, so any read past its declared end faults. Every structure
 * found must lie within the table with the room it reports, every string handed out must lie
 * there and end there, and a matched .hwids entry must be one of the section's whole entries. */
#include <cstring>
#include <vector>

#include "chid.h"
#include "fuzz-world.h"
#include "smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        fake::Smbios &smbios = world.fw.smbios;
        smbios.table.assign(data, data + size);
        smbios.v3.present = true;
        smbios.publish();
        const uint8_t *table = smbios.published_table();

        for (uint8_t type : { 0, 1, 2, 11, 127, 200 })
                for (size_t min_length : { 0, 4, 8, 27 }) {
                        size_t left = 1;
                        const SmbiosHeader *h = smbios_find_structure(type, min_length, &left);
                        if (!h) {
                                FUZZ_CHECK(left == 0);
                                continue;
                        }
                        FUZZ_CHECK((const uint8_t *) h >= table && (const uint8_t *) h + left == table + size);
                        FUZZ_CHECK(left >= 4 && h->length <= left && h->length >= min_length && h->type == type);
                        for (uint64_t nr = 0; nr < 6; nr++)
                                if (const char *s = smbios_get_string(h, nr, left))
                                        fuzz_check_string_within(s, table, size);
                }

        if (const char *v = smbios_find_oem_string("a"))
                fuzz_check_string_within(v, table, size);

        SmbiosRawInfo info;
        smbios_raw_info_populate(&info);
        for (const char *s : { info.manufacturer, info.product_name, info.product_sku, info.family,
                               info.baseboard_manufacturer, info.baseboard_product })
                if (s)
                        fuzz_check_string_within(s, table, size);
        (void) smbios_describes_vm();

        /* The same bytes as a .hwids section, matched against this table's strings. */
        if (size > 0) {
                std::vector<uint8_t> hwids(data, data + size);
                const HwidEntry *entry = nullptr;
                EFI_STATUS err = chid_match(hwids.data(), hwids.size(), &entry);
                FUZZ_CHECK(IN_SET(err, EFI_SUCCESS, EFI_NOT_FOUND, EFI_UNSUPPORTED));
                if (err == EFI_SUCCESS) {
                        size_t at = (const uint8_t *) entry - hwids.data();
                        FUZZ_CHECK(at % sizeof(HwidEntry) == 0 && at + 2 * sizeof(HwidEntry) <= size);
                } else
                        FUZZ_CHECK(entry == nullptr);
        }
        return 0;
}
