/* Multi-byte fields of firmware tables and image sections, read and written one byte at a time:
 * such fields often lie at odd addresses, and a byte-wise access is correct at any alignment and
 * in either byte order of the machine. */
#pragma once

#include <stdint.h>

static inline uint16_t unaligned_read_le16(const void *p) {
        const uint8_t *b = (const uint8_t *) p;
        return (uint16_t) (b[0] | (uint16_t) b[1] << 8);
}

static inline uint32_t unaligned_read_le32(const void *p) {
        const uint8_t *b = (const uint8_t *) p;
        return (uint32_t) b[0] | (uint32_t) b[1] << 8 | (uint32_t) b[2] << 16 | (uint32_t) b[3] << 24;
}

static inline uint64_t unaligned_read_le64(const void *p) {
        const uint8_t *b = (const uint8_t *) p;
        return (uint64_t) unaligned_read_le32(b) | (uint64_t) unaligned_read_le32(b + 4) << 32;
}

static inline uint16_t unaligned_read_be16(const void *p) {
        const uint8_t *b = (const uint8_t *) p;
        return (uint16_t) ((uint16_t) b[0] << 8 | b[1]);
}

static inline uint32_t unaligned_read_be32(const void *p) {
        const uint8_t *b = (const uint8_t *) p;
        return (uint32_t) b[0] << 24 | (uint32_t) b[1] << 16 | (uint32_t) b[2] << 8 | (uint32_t) b[3];
}

static inline void unaligned_write_be32(void *p, uint32_t v) {
        uint8_t *b = (uint8_t *) p;
        b[0] = (uint8_t) (v >> 24);
        b[1] = (uint8_t) (v >> 16);
        b[2] = (uint8_t) (v >> 8);
        b[3] = (uint8_t) v;
}
