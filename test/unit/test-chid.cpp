/* SHA-1 against digests computed by Python's hashlib and the published FIPS 180 examples; the
 * hardware IDs against version-5 UUIDs computed by Python's uuid and hashlib over the UTF-16LE
 * text of the normalised fields; the .hwids match on SMBIOS tables of the fake firmware. */
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "pe-builder.h"
#include "fdt-builder.h"
#include "tpm-events.h"

#include "chid.h"
#include "pe.h"
#include "devicetree.h"
#include "smbios.h"
#include "util.h"

namespace {

// Writes the high nibble of each byte first, in lowercase, so 0x5A becomes "5a" and the result
// compares directly with Python's hexdigest() text.
std::string hex(const void *p, size_t n) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; i++) {
                uint8_t b = ((const uint8_t *) p)[i];
                s += digits[b >> 4];
                s += digits[b & 15];
        }
        return s;
}

// Inverse of hex(). It takes two digits at a time, and the bound i + 1 < size leaves a lone last
// digit unread instead of reading past the end. std::stoul throws if a pair does not start with a
// number.
std::vector<uint8_t> unhex(const std::string &s) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i + 1 < s.size(); i += 2)
                v.push_back((uint8_t) std::stoul(s.substr(i, 2), nullptr, 16));
        return v;
}

// Hashes the message in chunks of at most piece bytes, the last one cut to what remains. piece
// must not be zero or the loop would not advance. With SIZE_MAX a non-empty message goes in as one
// call, as off then jumps past its end; an empty message makes no call at all and tests init
// followed directly by finish.
std::string sha1_hex(const std::vector<uint8_t> &m, size_t piece) {
        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        for (size_t off = 0; off < m.size(); off += piece)
                sha1_process_bytes(m.data() + off, std::min(piece, m.size() - off), &ctx);
        uint8_t d[SHA1_DIGEST_SIZE];
        // The finishing call must return the very buffer it was given, so callers can use it
        // inside an expression.
        EXPECT_EQ(sha1_finish_ctx(&ctx, d), d);
        return hex(d, sizeof(d));
}

std::vector<uint8_t> repeat(const std::string &s, size_t times) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < times; i++)
                v.insert(v.end(), s.begin(), s.end());
        return v;
}

} // namespace

class Sha1Test : public FirmwareTest {};

