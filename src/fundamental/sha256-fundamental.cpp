/* SHA-256 as FIPS 180-4 defines it. Words are read from and written to memory byte by byte in
 * big-endian order, so the result does not depend on the machine's byte order or on the input's
 * alignment. */
#include "sha256-fundamental.h"

#include "unaligned-fundamental.h"

#include "macro-fundamental.h"

// Hashes a byte stream into a 32-byte digest. A context goes through initialisation, a run of byte
// feeds and one finish. Feeds collect partial blocks in the context's buffer and hand full ones to
// the block function, which folds them into H and adds their length to total. Finish pads whatever
// still waits and runs the same block function once more, after which the context must be
// initialised again before it can hash another message.
static constexpr uint32_t sha256_initial_hash[8] = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

static constexpr uint32_t sha256_round_constants[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

/* One byte 0x80, then zeros: the start of the padding. */
static constexpr uint8_t sha256_padding[64] = { 0x80 };

// n must be 1 to 31: for 0 the left shift would be by 32, which is undefined for a 32-bit value.
// The callers pass constants from 2 to 25.
static inline uint32_t ror32(uint32_t x, unsigned n) {
        return (x >> n) | (x << (32 - n));
}

void sha256_init_ctx(Sha256Context *ctx) {
        assert_or_halt(ctx);
        for (size_t i = 0; i < 8; i++)
                ctx->H[i] = sha256_initial_hash[i];
        ctx->total = 0;
        ctx->buflen = 0;
}

void sha256_process_block(const void *buffer, size_t len, Sha256Context *ctx) {
        assert_or_halt(ctx);

        const uint8_t *p = (const uint8_t *) buffer;
        // Counts what is compressed, so finish has to add only the bytes still waiting. The
        // padding is counted too, but by then the message length has already been written.
        ctx->total += len;

        // A remainder below 64 would be counted in total yet not hashed, hence the whole-block
        // rule for len.
        for (; len >= 64; len -= 64, p += 64) {
                uint32_t W[64];
                for (size_t t = 0; t < 16; t++)
                        W[t] = unaligned_read_be32(p + 4 * t);
                // Each later word mixes four earlier ones, from t - 16 to t - 2, so the array must
                // be filled in ascending order. Overflowing additions wrap modulo 2^32, as the
                // algorithm requires.
                for (size_t t = 16; t < 64; t++) {
                        uint32_t s0 = ror32(W[t - 15], 7) ^ ror32(W[t - 15], 18) ^ (W[t - 15] >> 3);
                        uint32_t s1 = ror32(W[t - 2], 17) ^ ror32(W[t - 2], 19) ^ (W[t - 2] >> 10);
                        W[t] = W[t - 16] + s0 + W[t - 7] + s1;
                }

                uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3];
                uint32_t e = ctx->H[4], f = ctx->H[5], g = ctx->H[6], h = ctx->H[7];
                for (size_t t = 0; t < 64; t++) {
                        uint32_t S1 = ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25);
                        uint32_t ch = (e & f) ^ (~e & g);
                        uint32_t T1 = h + S1 + ch + sha256_round_constants[t] + W[t];
                        uint32_t S0 = ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22);
                        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
                        uint32_t T2 = S0 + maj;
                        // The shift runs from h down to a so that each variable takes its
                        // neighbour's old value; a is overwritten last, once b has copied it.
                        h = g;
                        g = f;
                        f = e;
                        e = d + T1;
                        d = c;
                        c = b;
                        b = a;
                        a = T1 + T2;
                }
                // The result is added to the previous hash instead of replacing it, which chains
                // this block to those before it.
                ctx->H[0] += a;
                ctx->H[1] += b;
                ctx->H[2] += c;
                ctx->H[3] += d;
                ctx->H[4] += e;
                ctx->H[5] += f;
                ctx->H[6] += g;
                ctx->H[7] += h;
        }
}

