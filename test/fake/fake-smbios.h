#pragma once
/* The firmware's SMBIOS tables: a structure table built by a small builder and published through
 * a 3.x entry point, a 2.x entry point or both, as configuration tables. The table is copied into
 * memory below 4 GiB (the 2.x entry point holds a 32-bit address) and placed so that it ends right
 * at an inaccessible page: a read past the size the entry point declares faults.
 *
 * Each entry point's fields can be set to what a broken firmware would put there. */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

struct SmbiosEntryPoint {
        bool present = false;
        std::string anchor;                    /* unset: "_SM3_" or "_SM_" */
        std::optional<uint8_t> length;          /* unset: 24 or 31, the standard lengths */
        std::optional<uint64_t> table_size;     /* unset: the built table's size */
        std::optional<uint64_t> table_address;  /* unset: where the table lies */
};

struct Smbios {
        std::vector<uint8_t> table; /* the structure table, as built */
        SmbiosEntryPoint v3, v2;

        /* One structure: the header (type, length = 4 + formatted.size(), a handle), the rest of
         * the formatted area and its string set (two NULs when there are no strings). */
        Smbios &structure(uint8_t type, std::vector<uint8_t> formatted, const std::vector<std::string> &strings);
        /* Bytes appended as they are, for malformed tables. */
        Smbios &raw(const std::vector<uint8_t> &bytes);
        Smbios &end_of_table();

        /* The structures the system reads, with their string numbers filled in; an empty string
         * leaves its field at 0 (no string). */
        Smbios &system_information(const std::string &manufacturer, const std::string &product_name,
                                   const std::string &sku, const std::string &family, uint8_t length = 27);
        Smbios &baseboard(const std::string &manufacturer, const std::string &product);
        Smbios &oem_strings(const std::vector<std::string> &strings);
        Smbios &bios_information(bool virtual_machine);

        /* Copies the table out, builds the entry points that are present and registers them as
         * configuration tables of the active world, in place of any published before. */
        void publish();
        /* Where the published table lies. */
        const uint8_t *published_table() const { return copy; }

        ~Smbios();

private:
        uint8_t *mapping = nullptr;
        size_t mapping_size = 0;
        uint8_t *copy = nullptr;
        uint8_t *ep3 = nullptr, *ep2 = nullptr;
        uint16_t next_handle = 0;
        void release();
};

} // namespace fake
