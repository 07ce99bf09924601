/* SHA-1 (FIPS 180-4), the Computer Hardware IDs and the .hwids match. */
#include "chid.h"

#include "efi-string.h"
#include "log.h"
#include "smbios.h"
#include "unaligned-fundamental.h"
#include "util.h"

/* SHA-1 */

static inline uint32_t rol32(uint32_t x, unsigned n) {
        return (x << n) | (x >> (32 - n));
}

/* The message words are read big-endian byte by byte, so a block may lie at any address and the
 * caller's bytes are never written. */
static void sha1_process_block(Sha1Context *ctx, const uint8_t block[64]) {
        uint32_t w[80];

        for (size_t t = 0; t < 16; t++)
                w[t] = unaligned_read_be32(block + 4 * t);
        for (size_t t = 16; t < 80; t++)
                w[t] = rol32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

        uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
        for (size_t t = 0; t < 80; t++) {
                uint32_t f, k;
                if (t < 20) {
                        f = (b & c) | (~b & d);
                        k = 0x5A827999;
                } else if (t < 40) {
                        f = b ^ c ^ d;
                        k = 0x6ED9EBA1;
                } else if (t < 60) {
                        f = (b & c) | (b & d) | (c & d);
                        k = 0x8F1BBCDC;
                } else {
                        f = b ^ c ^ d;
                        k = 0xCA62C1D6;
                }
                uint32_t temp = rol32(a, 5) + f + e + k + w[t];
                e = d;
                d = c;
                c = rol32(b, 30);
                b = a;
                a = temp;
        }

        ctx->state[0] += a;
        ctx->state[1] += b;
        ctx->state[2] += c;
        ctx->state[3] += d;
        ctx->state[4] += e;
}

void sha1_init_ctx(Sha1Context *ctx) {
        assert_or_halt(ctx);

        ctx->state[0] = 0x67452301;
        ctx->state[1] = 0xEFCDAB89;
        ctx->state[2] = 0x98BADCFE;
        ctx->state[3] = 0x10325476;
        ctx->state[4] = 0xC3D2E1F0;
        ctx->count[0] = ctx->count[1] = 0;
}

void sha1_process_bytes(const void *buffer, size_t len, Sha1Context *ctx) {
        assert_or_halt(ctx);

        if (len == 0)
                return;

        const uint8_t *data = (const uint8_t *) buffer;
        size_t waiting = (ctx->count[0] / 8) % 64;

        /* The 64-bit bit count: the low 32 bits of len × 8 with their carry, then the bits that
         * the shift pushed out of them. */
        uint32_t low = (uint32_t) ((uint64_t) len << 3);
        ctx->count[0] += low;
        if (ctx->count[0] < low)
                ctx->count[1]++;
        ctx->count[1] += (uint32_t) ((uint64_t) len >> 29);

        if (waiting + len < 64) {
                EFI_MEMFN(memcpy)(ctx->buffer + waiting, data, len);
                return;
        }

        size_t fill = 64 - waiting;
        EFI_MEMFN(memcpy)(ctx->buffer + waiting, data, fill);
        sha1_process_block(ctx, ctx->buffer);
        data += fill;
        len -= fill;

        for (; len >= 64; data += 64, len -= 64)
                sha1_process_block(ctx, data);

        if (len > 0)
                EFI_MEMFN(memcpy)(ctx->buffer, data, len);
}

void *sha1_finish_ctx(Sha1Context *ctx, void *result) {
        assert_or_halt(ctx);
        assert_or_halt(result);

        uint8_t length[8];
        unaligned_write_be32(length, ctx->count[1]);
        unaligned_write_be32(length + 4, ctx->count[0]);

        /* One 0x80 byte, then zeros until 8 bytes short of a block, fed in one piece. */
        static const uint8_t padding[64] = { 0x80 };
        size_t waiting = (ctx->count[0] / 8) % 64;
        sha1_process_bytes(padding, waiting < 56 ? 56 - waiting : 120 - waiting, ctx);
        sha1_process_bytes(length, sizeof(length), ctx);

        uint8_t *digest = (uint8_t *) result;
        for (size_t i = 0; i < 5; i++)
                unaligned_write_be32(digest + 4 * i, ctx->state[i]);

        EFI_MEMFN(memset)(ctx, 0, sizeof(*ctx));
        return result;
}

