/* SHA-256 against digests that Python's hashlib computed over the byte pattern of the tests:
 *
 *   python3 -c 'import hashlib; print(hashlib.sha256(bytes((i*7+3)&0xff for i in range(N))).hexdigest())'
 *
 * for lengths around the 55/56-byte padding edge and the 64-byte block edges, and 1 MiB. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "pe-builder.h"
#include "sha256-fundamental.h"

namespace {

// One known answer. The digest is in lower-case hex, the form hex() returns, and comparing a
// std::string with it compares the text and not the pointers.
struct Vector {
        size_t length;
        const char *digest;
};

// A message needs one 0x80 byte and eight length bytes after it, so 55 + 1 + 8 = 64 just fills a
// block and 56 spills into a second one. The rows 119 and 120 repeat that edge one block later,
// and 63 to 65 and 127 to 129 stand around the block ends.
constexpr Vector vectors[] = {
        { 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { 1, "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5" },
        { 3, "6ab0dba1f4f1dfbb37b4f9eeb092c09fca4900ad32bdcd147d8dde35d6c87c35" },
        { 55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b" },
        { 56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27" },
        { 57, "35df609437dcfea3279283ab79fd554e2bf78f8f7ae2de532d8ee300b09e8f73" },
        { 63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055" },
        { 64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241" },
        { 65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e" },
        { 119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e" },
        { 120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5" },
        { 127, "a8d23e75d936f303d248888d9b165ee543f4cbafcad3c9dd2a79bd84faa11d07" },
        { 128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6" },
        { 129, "307f8fc2c1622b92762e818d39a185d4d667ad49a4b07ceae1f4afa008a93ec4" },
        { 1000, "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371" },
        { 1 << 20, "172c15dc2e12b50e523d8e657cbe7fbb11c1053252bbf1e1431077d57d8128fd" },
};

// Two digits a byte, zero-padded so that 0x0a gives "0a"; the third byte of b holds the terminator
// snprintf writes.
std::string hex(const uint8_t *d, size_t n = SHA256_DIGEST_SIZE) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; i++) {
                snprintf(b, sizeof b, "%02x", d[i]);
                s += b;
        }
        return s;
}

/* The pattern with one spare byte behind it, so that even an empty message has an address. */
std::vector<uint8_t> message(size_t n) {
        // pop_back() shortens the vector but keeps its allocation, so data() is not null even for
        // n = 0. That matters because sha256_process_bytes() asserts on a null buffer whatever the
        // length, as NullArgumentsHalt shows.
        std::vector<uint8_t> m = fake::pattern(n + 1, 3);
        m.pop_back();
        return m;
}

std::string digest_of(const uint8_t *p, size_t n) {
        uint8_t d[SHA256_DIGEST_SIZE];
        // hex() reads the pointer that sha256_oneshot() returns while d is still alive, so this
        // checks the return value as well as the digest.
        return hex(sha256_oneshot(p, n, d));
}

/* Feeds the message in pieces whose sizes cycle through the list. */
std::string digest_in_pieces(const uint8_t *p, size_t n, const std::vector<size_t> &pieces) {
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        size_t at = 0;
        // The list must not be empty, and must hold a size above zero, or the loop could not
        // advance. With n = 0 it does not run at all, so an empty message is an init followed
        // directly by a finish.
        for (size_t k = 0; at < n; k++) {
                // The last piece is cut to what is left: the plan { 10, 54 } feeds 65 bytes as 10,
                // 54 and 1.
                size_t piece = std::min(pieces[k % pieces.size()], n - at);
                sha256_process_bytes(p + at, piece, &ctx);
                at += piece;
        }
        uint8_t d[SHA256_DIGEST_SIZE];
        return hex(sha256_finish_ctx(&ctx, d));
}

} // namespace

class Sha256Test : public FirmwareTest {};

TEST_F(Sha256Test, OneShotMatchesHashlib) {
        for (const Vector &v : vectors) {
                std::vector<uint8_t> m = message(v.length);
                EXPECT_EQ(digest_of(m.data(), m.size()), v.digest) << v.length << " bytes";
        }
}