void sha256_process_bytes(const void *buffer, size_t len, Sha256Context *ctx) {
        assert_or_halt(buffer);
        assert_or_halt(ctx);

        const uint8_t *p = (const uint8_t *) buffer;

        // Waiting input goes first to keep the byte order. With 10 bytes waiting and 200 new ones,
        // 118 fill the buffer to 128, both blocks are compressed and 82 new bytes remain.
        // Afterwards either the buffer is empty or len is 0, so the steps below cannot overtake
        // waiting bytes.
        if (ctx->buflen != 0) {
                size_t add = MIN(sizeof(ctx->buffer) - ctx->buflen, len);
                __builtin_memcpy(ctx->buffer + ctx->buflen, p, add);
                ctx->buflen += (uint32_t) add;
                // Exactly 64 bytes stay waiting, which finish can handle. Beyond that, at most 63
                // bytes move to the front from offset 64 or 128, so source and destination do not
                // overlap.
                if (ctx->buflen > 64) {
                        size_t whole = ctx->buflen & ~(size_t) 63;
                        sha256_process_block(ctx->buffer, whole, ctx);
                        ctx->buflen &= 63;
                        __builtin_memcpy(ctx->buffer, ctx->buffer + whole, ctx->buflen);
                }
                p += add;
                len -= add;
        }

        if (len >= 64) {
                /* The words are read byte by byte, so any address would do; aligned input is the
                 * common case and goes straight through, other input is staged block by block. */
                if ((uintptr_t) p % 4 == 0) {
                        size_t whole = len & ~(size_t) 63;
                        sha256_process_block(p, whole, ctx);
                        p += whole;
                        len -= whole;
                } else
                        while (len > 64) {
                                // The buffer is empty whenever this loop runs, so it can serve as
                                // staging space. The last 1 to 64 bytes are left to the tail step.
                                __builtin_memcpy(ctx->buffer, p, 64);
                                sha256_process_block(ctx->buffer, 64, ctx);
                                p += 64;
                                len -= 64;
                        }
        }

        if (len > 0) {
                size_t left = ctx->buflen;
                __builtin_memcpy(ctx->buffer + left, p, len);
                left += len;
                // Unaligned input can leave exactly 64 bytes; they are compressed here and nothing
                // stays waiting.
                if (left >= 64) {
                        sha256_process_block(ctx->buffer, 64, ctx);
                        left -= 64;
                        __builtin_memcpy(ctx->buffer, ctx->buffer + 64, left);
                }
                ctx->buflen = (uint32_t) left;
        }
}

uint8_t *sha256_finish_ctx(Sha256Context *ctx, uint8_t resbuf[SHA256_DIGEST_SIZE]) {
        assert_or_halt(ctx);

        uint32_t bytes = ctx->buflen;
        ctx->total += bytes;

        // Pads to 8 bytes short of a block boundary, with at least one byte for the 0x80 mark. 3
        // waiting bytes take 53, and 3 + 53 + 8 = 64 is one block; 56 take 64 and 64 take 56, each
        // making 128. So pad stays within the 64-byte table and the result within the buffer.
        size_t pad = bytes < 56 ? 56 - bytes : 120 - bytes;
        __builtin_memcpy(ctx->buffer + bytes, sha256_padding, pad);

        /* The message length in bits, modulo 2^64, big-endian. */
        uint64_t bits = ctx->total << 3;
        unaligned_write_be32(ctx->buffer + bytes + pad, (uint32_t) (bits >> 32));
        unaligned_write_be32(ctx->buffer + bytes + pad + 4, (uint32_t) bits);

        sha256_process_block(ctx->buffer, bytes + pad + 8, ctx);

        for (size_t i = 0; i < 8; i++)
                unaligned_write_be32(resbuf + 4 * i, ctx->H[i]);
        return resbuf;
}

// len may be 0: nothing is buffered then, and finish compresses a single block of padding and
// length.
uint8_t *sha256_oneshot(const void *buffer, size_t len, uint8_t resbuf[SHA256_DIGEST_SIZE]) {
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        sha256_process_bytes(buffer, len, &ctx);
        return sha256_finish_ctx(&ctx, resbuf);
}
