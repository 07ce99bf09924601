/* Read-only access to the firmware's SMBIOS structure table: the first structure of a type, the
 * strings of a structure, an OEM string's value, the identification strings and the virtual-machine
 * bit. Every pointer handed out points into the firmware's table; nothing is copied or allocated,
 * and every call walks the table from its start. */
#pragma once

#include "efi.h"
#include "macro-fundamental.h"

/* The head of every structure; the formatted area (length bytes, these four included) is followed
 * by the string set: NUL-terminated strings, numbered from 1, closed by an empty one. */
struct [[gnu::packed]] SmbiosHeader {
        uint8_t type; /* SMBIOS_TYPE_END_OF_TABLE ends the table */
        uint8_t length;
        uint16_t handle; /* never read */
};
static_assert(sizeof(SmbiosHeader) == 4);

/* An OEM Strings structure: the count byte is never read; the strings follow the formatted area. */
struct [[gnu::packed]] SmbiosTableType11 {
        SmbiosHeader header;
        uint8_t count;
};
static_assert(sizeof(SmbiosTableType11) == 5);

#define SMBIOS_TYPE_BIOS_INFORMATION 0
#define SMBIOS_TYPE_SYSTEM_INFORMATION 1
#define SMBIOS_TYPE_BASEBOARD_INFORMATION 2
#define SMBIOS_TYPE_OEM_STRINGS 11
#define SMBIOS_TYPE_END_OF_TABLE 127

/* The identification strings that the hardware IDs are computed from, each null when its
 * structure or string is absent. The record owns nothing. */
struct SmbiosRawInfo {
        const char *manufacturer;           /* type 1, offset 4 */
        const char *product_name;           /* type 1, offset 5 */
        const char *product_sku;            /* type 1, offset 0x19 */
        const char *family;                 /* type 1, offset 0x1A */
        const char *baseboard_product;      /* type 2, offset 5 */
        const char *baseboard_manufacturer; /* type 2, offset 4 */
};

/* The first structure of that type, when it is at least min_length long; *ret_left (may be null)
 * receives the table bytes from its start to the table's end, or 0 when nothing is found. A later
 * structure of the same type is never looked at. */
const SmbiosHeader *smbios_find_structure(uint8_t type, size_t min_length, size_t *ret_left);
/* String number nr (from 1) of the structure's set, or null for 0, a number past the set's end or
 * a set that runs out of the table. left is what smbios_find_structure reported for it. */
const char *smbios_get_string(const SmbiosHeader *header, uint64_t nr, size_t left);
/* The value after "name=" of the first such string of the first OEM Strings structure, or null. */
const char *smbios_find_oem_string(const char *name);
void smbios_raw_info_populate(SmbiosRawInfo *ret_info);
/* Whether the BIOS Information structure marks the system as a virtual machine. */
bool smbios_describes_vm(void);