TEST_F(Sha1Test, AroundTheBlockBoundaries) {
        /* hashlib.sha1(bytes((i * 7) & 0xff for i in range(n))).hexdigest() */
        struct Row {
                // The lengths surround the padding limits. SHA-1 appends one 0x80 byte and an
                // 8-byte length, so 55 + 1 + 8 = 64 just fills one block, while 56 spills into a
                // second. 119 and 120 repeat this at the end of the second block (119 + 9 = 128).
                size_t length;
                const char *digest;
        } rows[] = {
                { 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
                { 55, "aecd1643c9903b9bae8cb94f53c50f8a4e18605b" },
                { 56, "f5d65c621c02cc8e785159feff8088e3072da1bc" },
                { 63, "4952f0fe097e4d6410ae9eab4855aa836caf3bff" },
                { 64, "1e17ae1fc093e5daca033553c97a5192ca164486" },
                { 65, "ac44f5dbe3e9b5d2733fc9537fcad715c3c20bc3" },
                { 119, "b4a4e69060d0b1e7e8ebbf7041a4211c63438b57" },
                { 120, "b651390c2996406336a3f6647e4b590c18cdd6f8" },
                { 1048576, "ebe2ad0f77a6f1bd08ba1f70ab65d28d1670e281" },
        };
        for (const Row &r : rows) {
                // With seed 0 the pattern has to yield the bytes of the Python expression above,
                // (i * 7) & 0xff. A change to the pattern generator makes these digests invalid.
                std::vector<uint8_t> m = fake::pattern(r.length, 0);
                EXPECT_EQ(sha1_hex(m, SIZE_MAX), r.digest) << r.length;
                /* Fed in pieces of any size, the digest is the same. */
                for (size_t piece : { 1, 63, 64, 65, 200 })
                        EXPECT_EQ(sha1_hex(m, piece), r.digest) << r.length << " in pieces of " << piece;
        }
}

// The second message is 56 bytes, one too many for its padding to fit in the same block. The
// million "a" characters are exactly 15625 blocks of 64, so there the padding takes a block of its
// own.
TEST_F(Sha1Test, FipsExamples) {
        struct Row {
                std::vector<uint8_t> message;
                const char *digest;
        } rows[] = {
                { repeat("abc", 1), "a9993e364706816aba3e25717850c26c9cd0d89d" },
                { repeat("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1),
                  "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
                { repeat("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
        };
        for (const Row &r : rows)
                EXPECT_EQ(sha1_hex(r.message, SIZE_MAX), r.digest) << r.message.size();
}

// Covers an implementation that works directly on the caller's buffer: a word-wise read needs care
// at an odd address, and a byte swap done in place would change the input.
TEST_F(Sha1Test, InputAtAnyAlignmentIsNotWritten) {
        // 200 bytes are three full blocks plus 8 bytes, so both direct block processing and the
        // buffered remainder are exercised.
        std::vector<uint8_t> m = fake::pattern(200, 3);
        std::vector<uint8_t> shifted(m.size() + 1);
        std::copy(m.begin(), m.end(), shifted.begin() + 1);
        // Snapshot of the whole buffer, including the unused byte in front, compared after hashing
        // to show that nothing was written.
        std::vector<uint8_t> before = shifted;

        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        sha1_process_bytes(shifted.data() + 1, m.size(), &ctx);
        uint8_t d[SHA1_DIGEST_SIZE];
        sha1_finish_ctx(&ctx, d);
        EXPECT_EQ(hex(d, sizeof(d)), sha1_hex(m, SIZE_MAX));
        EXPECT_EQ(shifted, before);
}

// A null pointer is valid input as long as the length is zero. It is fed once into a fresh context
// and once with three bytes pending, and neither call may disturb the digest of "abc".
TEST_F(Sha1Test, EmptyFeedAndFinishedContext) {
        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        sha1_process_bytes(nullptr, 0, &ctx);
        sha1_process_bytes("abc", 3, &ctx);
        sha1_process_bytes(nullptr, 0, &ctx);
        uint8_t d[SHA1_DIGEST_SIZE];
        sha1_finish_ctx(&ctx, d);
        EXPECT_EQ(hex(d, sizeof(d)), "a9993e364706816aba3e25717850c26c9cd0d89d");

        /* Every byte of the context is zero after the digest is written. */
        std::vector<uint8_t> zero(sizeof(ctx), 0);
        // Compares the raw bytes of the whole structure, so a field added to the context must be
        // wiped as well for this to hold.
        EXPECT_EQ(std::vector<uint8_t>((uint8_t *) &ctx, (uint8_t *) &ctx + sizeof(ctx)), zero);
}

// The message length is kept in bits as two 32-bit words, low word first. One block adds 64 * 8 =
// 512 = 0x200 bits, and 0xFFFFFE00 + 0x200 is 2^32, so the low word wraps to 0 and the high word
// becomes 1.
TEST_F(Sha1Test, BitCountCarriesIntoTheHighWord) {
        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        ctx.count[0] = 0xFFFFFE00; /* a whole number of blocks, just below the carry */
        std::vector<uint8_t> block(64, 0);
        sha1_process_bytes(block.data(), block.size(), &ctx);
        EXPECT_EQ(ctx.count[0], 0u);
        EXPECT_EQ(ctx.count[1], 1u);
}

/* Hardware IDs */

namespace {

/* A field set and its ten CHIDs, in the EFI GUID memory layout, from Python:
 *   norm = lambda s: (s or "").lstrip(" ").lstrip("0").rstrip(" ")
 *   text = "&".join(norm(fields[i]) for i in range(6) if mask >> i & 1)
 *   d = hashlib.sha1(uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000").bytes + text.encode("utf-16-le")).digest()
 *   uuid.UUID(bytes=d[:16], version=5).bytes_le.hex()
 * Fields in ChidSmbiosField order: manufacturer, family, product name, SKU, baseboard manufacturer,
 * baseboard product. */
struct ChidRow {
        // A null entry stands for a field that is absent, which chid_normalize_field treats
        // differently from a blank one.
        const char *fields[_CHID_SMBIOS_FIELDS_MAX];
        const char *chids[10]; /* types 3 to 11, then 13 */
};

// Runs parallel to ChidRow::chids: position i there holds the CHID of type computed_types[i]. The
// last position is type 13, not 12, so an index cannot be turned into a type by adding 3.
const uint8_t computed_types[10] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13 };

// The tests refer to these rows by index: 0 is the machine under test, 1 another machine, 2 the
// row with trimming and missing fields, 3 the one without data. Add new rows at the end. Equal
// digests within a row are expected: in row 3, types 4, 6, 8 and 10 each join four empty fields,
// so all of them hash "&&&".
const ChidRow chid_rows[] = {
        { { "QEMU", "Virt Family", "KVM Virtual Machine", "SKU-42", "Acme Boards", "BB-7" },
          {
                  "9c9ccbab145d0c52b54f9b4da35ee8df",
                  "85d74305d333d15f98f44e6b63e71096",
                  "c2a563d532174b5393a29a828cf20f6a",
                  "cbea2d64ae40d05fb26f0544e726bf2c",
                  "a8374c45e60cf858a3263e91cb6ae3ab",
                  "2580dcab522bff5bb30a3d857cd85043",
                  "f8812337b1acac57a6aa8a3d28543632",
                  "a09b4ad844e3bd559acd7a6eba2ff551",
                  "dc55e9d90e603c5792cfeded50b4e608",
                  "06b4c9e6c79be250b089bc7df06d19b1",
          } },
        { { "  LENOVO ", "ThinkPad X13", "20T2CTO1WW", "LENOVO_MT_20T2", "LENOVO", "20T2CTO1WW" },
          {
                  "260cebff557583559b3ef06a558d559a",
                  "8e238af924d95558b919fe94cf6af88d",
                  "7dfdfc787803075ba8dbce0123c02b4f",
                  "f770743325be7c5badf0ef39d8f2c607",
                  "9d51f6307d028a5b9befd6d940fc2fd4",
                  "9c894374792e8f568ffe9bdfc788949d",
                  "08b8787b491bd95b9aee6f91f6e3f59f",
                  "912ac125f8a48954bc8adfb138c3ae56",
                  "99afd457cb005f578833a23c82d21b42",
                  "497352a6acea485990edc33b39a7cc7f",
          } },
        /* Zeros and spaces trimmed, a blank field, a missing one, a space kept after a zero, a
         * character beyond ASCII. */
        { { "0012 ", nullptr, " 007 Agent", "   ", "0 7", "M\xc3\xbcller & Co" },
          {
                  "88b871fc1325f75da5f596e25e9b7995",
                  "1b94e9c1d6598f55ba4fa4292a897d04",
                  "807bcc5c5c0b755abecf44ac8f5d83ea",
                  "ddc2c884d69a285c81b896da4ec90e29",
                  "58b8f3633c57165e9b5ac4f444f4e68f",
                  "bbcdefd8f82bc452b7886fc42cc859ed",
                  "fefd93de4673f35a8052a57fd870bfd0",
                  "ddc2c884d69a285c81b896da4ec90e29",
                  "58b8f3633c57165e9b5ac4f444f4e68f",
                  "9a4cd5cda7986b5c90e0f9092724bb94",
          } },
        /* No SMBIOS data: the fields hash as empty text joined by "&". */
        { { nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
          {
                  "06131dabbcceef58984fbe1b9fb092b9",
                  "3f2132f16e122c549a1eabad9e37d605",
                  "6755f3b6d65faa5f86541cfe82c62563",
                  "3f2132f16e122c549a1eabad9e37d605",
                  "17ece73426de8458b77561d25efde5bf",
                  "3f2132f16e122c549a1eabad9e37d605",
                  "17ece73426de8458b77561d25efde5bf",
                  "3f2132f16e122c549a1eabad9e37d605",
                  "17ece73426de8458b77561d25efde5bf",
                  "6755f3b6d65faa5f86541cfe82c62563",
          } },
};

// Returns an empty string for a type that has no CHID, such as 0 or 12. The caller must handle
// that case, because unhex() would turn it into zero bytes of data.
std::string chid_of(const ChidRow &row, uint8_t type) {
        for (size_t i = 0; i < 10; i++)
                if (computed_types[i] == type)
                        return row.chids[i];
        return "";
}

/* A .hwids table: one entry per (CHID, compatible string), the closing entry, then the strings. */
std::vector<uint8_t> hwids_table(const std::vector<std::pair<std::string, std::string>> &entries) {
        // Reserves one entry more than given. The zero fill makes that last entry the closing one,
        // since its descriptor is 0.
        std::vector<uint8_t> t((entries.size() + 1) * sizeof(HwidEntry), 0);
        for (size_t i = 0; i < entries.size(); i++) {
                // An entry is 28 bytes: the descriptor at 0, the 16-byte CHID at 4 and the offset
                // of the compatible string at 24. Bytes 20 to 23 stay zero here.
                size_t at = i * sizeof(HwidEntry);
                fake::put32(t, at, HWID_ENTRY_DESCRIPTOR);
                std::vector<uint8_t> chid = unhex(entries[i].first);
                std::copy(chid.begin(), chid.end(), t.begin() + at + 4);
                // The string's offset counts from the start of the table and is the table's size
                // just before the string is appended. With two entries the strings begin at 3 * 28
                // = 84; if the first is "t11", its four bytes put the second at 88. Writing the
                // offset after the insert would make it point past the string.
                fake::put32(t, at + 24, (uint32_t) t.size());
                t.insert(t.end(), entries[i].second.begin(), entries[i].second.end());
                t.push_back(0);
        }
        return t;
}

} // namespace

class ChidTest : public FirmwareTest {
protected:
        /* Publishes an SMBIOS table carrying the row's fields. */
        void publish(const ChidRow &row) {
                // Turns an absent field into an empty string, because constructing a std::string
                // from a null pointer is undefined.
                auto f = [&](ChidSmbiosField i) { return std::string(row.fields[i] ? row.fields[i] : ""); };
                // Drops what an earlier call built, so the new structures do not end up behind the
                // old ones.
                fw.smbios.table.clear();
                // The arguments are not in ChidSmbiosField order: product name and SKU come before
                // family here. Swapping them would give a different hash for most types.
                fw.smbios.system_information(f(CHID_SMBIOS_MANUFACTURER), f(CHID_SMBIOS_PRODUCT_NAME),
                                             f(CHID_SMBIOS_PRODUCT_SKU), f(CHID_SMBIOS_FAMILY))
                        .baseboard(f(CHID_SMBIOS_BASEBOARD_MANUFACTURER), f(CHID_SMBIOS_BASEBOARD_PRODUCT))
                        .end_of_table();
                fw.smbios.v3.present = true;
                fw.smbios.publish();
        }

        /* The compatible string of the entry chid_match picks, or the status's name. */
        std::string match(const std::vector<uint8_t> &table) {
                // Statuses are turned into text so that one string comparison covers both
                // outcomes. For this to work no test may use a status name as a compatible string.
                const HwidEntry *entry = nullptr;
                EFI_STATUS err = chid_match(table.data(), table.size(), &entry);
                if (err != EFI_SUCCESS)
                        return err == EFI_NOT_FOUND ? "EFI_NOT_FOUND" : err == EFI_UNSUPPORTED ? "EFI_UNSUPPORTED" : "?";
                // The entry must point into the caller's table and not at a copy, as the next step
                // derives its position by subtracting the two pointers.
                EXPECT_GE((const uint8_t *) entry, table.data());
                EXPECT_LT((const uint8_t *) entry, table.data() + table.size());
                uint32_t off = fake::rd32(table, (const uint8_t *) entry - table.data() + 24);
                // Relies on the terminating zero that hwids_table() writes after each string.
                return std::string((const char *) table.data() + off);
        }
};

// Bit i of a mask selects field i in ChidSmbiosField order, and zero marks a type that is not
// computed. Type 6, for example, is 0x39, bits 0, 3, 4 and 5: manufacturer, SKU, baseboard
// manufacturer and baseboard product.
TEST_F(ChidTest, Masks) {
        const uint32_t expected[CHID_TYPES_MAX] = { 0, 0, 0, 0x3F, 0x0F, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0, 0x31, 0 };
        for (size_t i = 0; i < CHID_TYPES_MAX; i++)
                EXPECT_EQ(chid_smbios_table[i], expected[i]) << i;
}

// The trimming order matters: leading spaces, then leading zeros, then trailing spaces. " 0 0 "
// becomes "0 0 ", then " 0 ", then " 0", keeping the space that the zero had hidden. Tabs are not
// trimmed. A missing field gives an empty string, but one that is empty or trims down to nothing
// gives null.
TEST_F(ChidTest, NormalizeField) {
        struct Row {
                const char *in;
                const char16_t *out; /* null: null */
        } rows[] = {
                { nullptr, u"" },
                { "Maker", u"Maker" },
                { "  0012 ", u"12" },
                { " 0 0 ", u" 0" },
                { "0 7", u" 7" },
                { "  000  ", nullptr },
                { "", nullptr },
                { "a\tb\t", u"a\tb\t" },
                { "\t0a", u"\t0a" },
                { "M\xc3\xbcller", u"M\u00fcller" },
        };
        for (const Row &r : rows) {
                char16_t *got = chid_normalize_field(r.in);
                if (!r.out)
                        EXPECT_EQ(got, nullptr) << (r.in ? r.in : "(null)");
                else {
                        // Stops the test here on null, since building a std::u16string from it on
                        // the next line would be undefined.
                        ASSERT_NE(got, nullptr) << (r.in ? r.in : "(null)");
                        EXPECT_EQ(std::u16string(got), r.out) << (r.in ? r.in : "(null)");
                }
                // Also reached with null, for the rows that trim down to nothing.
                free_pool(got);
        }
}

TEST_F(ChidTest, TenTypesAgainstPython) {
        for (const ChidRow &row : chid_rows) {
                // Some of these pointers are null, as for the blank SKU of the third row, and
                // chid_compute_all has to hash them as empty text.
                char16_t *values[_CHID_SMBIOS_FIELDS_MAX];
                for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++)
                        values[i] = chid_normalize_field(row.fields[i]);
                EFI_GUID chids[CHID_TYPES_MAX];
                // Fills the output with a non-zero pattern, so that a type left unwritten shows up
                // as 5a5a... instead of passing for a zero CHID.
                memset(chids, 0x5A, sizeof(chids));
                chid_compute_all(values, chids);
                for (char16_t *v : values)
                        free_pool(v);

                for (uint8_t type = 0; type < CHID_TYPES_MAX; type++) {
                        std::string expected = chid_of(row, type);
                        if (expected.empty())
                                expected = std::string(32, '0');
                        EXPECT_EQ(hex(&chids[type], sizeof(EFI_GUID)), expected)
                                << "type " << (int) type << " of " << (row.fields[0] ? row.fields[0] : "(null)");
                }
        }
}

// Priority is by type and not by position in the table, nor is it numeric: 6 beats 8, 8 beats 10,
// and 10 beats 4. In the priority rows the winner is listed last, so a search that took the first
// matching entry would fail them. Position counts only between entries with the same CHID.
TEST_F(ChidTest, MatchOnTheMachinesTable) {
        /* The machine's own CHIDs, from its published SMBIOS table; each row's table and the
         * entry it must pick. */
        const ChidRow &me = chid_rows[0], &other = chid_rows[1];
        publish(me);
        // Uncomputed types have all-zero CHIDs, so an entry like this would match one of them if
        // zero were not excluded from the comparison.
        const std::string zero(32, '0');
        struct Row {
                const char *name;
                std::vector<std::pair<std::string, std::string>> entries;
                // Either the compatible string of the winning entry or the name of the status, as
                // match() returns them.
                const char *expected;
        } rows[] = {
                { "type 11 first, type 3 later: type 3", { { chid_of(me, 11), "t11" }, { chid_of(me, 3), "t3" } }, "t3" },
                { "every priority step", { { chid_of(me, 9), "t9" }, { chid_of(me, 7), "t7" }, { chid_of(me, 5), "t5" },
                                            { chid_of(me, 4), "t4" }, { chid_of(me, 10), "t10" }, { chid_of(me, 8), "t8" } }, "t8" },
                { "6 over 8", { { chid_of(me, 8), "t8" }, { chid_of(me, 6), "t6" } }, "t6" },
                { "4 over 5", { { chid_of(me, 5), "t5" }, { chid_of(me, 4), "t4" } }, "t4" },
                { "10 over 4", { { chid_of(me, 4), "t4" }, { chid_of(me, 10), "t10" } }, "t10" },
                { "7 over 9", { { chid_of(me, 9), "t9" }, { chid_of(me, 7), "t7" } }, "t7" },
                { "9 over 11", { { chid_of(me, 11), "t11" }, { chid_of(me, 9), "t9" } }, "t9" },
                { "same CHID twice: the first", { { chid_of(me, 5), "first" }, { chid_of(me, 5), "second" } }, "first" },
                { "another machine's entries", { { chid_of(other, 3), "o3" }, { chid_of(other, 11), "o11" } }, "EFI_NOT_FOUND" },
                { "type 13 is never compared", { { chid_of(me, 13), "t13" } }, "EFI_NOT_FOUND" },
                { "all-zero CHID never matches", { { zero, "zero" } }, "EFI_NOT_FOUND" },
                { "no entries", {}, "EFI_NOT_FOUND" },
        };
        for (const Row &r : rows)
                EXPECT_EQ(match(hwids_table(r.entries)), r.expected) << r.name;
}

TEST_F(ChidTest, ListShape) {
        const ChidRow &me = chid_rows[0];
        publish(me);

        /* Exactly two entries and nothing else: the second ends at the section's end and is not
         * read, so only the first, another machine's, is seen. */
        std::vector<uint8_t> two = hwids_table({ { chid_of(chid_rows[1], 3), "o" }, { chid_of(me, 3), "m" } });
        // Cuts off the closing entry and the strings, leaving 2 * 28 = 56 bytes.
        std::vector<uint8_t> exact(two.begin(), two.begin() + 2 * sizeof(HwidEntry));
        // The string offsets would now point past the end, so both are cleared. The successful
        // match further down shows that choosing an entry does not depend on its string.
        fake::put32(exact, 24, 0);
        fake::put32(exact, 28 + 24, 0);
        const HwidEntry *entry = nullptr;
        EXPECT_EQ(chid_match(exact.data(), exact.size(), &entry), EFI_NOT_FOUND);
        /* One byte more and the second entry is read. */
        exact.push_back(0);
        // At 57 bytes the second entry no longer touches the end and is compared. No third entry
        // fits behind it, so the list may end without a closing entry.
        EXPECT_EQ(chid_match(exact.data(), exact.size(), &entry), EFI_SUCCESS);
        EXPECT_EQ((const uint8_t *) entry, exact.data() + sizeof(HwidEntry));

        /* A single entry of 28 bytes, or a shorter section, holds no list. */
        std::vector<uint8_t> one(exact.begin(), exact.begin() + sizeof(HwidEntry));
        // Copies the CHID of the second entry (28 + 4 = 32, 16 bytes long) into the single one. It
        // now carries the machine's own type 3 CHID, so the result below comes from the length and
        // not from a mismatch.
        std::copy(exact.begin() + 32, exact.begin() + 48, one.begin() + 4);
        EXPECT_EQ(chid_match(one.data(), one.size(), &entry), EFI_NOT_FOUND);
        EXPECT_EQ(chid_match(one.data(), 10, &entry), EFI_NOT_FOUND);

        /* An unknown descriptor before the end: unsupported, even after a matching entry. */
        std::vector<uint8_t> bad = hwids_table({ { chid_of(me, 3), "m" }, { chid_of(me, 4), "n" } });
        // Overwrites the descriptor of the second entry, leaving the matching first one intact.
        fake::put32(bad, sizeof(HwidEntry), 0x10000020);
        // Cleared because it still points into the earlier table; otherwise the null check below
        // could not show that a failed call hands out no entry.
        entry = nullptr;
        EXPECT_EQ(chid_match(bad.data(), bad.size(), &entry), EFI_UNSUPPORTED);
        EXPECT_EQ(entry, nullptr);

        /* The same descriptor after the closing entry is never seen. */
        std::vector<uint8_t> after = hwids_table({ { chid_of(me, 3), "m" } });
        std::vector<uint8_t> tail(sizeof(HwidEntry), 0);
        // Puts 28 more bytes right after the closing entry, at offset 56, which moves the string
        // from 56 to 84.
        after.insert(after.begin() + 2 * sizeof(HwidEntry), tail.begin(), tail.end());
        fake::put32(after, 2 * sizeof(HwidEntry), 0x10000020);
        // Adds the same 28 bytes to the stored offset, so that match() finds the string at its new
        // place.
        fake::put32(after, 24, (uint32_t) (fake::rd32(after, 24) + sizeof(HwidEntry)));
        EXPECT_EQ(match(after), "m");
}

// Calls chid_match directly, because match() passes the start of a vector and could not give it an
// odd address.
TEST_F(ChidTest, MisalignedTableIsReadBytewise) {
        const ChidRow &me = chid_rows[0];
        publish(me);
        std::vector<uint8_t> t = hwids_table({ { chid_of(me, 11), "board" } });
        std::vector<uint8_t> shifted(t.size() + 1);
        std::copy(t.begin(), t.end(), shifted.begin() + 1);
        const HwidEntry *entry = nullptr;
        ASSERT_EQ(chid_match(shifted.data() + 1, t.size(), &entry), EFI_SUCCESS);
        // Compares addresses without reading through the pointer, since the entry it refers to is
        // misaligned.
        EXPECT_EQ((const uint8_t *) entry, shifted.data() + 1);
}

// Nothing is published here, so all six fields are missing. Type 11 then hashes a lone "&", and an
// entry with that CHID still matches.
TEST_F(ChidTest, WithoutSmbiosTheEmptyFieldsStillHash) {
        const ChidRow &none = chid_rows[3];
        EXPECT_EQ(match(hwids_table({ { chid_of(none, 11), "blank" } })), "blank");
}

// The first chid_match call of a run settles the field values, so a test has to call publish()
// before it.
TEST_F(ChidTest, SmbiosIsReadOncePerRun) {
        const ChidRow &me = chid_rows[0];
        publish(me);
        std::vector<uint8_t> t = hwids_table({ { chid_of(me, 3), "m" } });
        // This call reads the tables and fills the kept strings that the second half depends on.
        EXPECT_EQ(match(t), "m");

        /* Withdrawn tables are not looked for again: the kept strings still match. */
        fw.config_tables.clear();
        // If the fields were read again now they would be empty, the type 3 CHID would differ, and
        // the result would be EFI_NOT_FOUND.
        fw.sync_config_tables();
        EXPECT_EQ(match(t), "m");
}

// Uses the row with blank, missing and trimmed fields, so that the different results of
// normalisation all pass through the cleanup.
TEST_F(ChidTest, NoLeaks) {
        publish(chid_rows[2]);
        // The counter must rise during the match. Without allocations the fixture's leak check
        // would pass without having tested anything.
        size_t before = fw.memory.pool_allocations;
        EXPECT_EQ(match(hwids_table({ { chid_of(chid_rows[2], 3), "m" } })), "m");
        EXPECT_GT(fw.memory.pool_allocations, before);
        /* The fixture's leak check covers the normalised strings. */
}

TEST_F(ChidTest, Assertions) {
        // A null table is a caller's error and must trip the assertion on "hwids" inside
        // chid_match, not come back as a status.
        expect_assertion("hwids", "chid_match", [] {
                const HwidEntry *e;
                chid_match(nullptr, 0, &e);
        });
}

/* The .dtbauto choice without a firmware devicetree: the compatible string of this machine's
 * .hwids entry picks the candidate. */

namespace {

// Continues one character after each hit, so overlapping occurrences count separately: "aa" occurs
// twice in "aaa".
size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
                n++;
        return n;
}

// Both boards share "vendor,soc" as their second string and differ in the first, so a .hwids entry
// has to name the board string to tell them apart.
const std::vector<uint8_t> board_a = fake::fdt_with_compatible({ "vendor,board-a", "vendor,soc" });
const std::vector<uint8_t> board_b = fake::fdt_with_compatible({ "vendor,board-b", "vendor,soc" });
const std::vector<uint8_t> not_a_blob = fake::pattern(64, 9);

} // namespace

class DtbautoByHwidTest : public ChidTest {
protected:
        /* The section index of the .dtbauto candidate that a lookup of the image took, or -1. */
        int chosen(const fake::PeImage &img) {
                static const char *const names[] = { ".dtb", ".dtbauto", nullptr };
                // Zeroed at the start, so a virtual size of 0 afterwards means that no section was
                // chosen. s[1] belongs to ".dtbauto", following the order of names.
                PeSectionLocation s[2] = {};
                EXPECT_EQ(pe_memory_locate_sections(img.memory.data(), img.memory.size(), names, s), EFI_SUCCESS);
                if (s[1].virtual_size == 0)
                        return -1;
                // The lookup reports an address, which is translated back to the position in the
                // builder's list. -2 means a location that is not the start of any section built
                // here, and keeps that apart from "none chosen".
                for (size_t i = 0; i < img.sections.size(); i++)
                        if (img.sections[i].virtual_address == s[1].virtual_address)
                                return (int) i;
                return -2;
        }
};

TEST_F(DtbautoByHwidTest, Choice) {
        const ChidRow &me = chid_rows[0], &other = chid_rows[1];
        publish(me);
        const std::string failed = "HWID matching failed, no DT blob will be selected: ";
        struct Row {
                const char *name;
                std::optional<std::vector<uint8_t>> hwids; /* unset: no .hwids section */
                std::vector<std::vector<uint8_t>> candidates;
                // With .hwids at 0 and .dtb at 1, the first candidate is 2 and the second is 3.
                int expected; /* section index: .hwids first when present, then .dtb, then the candidates */
                // Section numbers in the log count from zero in the same way: in the bad-candidate
                // row the unreadable blob is section 2, board_a at 3 does not match, and board_b
                // at 4 is taken.
                std::string message; /* logged once; empty: nothing is logged */
        } rows[] = {
                { "the entry names the second candidate", hwids_table({ { chid_of(me, 5), "vendor,board-b" } }),
                  { board_a, board_b }, 3, "" },
                { "the entry names the first candidate", hwids_table({ { chid_of(me, 5), "vendor,board-a" } }),
                  { board_a, board_b }, 2, "" },
                { "a better-ranked entry wins",
                  hwids_table({ { chid_of(me, 11), "vendor,board-a" }, { chid_of(me, 3), "vendor,board-b" } }),
                  { board_a, board_b }, 3, "" },
                { "no entry for this machine", hwids_table({ { chid_of(other, 3), "vendor,board-a" } }),
                  { board_a, board_b }, -1, failed + "Not found" },
                { "an unknown descriptor", [] {
                          // Names chid_rows[0] directly because the lambda captures nothing, and a
                          // namespace-scope array needs no capture.
                          std::vector<uint8_t> t = hwids_table({ { chid_of(chid_rows[0], 3), "vendor,board-a" } });
                          // Replaces the descriptor of the first entry, so the list is rejected
                          // although its CHID belongs to this machine.
                          fake::put32(t, 0, 0x20000001);
                          return t;
                  }(),
                  { board_a }, -1, failed + "Unsupported" },
                { "no .hwids", std::nullopt, { board_a, board_b }, -1, "" },
                { "a bad candidate is named and passed over", hwids_table({ { chid_of(me, 3), "vendor,board-b" } }),
                  { not_a_blob, board_a, board_b }, 4, "Found bad DT blob in PE section 2" },
                { "no candidate carries the string", hwids_table({ { chid_of(me, 3), "vendor,board-c" } }),
                  { board_a, board_b }, -1, "" },
                { "an entry without a string", [] {
                          std::vector<uint8_t> t = hwids_table({ { chid_of(chid_rows[0], 3), "vendor,board-a" } });
                          // The entry still matches, but its string offset is 0. No candidate may
                          // be taken then, even though board_a would have fitted the string, and
                          // nothing is logged.
                          fake::put32(t, 24, 0);
                          return t;
                  }(),
                  { board_a }, -1, "" },
                { "a string offset past the section", [] {
                          std::vector<uint8_t> t = hwids_table({ { chid_of(chid_rows[0], 3), "vendor,board-a" } });
                          // Far beyond the table, so the offset has to be checked against the
                          // section's size before the string is read.
                          fake::put32(t, 24, 0x7FFFFFFF);
                          return t;
                  }(),
                  { board_a }, -1, "" },
                { "a string that runs past the section", [] {
                          std::vector<uint8_t> t = hwids_table({ { chid_of(chid_rows[0], 3), "vendor,board-a" } });
                          // Removes the terminating zero. The string starts at 56 and has 14
                          // characters, so the section now ends at 70 directly after the last one,
                          // and the search for the terminator must stop there.
                          t.pop_back();
                          return t;
                  }(),
                  { board_a }, -1, "" },
        };
        for (const Row &r : rows) {
                fake::PeBuilder b;
                if (r.hwids)
                        b.section(".hwids", *r.hwids);
                b.section(".dtb", board_a);
                for (const auto &c : r.candidates)
                        b.section(".dtbauto", c);
                fake::PeImage img = fake::build_pe(b);
                // Expected indexes are written as if .hwids were present; without it each section
                // sits one place earlier.
                int offset = r.hwids ? 0 : -1;

                // The console text accumulates across rows, so it is cleared to make the message
                // checks apply to this image alone.
                fw.con_out.clear();
                // Negative values are results and not positions, so they are not shifted.
                int expected = r.expected < 0 ? r.expected : r.expected + offset;
                EXPECT_EQ(chosen(img), expected) << r.name;
                std::string text = fw.con_out.text();
                if (r.message.empty())
                        EXPECT_EQ(text, "") << r.name;
                else
                        EXPECT_EQ(count(text, r.message), 1u) << r.name << ": " << text;
        }
}

TEST_F(DtbautoByHwidTest, FirmwareDevicetreeDecidesAlone) {
        /* With a firmware devicetree, .hwids is not consulted: not even a broken one is reported. */
        publish(chid_rows[0]);
        // A modifiable copy, since board_a is const. It lives until the end of the test because
        // its address is what gets registered as the configuration table.
        std::vector<uint8_t> firmware = board_a;
        fw.add_config_table(DtbTableGuid, firmware.data());
        // The table would mislead in two ways if it were used: its string names board-b, the other
        // candidate, and its broken descriptor would log a failure.
        std::vector<uint8_t> hwids = hwids_table({ { chid_of(chid_rows[0], 3), "vendor,board-b" } });
        fake::put32(hwids, 0, 0x20000001);
        fake::PeImage img = fake::build_pe(fake::PeBuilder()
                                                   .section(".hwids", hwids)
                                                   .section(".dtb", board_b)
                                                   .section(".dtbauto", board_b)
                                                   .section(".dtbauto", board_a));
        // Index 3 is the candidate equal to the firmware's own devicetree; the board_b candidate
        // before it, at 2, is passed over.
        EXPECT_EQ(chosen(img), 3);
        EXPECT_EQ(fw.con_out.text(), "");
}

TEST_F(DtbautoByHwidTest, HwidsOfTheProfilesOwnRun) {
        /* A profile's run is searched for .hwids on its own: the base run's table is not seen from
         * it, and the profile's own is. */
        const ChidRow &me = chid_rows[0];
        publish(me);
        // The same table goes into the base run and into the second profile, so the two results
        // can differ only because of where it sits.
        std::vector<uint8_t> names_b = hwids_table({ { chid_of(me, 3), "vendor,board-b" } });
        fake::PeImage img = fake::build_pe(fake::PeBuilder()
                                                   .section(".hwids", names_b)
                                                   .section(".profile", fake::bytes("ID=one"))
                                                   .section(".dtbauto", board_b)
                                                   .section(".profile", fake::bytes("ID=two"))
                                                   .section(".hwids", names_b)
                                                   .section(".dtbauto", board_b));
        // Works on the section table of the built image directly, since the profile number is an
        // argument of pe_locate_profile_sections.
        const PeSectionHeader *table;
        size_t n;
        ASSERT_EQ(pe_section_table_from_base(img.memory.data(), img.memory.size(), &table, &n), EFI_SUCCESS);
        static const char *const names[] = { ".dtbauto", nullptr };
        for (uint32_t profile : { 0u, 1u }) {
                // Reset for each profile, so that address 0 means nothing was found and cannot be
                // left over from the previous round.
                PeSectionLocation s = {};
                ASSERT_EQ(pe_locate_profile_sections(table, n, names, profile, img.memory.data(), img.memory.size(), &s),
                          EFI_SUCCESS);
                // Profile 0 has a matching .dtbauto but no .hwids of its own, so nothing is
                // chosen. Profile 1 has both, and its .dtbauto is the sixth section, index 5.
                EXPECT_EQ(s.virtual_address, profile == 0 ? 0u : img.sections[5].virtual_address) << profile;
        }
        // A run without .hwids is a normal case: profile 0 selects nothing and logs nothing.
        EXPECT_EQ(fw.con_out.text(), "");
}
