/* SHA-256 (FIPS 180-4), streaming over a context the caller owns, and a one-shot form. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHA256_DIGEST_SIZE 32

struct Sha256Context {
        uint32_t H[8];      /* the working hash value, native byte order */
        uint64_t total;     /* bytes compressed so far; at finish, the waiting bytes are added */
        uint32_t buflen;    /* input bytes waiting in buffer: 0 to 64 between calls */
        uint8_t buffer[128]; /* waiting input, and room for the padding block at finish */
};

void sha256_init_ctx(Sha256Context *ctx);
/* buffer must not be null, also for a length of 0. */
void sha256_process_bytes(const void *buffer, size_t len, Sha256Context *ctx);
/* Whole 64-byte blocks only: len is a multiple of 64, at least 64. */
void sha256_process_block(const void *buffer, size_t len, Sha256Context *ctx);
/* Leaves the context spent, and does not erase it: a caller whose input is secret erases it.
 * Returns resbuf, which receives the 32-byte digest. */
uint8_t *sha256_finish_ctx(Sha256Context *ctx, uint8_t resbuf[SHA256_DIGEST_SIZE]);
uint8_t *sha256_oneshot(const void *buffer, size_t len, uint8_t resbuf[SHA256_DIGEST_SIZE]);