TEST_F(Sha256Test, FipsExample) {
        EXPECT_EQ(digest_of((const uint8_t *) "abc", 3),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // 56 characters, the shortest length whose padding needs a second block. strlen() leaves
        // the terminator out of the hash.
        const char *two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
        EXPECT_EQ(digest_of((const uint8_t *) two, strlen(two)),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

/* Pieces of every awkward size, at every offset from an aligned address: the result is that of
 * the whole message fed at once. */
TEST_F(Sha256Test, PiecesAndAddressesGiveTheSameDigest) {
        // { 10, 54 } fills the buffer exactly, { 64 } and { 128 } bring whole blocks, and the
        // sizes one off a block leave a remainder that shifts from call to call. The first sizes
        // all differ, so the one printed on a failure tells which plan it was.
        const std::vector<std::vector<size_t>> piece_plans = {
                { 1 }, { 7 }, { 10, 54 }, { 63 }, { 64 }, { 65 }, { 127, 1 }, { 128 }, { 129, 3, 200 }, { 4096 },
        };
        for (const Vector &v : vectors) {
                if (v.length > 4096 && v.length != (1 << 20))
                        continue;
                std::vector<uint8_t> m = message(v.length);
                // Offsets 0 to 3 cover each position of the message within a 32-bit word, the unit
                // SHA-256 works in.
                for (size_t shift = 0; shift < 4; shift++) {
                        // Eight spare bytes leave room for the largest shift, 3, and keep the
                        // storage from being empty when the message is.
                        std::vector<uint8_t> storage(v.length + 8);
                        /* storage.data() is malloc-aligned; shift moves the message off it. */
                        uint8_t *at = storage.data() + shift;
                        if (v.length)
                                memcpy(at, m.data(), v.length);
                        EXPECT_EQ(digest_of(at, v.length), v.digest) << v.length << " bytes at +" << shift;
                        for (const auto &plan : piece_plans)
                                EXPECT_EQ(digest_in_pieces(at, v.length, plan), v.digest)
                                        << v.length << " bytes at +" << shift << " in pieces of " << plan[0];
                }
        }
}

TEST_F(Sha256Test, ZeroLengthChangesNothing) {
        std::vector<uint8_t> m = fake::pattern(100, 3);
        Sha256Context a, b;
        sha256_init_ctx(&a);
        // 40 bytes are less than a block, so they are still waiting in the buffer when the empty
        // call comes.
        sha256_process_bytes(m.data(), 40, &a);
        b = a;
        sha256_process_bytes(m.data(), 0, &a);
        EXPECT_EQ(a.total, b.total);
        EXPECT_EQ(a.buflen, b.buflen);
        EXPECT_EQ(memcmp(a.H, b.H, sizeof a.H), 0);
        // Only the first buflen bytes are message data; what lies behind them is not compared.
        EXPECT_EQ(memcmp(a.buffer, b.buffer, a.buflen), 0);
}

/* 10 then 54 bytes wait as one full block; the finish pads 56 bytes and compresses two blocks. */
TEST_F(Sha256Test, FullBlockWaitsUntilFinish) {
        std::vector<uint8_t> m = fake::pattern(64, 3);
        Sha256Context ctx;
        sha256_init_ctx(&ctx);
        sha256_process_bytes(m.data(), 10, &ctx);
        sha256_process_bytes(m.data() + 10, 54, &ctx);
        EXPECT_EQ(ctx.buflen, 64u);
        EXPECT_EQ(ctx.total, 0u);
        uint8_t d[SHA256_DIGEST_SIZE];
        EXPECT_EQ(hex(sha256_finish_ctx(&ctx, d)), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241");
        /* 64 waiting bytes + 56 of padding + 8 of length, all compressed. */
        EXPECT_EQ(ctx.total, 64u + 128u);
}

/* The padding edge: 55 bytes finish in one block, 56 in two. */
TEST_F(Sha256Test, PaddingEdge) {
        struct Row {
                size_t length;
                // The finish leaves total at the message length plus the bytes it compressed, so
                // subtracting the length isolates the latter: 55 bytes end at 119, 119 - 55 = 64.
                // An empty message still costs one block.
                uint64_t compressed; /* bytes compressed by the finish */
        } rows[] = { { 55, 64 }, { 56, 128 }, { 0, 64 }, { 63, 128 } };
        for (const Row &r : rows) {
                std::vector<uint8_t> m = message(r.length);
                Sha256Context ctx;
                sha256_init_ctx(&ctx);
                sha256_process_bytes(m.data(), r.length, &ctx);
                uint8_t d[SHA256_DIGEST_SIZE];
                sha256_finish_ctx(&ctx, d);
                EXPECT_EQ(ctx.total - r.length, r.compressed) << r.length;
        }
}

TEST_F(Sha256Test, ReinitialisedContextStartsAfresh) {
        std::vector<uint8_t> m = fake::pattern(1000, 3);
        Sha256Context ctx;
        uint8_t d[SHA256_DIGEST_SIZE];
        sha256_init_ctx(&ctx);
        // 77 bytes make one compressed block and 13 left over, so the hash state, the total and
        // the buffer have all been used before the second init. Anything it failed to reset would
        // spoil the 1000-byte digest.
        sha256_process_bytes(m.data(), 77, &ctx);
        sha256_finish_ctx(&ctx, d);
        sha256_init_ctx(&ctx);
        sha256_process_bytes(m.data(), m.size(), &ctx);
        EXPECT_EQ(hex(sha256_finish_ctx(&ctx, d)), "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371");
}

TEST_F(Sha256Test, NullArgumentsHalt) {
        uint8_t byte = 0, d[SHA256_DIGEST_SIZE];
        Sha256Context ctx;
        expect_assertion("ctx", "sha256_init_ctx", [] { sha256_init_ctx(nullptr); });
        // The length is 0 here, so the null check has to come before any early return for empty
        // input. ctx is not initialised, as the assertion must fire before it is read.
        expect_assertion("buffer", "sha256_process_bytes", [&] { sha256_process_bytes(nullptr, 0, &ctx); });
        expect_assertion("ctx", "sha256_process_bytes", [&] { sha256_process_bytes(&byte, 1, nullptr); });
        expect_assertion("ctx", "sha256_finish_ctx", [&] { sha256_finish_ctx(nullptr, d); });
}
