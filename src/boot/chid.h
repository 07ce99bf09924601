/* Computer Hardware IDs: name-based (version 5) UUIDs over the SMBIOS identification strings, and
 * the entry of an image's .hwids table that names this machine. The SHA-1 that the IDs are built
 * on sits here too; it has no other user. */
#pragma once

#include "efi.h"
#include "macro-fundamental.h"

/* One record of an image's .hwids table. */
#define HWID_ENTRY_DESCRIPTOR 0x1000001CU
struct [[gnu::packed]] HwidEntry {
        uint32_t descriptor; /* HWID_ENTRY_DESCRIPTOR; 0 ends the list */
        EFI_GUID chid;
        uint32_t reserved;
        uint32_t compatible_offset; /* of a NUL-terminated string within .hwids; 0 for none */
};
static_assert(sizeof(HwidEntry) == 28);
static_assert(offsetof(HwidEntry, compatible_offset) == 24);

/* SHA-1, streaming. The caller owns the context, zeroes it before sha1_init_ctx and initialises it
 * again after sha1_finish_ctx, which leaves it all zero. */
struct Sha1Context {
        uint32_t state[5];
        uint32_t count[2]; /* bits fed so far: low word, then high word */
        uint8_t buffer[64]; /* holds (count[0] / 8) % 64 bytes of the current block */
};

#define SHA1_DIGEST_SIZE 20

void sha1_init_ctx(Sha1Context *ctx);
void sha1_process_bytes(const void *buffer, size_t len, Sha1Context *ctx);
void *sha1_finish_ctx(Sha1Context *ctx, void *result);

/* The six identification strings; the number is the field's bit in a CHID mask and its place in
 * the hashed text. */
enum ChidSmbiosField : uint32_t {
        CHID_SMBIOS_MANUFACTURER,
        CHID_SMBIOS_FAMILY,
        CHID_SMBIOS_PRODUCT_NAME,
        CHID_SMBIOS_PRODUCT_SKU,
        CHID_SMBIOS_BASEBOARD_MANUFACTURER,
        CHID_SMBIOS_BASEBOARD_PRODUCT,
        _CHID_SMBIOS_FIELDS_MAX,
};

#define CHID_TYPES_MAX 15

/* Which fields each CHID type covers; 0 for the types that are not computed. */
extern const uint32_t chid_smbios_table[CHID_TYPES_MAX];

/* The trimmed text of an SMBIOS string as a new UTF-16 string: leading spaces, then leading zeros,
 * then trailing spaces dropped. Null gives an empty string; a text trimmed to nothing gives null. */
char16_t *chid_normalize_field(const char *s);
/* The CHID of every type whose mask is not 0, from the fields in ChidSmbiosField order (any may be
 * null, hashing as empty text), in the EFI GUID layout; all-zero GUIDs for the other types. */
void chid_compute_all(const char16_t *const values[_CHID_SMBIOS_FIELDS_MAX], EFI_GUID ret_chids[CHID_TYPES_MAX]);

/* The first entry of the .hwids table hwids (size bytes) that names one of this machine's CHIDs,
 * the better-ranked type winning over table order. The SMBIOS strings are read on the first call
 * and kept for the run.
 * EFI_SUCCESS: *ret_entry points at the entry, inside the table.
 * EFI_NOT_FOUND: the table holds no entry, or none for this machine.
 * EFI_UNSUPPORTED: an entry before the list's end has a descriptor of an unknown kind.
 * *ret_entry is written only on success. */
EFI_STATUS chid_match(const void *hwids, size_t size, const HwidEntry **ret_entry);

/* Whether the SMBIOS strings are read and kept, by the first chid_match of the run; a test world
 * that begins a new run clears it. */
extern bool chid_smbios_cached;