/* Computer Hardware IDs */

#define F(f) (UINT32_C(1) << CHID_SMBIOS_##f)

const uint32_t chid_smbios_table[CHID_TYPES_MAX] = {
        0, /* 0 */
        0, /* 1 */
        0, /* 2 */
        F(MANUFACTURER) | F(FAMILY) | F(PRODUCT_NAME) | F(PRODUCT_SKU) | F(BASEBOARD_MANUFACTURER) |
                F(BASEBOARD_PRODUCT),                                                    /* 3 */
        F(MANUFACTURER) | F(FAMILY) | F(PRODUCT_NAME) | F(PRODUCT_SKU),                  /* 4 */
        F(MANUFACTURER) | F(FAMILY) | F(PRODUCT_NAME),                                   /* 5 */
        F(MANUFACTURER) | F(PRODUCT_SKU) | F(BASEBOARD_MANUFACTURER) | F(BASEBOARD_PRODUCT), /* 6 */
        F(MANUFACTURER) | F(PRODUCT_SKU),                                                /* 7 */
        F(MANUFACTURER) | F(PRODUCT_NAME) | F(BASEBOARD_MANUFACTURER) | F(BASEBOARD_PRODUCT), /* 8 */
        F(MANUFACTURER) | F(PRODUCT_NAME),                                               /* 9 */
        F(MANUFACTURER) | F(FAMILY) | F(BASEBOARD_MANUFACTURER) | F(BASEBOARD_PRODUCT),  /* 10 */
        F(MANUFACTURER) | F(FAMILY),                                                     /* 11 */
        0,                                                                               /* 12 */
        F(MANUFACTURER) | F(BASEBOARD_MANUFACTURER) | F(BASEBOARD_PRODUCT),              /* 13 */
        0,                                                                               /* 14 */
};

#undef F

/* The most specific types first. Type 13 is computed but never compared. */
static const uint8_t chid_match_priority[] = { 3, 6, 8, 10, 4, 5, 7, 9, 11 };

/* The namespace of every CHID, 70ffd812-4c7f-4c7d-0000-000000000000, in network byte order. */
static const uint8_t chid_namespace[16] = { 0x70, 0xFF, 0xD8, 0x12, 0x4C, 0x7F, 0x4C, 0x7D };

char16_t *chid_normalize_field(const char *s) {
        if (!s) {
                char16_t *empty = xnew<char16_t>(1);
                empty[0] = 0;
                return empty;
        }

        /* Each run is skipped once, in this order: a space after the zeros stays. Other white
         * space is part of the text. */
        while (*s == ' ')
                s++;
        while (*s == '0')
                s++;
        size_t n = strlen8(s);
        while (n > 0 && s[n - 1] == ' ')
                n--;

        return xstrn8_to_16(s, n);
}

/* UTF-16 code units go into the hash little-endian, whatever the machine's byte order. */
static void chid_hash_text16(Sha1Context *ctx, const char16_t *s) {
        for (; s && *s; s++) {
                uint8_t unit[2] = { (uint8_t) *s, (uint8_t) (*s >> 8) };
                sha1_process_bytes(unit, sizeof(unit), ctx);
        }
}

