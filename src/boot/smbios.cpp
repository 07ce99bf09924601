/* The SMBIOS structure table, walked in place. The table is the firmware's: its sizes and string
 * sets are checked, and no read goes at or past the end that its entry point declares. */
#include "smbios.h"

#include "efi-string.h"
#include "log.h"
#include "unaligned-fundamental.h"
#include "util.h"

#define SMBIOS3_ANCHOR "_SM3_"
#define SMBIOS3_ENTRY_POINT_LENGTH_MAX 24
#define SMBIOS2_ANCHOR "_SM_"
#define SMBIOS2_ENTRY_POINT_LENGTH_MAX 31

/* The structure table that an entry point describes. The 3.x entry point wins whenever it passes
 * its checks, even with an address of 0; checksums, versions and the 2.x intermediate anchor are
 * not looked at, since firmware gets them wrong without the table being wrong. */
static bool smbios_table(const uint8_t **ret_table, size_t *ret_size) {
        uint64_t address, size;

        const uint8_t *ep3 = (const uint8_t *) lookup_config_table(&Smbios3TableGuid);
        if (ep3 && EFI_MEMFN(memcmp)(ep3, SMBIOS3_ANCHOR, 5) == 0 && ep3[6] <= SMBIOS3_ENTRY_POINT_LENGTH_MAX) {
                size = unaligned_read_le32(ep3 + 0x0C);
                address = unaligned_read_le64(ep3 + 0x10);
        } else {
                const uint8_t *ep2 = (const uint8_t *) lookup_config_table(&SmbiosTableGuid);
                if (!ep2 || EFI_MEMFN(memcmp)(ep2, SMBIOS2_ANCHOR, 4) != 0 || ep2[5] > SMBIOS2_ENTRY_POINT_LENGTH_MAX)
                        return false;
                size = unaligned_read_le16(ep2 + 0x16);
                address = unaligned_read_le32(ep2 + 0x18);
        }

        /* A table that would wrap the address space describes no memory. */
        uint64_t end;
        if (address == 0 || address > UINTPTR_MAX || !ADD_SAFE(&end, address, size) || end > UINTPTR_MAX)
                return false;

        *ret_table = (const uint8_t *) (uintptr_t) address;
        *ret_size = (size_t) size;
        return true;
}

/* Steps over the n bytes up to and including the next NUL within *left; false when there is none. */
static bool smbios_skip_string(const uint8_t **p, size_t *left, size_t *ret_length) {
        const uint8_t *nul = (const uint8_t *) EFI_MEMFN(memchr)(*p, 0, *left);
        if (!nul)
                return false;
        size_t n = (size_t) (nul - *p) + 1;
        *p += n;
        *left -= n;
        if (ret_length)
                *ret_length = n - 1;
        return true;
}

const SmbiosHeader *smbios_find_structure(uint8_t type, size_t min_length, size_t *ret_left) {
        const uint8_t *p;
        size_t left;

        if (ret_left)
                *ret_left = 0;

        if (!smbios_table(&p, &left))
                return nullptr;

        /* left always counts the bytes from p to the end of the table. */
        while (left >= sizeof(SmbiosHeader)) {
                const SmbiosHeader *header = (const SmbiosHeader *) p;

                if (header->type == SMBIOS_TYPE_END_OF_TABLE)
                        return nullptr;
                if (header->length > left)
                        return nullptr;
                if (header->type == type) {
                        if (header->length < min_length)
                                return nullptr;
                        if (ret_left)
                                *ret_left = left;
                        return header;
                }

                /* A length below the header's own size is taken as it stands: the string set is
                 * sought that many bytes on. Every step below moves forward by at least one byte. */
                p += header->length;
                left -= header->length;

                if (left >= 2 && p[0] == 0 && p[1] == 0) {
                        p += 2;
                        left -= 2;
                        continue;
                }

                /* The first string is stepped over even when empty; after it, an empty string
                 * closes the set. */
                size_t n;
                if (!smbios_skip_string(&p, &left, nullptr))
                        return nullptr;
                do
                        if (!smbios_skip_string(&p, &left, &n))
                                return nullptr;
                while (n > 0);
        }

        return nullptr;
}

const char *smbios_get_string(const SmbiosHeader *header, uint64_t nr, size_t left) {
        assert_or_halt(header);
        assert_or_halt(left >= header->length);

        if (nr == 0)
                return nullptr;

        const uint8_t *p = (const uint8_t *) header + header->length;
        size_t remaining = left - header->length;
        for (uint64_t i = 1; remaining > 0; i++) {
                const char *s = (const char *) p;
                size_t n;
                if (!smbios_skip_string(&p, &remaining, &n) || n == 0)
                        return nullptr;
                if (i == nr)
                        return s;
        }
        return nullptr;
}

const char *smbios_find_oem_string(const char *name) {
        size_t left;

        assert_or_halt(name);

        const SmbiosTableType11 *type11 = (const SmbiosTableType11 *) smbios_find_structure(
                SMBIOS_TYPE_OEM_STRINGS, sizeof(SmbiosTableType11), &left);
        if (!type11)
                return nullptr;

        assert_or_halt(left >= type11->header.length);

        /* From the byte after the count; the scan is shortened by whatever the formatted area
         * holds beyond the standard five bytes, so it never passes the table's end. */
        const uint8_t *p = (const uint8_t *) type11 + sizeof(SmbiosTableType11);
        size_t remaining = left - type11->header.length;
        while (remaining > 0) {
                const char *s = (const char *) p;
                size_t n;
                if (!smbios_skip_string(&p, &remaining, &n) || n == 0)
                        return nullptr;

                const char *v = startswith8(s, name);
                if (v && *v == '=')
                        return v + 1;
        }
        return nullptr;
}

/* String number at offset of a structure found with its left. */
static const char *smbios_string_at(const SmbiosHeader *header, size_t offset, size_t left) {
        return smbios_get_string(header, ((const uint8_t *) header)[offset], left);
}

void smbios_raw_info_populate(SmbiosRawInfo *ret_info) {
        size_t left;

        assert_or_halt(ret_info);

        /* Structures of older revisions, too short for every field, count as absent. */
        const SmbiosHeader *system = smbios_find_structure(SMBIOS_TYPE_SYSTEM_INFORMATION, 27, &left);
        if (system) {
                ret_info->manufacturer = smbios_string_at(system, 4, left);
                ret_info->product_name = smbios_string_at(system, 5, left);
                ret_info->product_sku = smbios_string_at(system, 0x19, left);
                ret_info->family = smbios_string_at(system, 0x1A, left);
        } else {
                ret_info->manufacturer = nullptr;
                ret_info->product_name = nullptr;
                ret_info->product_sku = nullptr;
                ret_info->family = nullptr;
        }

        const SmbiosHeader *baseboard = smbios_find_structure(SMBIOS_TYPE_BASEBOARD_INFORMATION, 8, &left);
        if (baseboard) {
                ret_info->baseboard_manufacturer = smbios_string_at(baseboard, 4, left);
                ret_info->baseboard_product = smbios_string_at(baseboard, 5, left);
        } else {
                ret_info->baseboard_manufacturer = nullptr;
                ret_info->baseboard_product = nullptr;
        }
}

bool smbios_describes_vm(void) {
        const SmbiosHeader *bios = smbios_find_structure(SMBIOS_TYPE_BIOS_INFORMATION, 20, nullptr);
        if (!bios)
                return false;
        /* BIOS characteristics extension byte 2, bit 4: a virtual machine. */
        return (((const uint8_t *) bios)[0x13] >> 4) & 1;
}
