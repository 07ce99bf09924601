/* SMBIOS tables, built and published as a firmware does. */
#include "fake-smbios.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fake-firmware.h"

namespace fake {

// Appends one structure to the table that publish later exposes to the current world. The typed
// builders all end here, which keeps handles counting up from 0, and they return the object so
// that calls can be chained. publish copies the finished table against a guard page, writes the
// entry points into the first page of the same mapping and registers them. Later changes to table,
// v3 or v2 stay unseen until the next publish. The published memory lasts until then or until the
// object is destroyed.
Smbios &Smbios::structure(uint8_t type, std::vector<uint8_t> formatted, const std::vector<std::string> &strings) {
        uint16_t handle = next_handle++;
        table.push_back(type);
        // The length is one byte and counts the 4 header bytes, so formatted can hold at most 251
        // bytes.
        table.push_back((uint8_t) (4 + formatted.size()));
        table.push_back((uint8_t) handle);
        table.push_back((uint8_t) (handle >> 8));
        table.insert(table.end(), formatted.begin(), formatted.end());
        for (const std::string &s : strings) {
                table.insert(table.end(), s.begin(), s.end());
                table.push_back(0);
        }
        // An extra NUL closes the string set: "ab" alone gives a, b, 0, 0.
        if (strings.empty())
                table.push_back(0);
        table.push_back(0);
        return *this;
}

Smbios &Smbios::raw(const std::vector<uint8_t> &bytes) {
        table.insert(table.end(), bytes.begin(), bytes.end());
        return *this;
}

Smbios &Smbios::end_of_table() {
        return structure(127, {}, {});
}

/* Numbers the non-empty strings in order and writes each number at its field's offset. */
static void string_fields(std::vector<uint8_t> &formatted, std::vector<std::string> &strings,
                          const std::vector<std::pair<size_t, std::string>> &fields) {
        for (const auto &[offset, value] : fields) {
                // Offsets count from the start of the structure, but formatted begins after the
                // 4-byte header: 0x19 becomes index 21. A field beyond the chosen length is
                // dropped with its string, so numbering stays without gaps.
                if (value.empty() || offset - 4 >= formatted.size())
                        continue;
                // Numbers start at 1, as 0 means no string, hence the push before the size is
                // read. If the manufacturer is empty, the product name gets number 1.
                strings.push_back(value);
                formatted[offset - 4] = (uint8_t) strings.size();
        }
}

// length includes the header and must be at least 4. The default 27 gives 23 bytes, just enough
// for the family field at 0x1A, index 22.
Smbios &Smbios::system_information(const std::string &manufacturer, const std::string &product_name,
                                   const std::string &sku, const std::string &family, uint8_t length) {
        std::vector<uint8_t> formatted(length - 4, 0);
        std::vector<std::string> strings;
        string_fields(formatted, strings, { { 4, manufacturer }, { 5, product_name }, { 0x19, sku }, { 0x1A, family } });
        return structure(1, formatted, strings);
}

Smbios &Smbios::baseboard(const std::string &manufacturer, const std::string &product) {
        std::vector<uint8_t> formatted(15 - 4, 0);
        std::vector<std::string> strings;
        string_fields(formatted, strings, { { 4, manufacturer }, { 5, product } });
        return structure(2, formatted, strings);
}

Smbios &Smbios::oem_strings(const std::vector<std::string> &strings) {
        return structure(11, { (uint8_t) strings.size() }, strings);
}

Smbios &Smbios::bios_information(bool virtual_machine) {
        std::vector<uint8_t> formatted(24 - 4, 0);
        formatted[0x13 - 4] = virtual_machine ? 0x10 : 0;
        return structure(0, formatted, {});
}

// Writes the low n bytes of v, lowest first: 0x1234 with n = 2 becomes 34 12. Higher bits are
// dropped.
static void put_le(uint8_t *p, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; i++)
                p[i] = (uint8_t) (v >> (8 * i));
}

// copy, ep3 and ep2 all point into the one mapping, so they are cleared along with it. Calling
// this with nothing mapped is harmless.
void Smbios::release() {
        if (mapping)
                munmap(mapping, mapping_size);
        mapping = copy = ep3 = ep2 = nullptr;
        mapping_size = 0;
}

void Smbios::publish() {
        release();

        /* A firmware has one table per GUID: what an earlier publish registered goes. */
        auto &tables = current->config_tables;
        std::erase_if(tables, [](const EFI_CONFIGURATION_TABLE &t) {
                return efi_guid_equal(&t.VendorGuid, &Smbios3TableGuid) ||
                       efi_guid_equal(&t.VendorGuid, &SmbiosTableGuid);
        });
        current->sync_config_tables();

        /* One page for the entry points, the table's pages, and a guard page right after the
         * table's last byte. */
        size_t page = (size_t) sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages. With 4096-byte pages a 5000-byte table takes 2, the guard
        // starts at 12288 and the copy at 7288, ending exactly at the guard. An empty table takes
        // none, and copy equals guard.
        size_t table_pages = (table.size() + page - 1) / page;
        mapping_size = (2 + table_pages) * page;
        void *m = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (m == MAP_FAILED)
                abort();
        mapping = (uint8_t *) m;
        uint8_t *guard = mapping + (1 + table_pages) * page;
        if (mprotect(guard, page, PROT_NONE) != 0)
                abort();
        copy = guard - table.size();
        if (!table.empty())
                memcpy(copy, table.data(), table.size());

        uint64_t address = (uint64_t) (uintptr_t) copy;
        if (v3.present) {
                ep3 = mapping;
                std::string anchor = v3.anchor.empty() ? "_SM3_" : v3.anchor;
                // Copies no more than the field's 5 bytes; a shorter anchor is followed by zeros,
                // since the anonymous mapping starts zeroed.
                memcpy(ep3, anchor.data(), std::min<size_t>(anchor.size(), 5));
                ep3[6] = v3.length.value_or(24);
                ep3[7] = 3; /* version 3.0 */
                ep3[0x0A] = 1; /* entry point revision */
                put_le(ep3 + 0x0C, v3.table_size.value_or(table.size()), 4);
                put_le(ep3 + 0x10, v3.table_address.value_or(address), 8);
                /* The checksum is left wrong on purpose: nothing is to depend on it. */
                current->add_config_table(Smbios3TableGuid, ep3);
        }
        if (v2.present) {
                // Both entry points share the first page; offset 64 lies well past the 24 bytes of
                // the 3.x one.
                ep2 = mapping + 64;
                std::string anchor = v2.anchor.empty() ? "_SM_" : v2.anchor;
                memcpy(ep2, anchor.data(), std::min<size_t>(anchor.size(), 4));
                ep2[5] = v2.length.value_or(31);
                ep2[6] = 2;
                ep2[7] = 8; /* version 2.8 */
                memcpy(ep2 + 0x10, "_DMI_", 5);
                // This field has 2 bytes, so it can state a size of at most 65535; the 3.x entry
                // point has 4 bytes for it.
                put_le(ep2 + 0x16, v2.table_size.value_or(table.size()), 2);
                put_le(ep2 + 0x18, v2.table_address.value_or(address), 4);
                current->add_config_table(SmbiosTableGuid, ep2);
        }
}

Smbios::~Smbios() {
        release();
}

} // namespace fake