static void chid_compute(const char16_t *const values[_CHID_SMBIOS_FIELDS_MAX], uint32_t mask, EFI_GUID *ret) {
        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        sha1_process_bytes(chid_namespace, sizeof(chid_namespace), &ctx);

        /* The selected fields joined by "&". */
        for (uint32_t f = 0; f < _CHID_SMBIOS_FIELDS_MAX; f++) {
                if (!(mask & (UINT32_C(1) << f)))
                        continue;
                if (f != 0)
                        chid_hash_text16(&ctx, u"&");
                chid_hash_text16(&ctx, values[f]);
        }

        uint8_t d[SHA1_DIGEST_SIZE];
        sha1_finish_ctx(&ctx, d);

        /* A version 5 UUID, written in the EFI GUID layout: the first three fields as numbers,
         * the variant in the top bits of the fourth. */
        ret->Data1 = unaligned_read_be32(d);
        ret->Data2 = unaligned_read_be16(d + 4);
        ret->Data3 = (uint16_t) ((unaligned_read_be16(d + 6) & 0x0FFF) | 0x5000);
        ret->Data4[0] = (uint8_t) ((d[8] & 0x3F) | 0x80);
        for (size_t i = 1; i < 8; i++)
                ret->Data4[i] = d[8 + i];
}

void chid_compute_all(const char16_t *const values[_CHID_SMBIOS_FIELDS_MAX], EFI_GUID ret_chids[CHID_TYPES_MAX]) {
        assert_or_halt(values);
        assert_or_halt(ret_chids);

        for (size_t i = 0; i < CHID_TYPES_MAX; i++) {
                if (chid_smbios_table[i] == 0) {
                        ret_chids[i] = {};
                        continue;
                }
                chid_compute(values, chid_smbios_table[i], &ret_chids[i]);
        }
}

/* The SMBIOS strings, read once per run; they point into the firmware's table. */
bool chid_smbios_cached = false;
static SmbiosRawInfo chid_smbios_info;

EFI_STATUS chid_match(const void *hwids, size_t size, const HwidEntry **ret_entry) {
        EFI_GUID chids[CHID_TYPES_MAX] = {};

        assert_or_halt(hwids);
        assert_or_halt(ret_entry);

        if (!chid_smbios_cached) {
                smbios_raw_info_populate(&chid_smbios_info);
                chid_smbios_cached = true;
        }

        const char *const fields[_CHID_SMBIOS_FIELDS_MAX] = {
                chid_smbios_info.manufacturer,           chid_smbios_info.family,
                chid_smbios_info.product_name,           chid_smbios_info.product_sku,
                chid_smbios_info.baseboard_manufacturer, chid_smbios_info.baseboard_product,
        };
        char16_t *values[_CHID_SMBIOS_FIELDS_MAX];
        for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++)
                values[i] = chid_normalize_field(fields[i]);
        chid_compute_all(values, chids);
        for (char16_t *v : values)
                free_pool(v);

        /* An entry that ends exactly at the section's end is not read: the list is to be closed
         * by an entry of descriptor 0 within the section. */
        const uint8_t *table = (const uint8_t *) hwids;
        size_t n_entries = 0;
        for (size_t i = 0; i < size / sizeof(HwidEntry) && (i + 1) * sizeof(HwidEntry) < size; i++) {
                uint32_t descriptor = unaligned_read_le32(table + i * sizeof(HwidEntry) +
                                                          offsetof(HwidEntry, descriptor));
                if (descriptor == 0)
                        break;
                if (descriptor != HWID_ENTRY_DESCRIPTOR)
                        return EFI_UNSUPPORTED;
                n_entries++;
        }
        if (n_entries == 0)
                return EFI_NOT_FOUND;

        /* The firmware's byte order is little-endian, so a GUID's bytes in memory are its EFI
         * layout, the one the entries hold. */
        for (uint8_t type : chid_match_priority)
                for (size_t i = 0; i < n_entries; i++) {
                        const uint8_t *entry = table + i * sizeof(HwidEntry);
                        if (EFI_MEMFN(memcmp)(entry + offsetof(HwidEntry, chid), &chids[type], sizeof(EFI_GUID)) == 0) {
                                *ret_entry = (const HwidEntry *) entry;
                                return EFI_SUCCESS;
                        }
                }
        return EFI_NOT_FOUND;
}
