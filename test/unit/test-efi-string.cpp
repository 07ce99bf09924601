/* The string library: lengths, folding, comparisons, copies, UTF-8 conversion, prefix and suffix
 * tests and the version ordering. */
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "fake-firmware.h"
#include "efi-string.h"
#include "util.h"

namespace {

/* Widens an ASCII/8-bit literal unit by unit, the way the 8-bit rows are reused for UTF-16. */
std::u16string widen(const char *s) {
        // The cast through uint8_t matters where char is signed: the byte 0xFF must become the
        // unit 0x00FF, not 0xFFFF. The input must not be NULL, so callers test for that first.
        std::u16string r;
        for (; *s; s++)
                r += (char16_t) (uint8_t) *s;
        return r;
}

// Four digits per unit, so "a" followed by U+00E9 reads 006100e9. Mismatches stay readable when
// units have no printable form. NULL gives the same empty text as an empty string, so callers that
// care check the pointer separately.
std::string units_hex(const char16_t *s) {
        std::string r;
        char buf[8];
        for (; s && *s; s++) {
                snprintf(buf, sizeof(buf), "%04x", (unsigned) *s);
                r += buf;
        }
        return r;
}

// Turns each pair of digits into one byte, so "c3a9" gives the two bytes C3 A9. A single digit
// left at the end is ignored, and writing the bound as i + 1 keeps an empty string from
// underflowing the size.
std::string bytes_from_hex(const std::string &hex) {
        std::string r;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
                r += (char) std::stoi(hex.substr(i, 2), nullptr, 16);
        return r;
}

} // namespace

// Adds nothing to FirmwareTest, but the tests need its fake memory, which records pool allocations
// and their sizes.
class StringTest : public FirmwareTest {
};

// The expected value is the smaller of the text's length and the bound, with NULL counting as
// length 0. Each row runs through both the 8-bit and the 16-bit function.
TEST_F(StringTest, Lengths) {
        struct Row {
                const char *s;
                size_t n, expected;
        } rows[] = {
                { nullptr, SIZE_MAX, 0 }, { nullptr, 3, 0 }, { "", SIZE_MAX, 0 },   { "abcde", SIZE_MAX, 5 },
                { "abcde", 3, 3 },        { "abcde", 5, 5 }, { "abcde", 9, 5 },     { "abcde", 0, 0 },
                { "\xff\x80", SIZE_MAX, 2 },
        };
        for (const Row &r : rows) {
                std::u16string w = r.s ? widen(r.s) : u"";
                EXPECT_EQ(strnlen8(r.s, r.n), r.expected) << (r.s ? r.s : "(null)") << " n=" << r.n;
                EXPECT_EQ(strnlen16(r.s ? w.c_str() : nullptr, r.n), r.expected) << (r.s ? r.s : "(null)");
        }
        // U+FFFF is an ordinary unit here; only 0 ends a string.
        EXPECT_EQ(strlen16(u"\u00e9\uffff"), 2u);
        // A size in bytes with the terminator: (2 + 1) * 2 = 6. NULL has no terminator to count,
        // so it gives 0 and not 2.
        EXPECT_EQ(strsize16(u"ab"), 6u);
        EXPECT_EQ(strsize16(nullptr), 0u);

        /* The bound stops the scan: no unit past it is read (ASan checks the array end). */
        const char unterminated[3] = { 'a', 'b', 'c' };
        EXPECT_EQ(strnlen8(unterminated, 3), 3u);
        const char16_t unterminated16[2] = { 'a', 'b' };
        EXPECT_EQ(strnlen16(unterminated16, 2), 2u);
}

TEST_F(StringTest, ToLowerFoldsOnlyAsciiLetters) {
        struct Row {
                const char *in, *expected;
        } rows[] = {
                { "", "" },
                { "AbC-Z", "abc-z" },
                /* "@" and "[" border the letters; they stay as they are. */
                { "@[`{", "@[`{" },
                { "\xc0\xde", "\xc0\xde" },
        };
        for (const Row &r : rows) {
                // The functions change the text in place and return their argument, so each works
                // on a writable copy and the returned pointer is compared with the buffer.
                std::string s8 = r.in;
                EXPECT_EQ(strtolower8(s8.data()), s8.data());
                EXPECT_EQ(s8, r.expected);
                std::u16string s16 = widen(r.in);
                EXPECT_EQ(strtolower16(s16.data()), s16.data());
                EXPECT_EQ(s16, widen(r.expected));
        }
        // In the 16-bit version too, only the ASCII Q changes; the two accented capitals keep
        // their values although they have lower-case forms.
        char16_t wide[] = u"\u00c0\u0130Q";
        strtolower16(wide);
        EXPECT_EQ(std::u16string(wide), u"\u00c0\u0130q");
        EXPECT_EQ(strtolower8(nullptr), nullptr);
        EXPECT_EQ(strtolower16(nullptr), nullptr);
}

TEST_F(StringTest, Comparisons) {
        struct Row {
                const char *a, *b;
                size_t n;
                // The results are compared exactly, so the functions must return -1, 0 or 1 and
                // not just a value of the right sign.
                int cmp, casecmp;
        } rows[] = {
                { nullptr, "", SIZE_MAX, -1, -1 },
                { "", nullptr, SIZE_MAX, 1, 1 },
                { nullptr, nullptr, SIZE_MAX, 0, 0 },
                /* A NULL sorts first even when the bound compares nothing. */
                { nullptr, "a", 0, -1, -1 },
                { "abc", "abd", 2, 0, 0 },
                { "abc", "abd", 3, -1, -1 },
                { "ab", "abc", SIZE_MAX, -1, -1 },
                { "abc", "ab", SIZE_MAX, 1, 1 },
                { "abc", "abc", SIZE_MAX, 0, 0 },
                { "", "", SIZE_MAX, 0, 0 },
                { "a", "z", SIZE_MAX, -1, -1 },
                { "z", "a", SIZE_MAX, 1, 1 },
                { "ABC", "abd", SIZE_MAX, -1, -1 },
                { "ABC", "abc", SIZE_MAX, -1, 0 },
                /* The folded a is compared: 0x5F against 0x61, and Z folds above a. */
                { "_", "a", SIZE_MAX, -1, -1 },
                { "_", "A", SIZE_MAX, 1, -1 },
                { "Z", "a", SIZE_MAX, -1, 1 },
                /* Units compare as unsigned values. */
                { "\x80", "a", SIZE_MAX, 1, 1 },
                { "\xff", "\x80", SIZE_MAX, 1, 1 },
                { "abc", "xyz", 0, 0, 0 },
                { "ab", "ab\x01", 2, 0, 0 },
        };
        for (const Row &r : rows) {
                // The widened strings have to live as long as the pointers taken from them. A NULL
                // in the row is passed on as NULL, not as the empty placeholder.
                std::u16string wa = r.a ? widen(r.a) : u"", wb = r.b ? widen(r.b) : u"";
                const char16_t *a16 = r.a ? wa.c_str() : nullptr, *b16 = r.b ? wb.c_str() : nullptr;
                std::string what = std::string(r.a ? r.a : "(null)") + " vs " + (r.b ? r.b : "(null)") +
                        " n=" + std::to_string(r.n);
                EXPECT_EQ(strncmp8(r.a, r.b, r.n), r.cmp) << what;
                EXPECT_EQ(strncmp16(a16, b16, r.n), r.cmp) << what;
                EXPECT_EQ(strncasecmp8(r.a, r.b, r.n), r.casecmp) << what;
                EXPECT_EQ(strncasecmp16(a16, b16, r.n), r.casecmp) << what;
                // The functions without a bound can only agree with the rows that set none; "abc"
                // against "abd" with n = 2 is equal only because of the bound.
                if (r.n == SIZE_MAX) {
                        EXPECT_EQ(strcmp8(r.a, r.b), r.cmp) << what;
                        EXPECT_EQ(strcmp16(a16, b16), r.cmp) << what;
                        EXPECT_EQ(strcasecmp8(r.a, r.b), r.casecmp) << what;
                        EXPECT_EQ(strcasecmp16(a16, b16), r.casecmp) << what;
                        EXPECT_EQ(streq16(a16, b16), r.cmp == 0) << what;
                }
        }

        /* UTF-16 units above the 8-bit range, compared unsigned and never folded. */
        EXPECT_EQ(strcmp16(u"\uffff", u"\u00e9"), 1);
        // Spelled as an array because C++ does not accept a lone surrogate such as U+D800 in a
        // string literal.
        static const char16_t surrogate[] = { 0xD800, 0 };
        EXPECT_EQ(strcmp16(surrogate, u"\uffff"), -1);
        EXPECT_EQ(strcmp16(surrogate, u"\u00e9"), 1);
        // U+00C9 and U+00E9 are the two cases of one letter, but since only ASCII folds, the
        // smaller value sorts first.
        EXPECT_EQ(strcasecmp16(u"\u00c9", u"\u00e9"), -1);
}

TEST_F(StringTest, CopyAndDestinationAssertion) {
        char d8[8];
        // The fill shows how far a copy writes. "abc" and its terminator take indexes 0 to 3, so
        // index 4 must still hold the x.
        memset(d8, 'x', sizeof(d8));
        EXPECT_EQ(strcpy8(d8, "abc"), d8);
        EXPECT_EQ(std::string(d8), "abc");
        EXPECT_EQ(d8[4], 'x');
        // A NULL source acts as an empty string: only the terminator is written at index 0, and
        // the old b at index 1 survives.
        EXPECT_EQ(strcpy8(d8, nullptr), d8);
        EXPECT_EQ(d8[0], 0);
        EXPECT_EQ(d8[1], 'b');

        char16_t d16[8];
        for (char16_t &c : d16)
                c = 'x';
        EXPECT_EQ(strcpy16(d16, u"\u00e9z"), d16);
        EXPECT_EQ(std::u16string(d16), u"\u00e9z");
        // Two units and the terminator take indexes 0 to 2, so index 3 is the first one left
        // alone.
        EXPECT_EQ(d16[3], 'x');
        EXPECT_EQ(strcpy16(d16, nullptr), d16);
        EXPECT_EQ(d16[0], 0);

        // Unlike a NULL source, a NULL destination has no sensible result and halts.
        expect_assertion("dest", "strcpy8", [] { strcpy8(nullptr, "a"); });
        expect_assertion("dest", "strcpy16", [] { strcpy16(nullptr, u"a"); });
}

TEST_F(StringTest, FindCharacter) {
        // The letter a occurs twice, so the expected index 0 also shows that the first match wins.
        // Both texts are four units long, which puts the terminator at index 4 in each.
        static const char s8[] = "abca";
        static const char16_t s16[] = u"abc\u0161";
        struct Row {
                int c;
                ptrdiff_t at8, at16; /* -1: not found */
        } rows[] = {
                { 'a', 0, 0 },
                { 'c', 2, 2 },
                /* The character 0 finds the terminator itself. */
                { 0, 4, 4 },
                { 'z', -1, -1 },
                /* Truncated to the unit width: 0x161 is "a" as a byte and U+0161 as a unit. */
                { 0x161, 0, 3 },
                { 0x10062, 1, 1 },
        };
        for (const Row &r : rows) {
                EXPECT_EQ(strchr8(s8, r.c), r.at8 < 0 ? nullptr : s8 + r.at8) << r.c;
                EXPECT_EQ(strchr16(s16, r.c), r.at16 < 0 ? nullptr : s16 + r.at16) << r.c;
        }
        EXPECT_EQ(strchr8(nullptr, 'a'), nullptr);
        // Even the search for 0 gives NULL here, as there is no terminator to point to.
        EXPECT_EQ(strchr16(nullptr, 0), nullptr);
}

TEST_F(StringTest, Duplicates) {
        struct Row {
                const char *s;
                size_t n;
                const char *expected; /* nullptr: no allocation, NULL result */
        } rows[] = {
                { "abc", SIZE_MAX, "abc" }, { "abc", 2, "ab" }, { "abc", 9, "abc" },
                { "abc", 0, "" },           { "", SIZE_MAX, "" }, { nullptr, SIZE_MAX, nullptr },
        };
        for (const Row &r : rows) {
                // Also the index of the next entry in pool_sizes. The 8-bit copy has to be made
                // first for the size checks below: its size lands at before, that of the 16-bit
                // copy at before + 1.
                size_t before = fw.memory.pool_allocations;
                char *d8 = xstrndup8(r.s, r.n);
                std::u16string w = r.s ? widen(r.s) : u"";
                char16_t *d16 = xstrndup16(r.s ? w.c_str() : nullptr, r.n);
                if (!r.expected) {
                        EXPECT_EQ(d8, nullptr);
                        EXPECT_EQ(d16, nullptr);
                        // A NULL source must not cost an allocation, while an empty text or a
                        // bound of 0 still yields an allocated empty string.
                        EXPECT_EQ(fw.memory.pool_allocations, before);
                        continue;
                }
                ASSERT_NE(d8, nullptr);
                ASSERT_NE(d16, nullptr);
                EXPECT_TRUE(fw.memory.is_pool(d8));
                EXPECT_TRUE(fw.memory.is_pool(d16));
                EXPECT_NE((const char *) d8, r.s);
                EXPECT_EQ(std::string(d8), r.expected);
                EXPECT_EQ(std::u16string(d16), widen(r.expected));
                /* Exactly the kept units and the 0. */
                EXPECT_EQ(fw.memory.pool_sizes[before], strlen(r.expected) + 1);
                // For "abc" cut to 2 units the sizes are 3 bytes for the 8-bit copy and 6 for the
                // 16-bit one.
                EXPECT_EQ(fw.memory.pool_sizes[before + 1], (strlen(r.expected) + 1) * 2);
                free_pool(d8);
                free_pool(d16);
        }
        char *d = xstrdup8("dup");
        EXPECT_EQ(std::string(d), "dup");
        free_pool(d);
}

/* UTF-8 rules beyond what a strict decoder accepts: invalid, overlong, surrogate, cut-off and
 * out-of-plane input. */
TEST_F(StringTest, Utf8ToUtf16) {
        // The input is hex so that a row can hold 0 bytes, as "610062" does; a C string would end
        // at the first one.
        struct Row {
                const char *bytes; /* hex */
                size_t n;          /* SIZE_MAX: all bytes given */
                const char *units; /* hex of the expected units; nullptr: a NULL result */
        } rows[] = {
                { "61c3a962", SIZE_MAX, "006100e90062" },
                /* Outside the Basic Multilingual Plane: dropped. */
                { "f09f9880", SIZE_MAX, "" },
                { "41f09f988042", SIZE_MAX, "00410042" },
                /* An invalid sequence consumes its announced length, ASCII included. */
                { "c32841", SIZE_MAX, "0041" },
                { "e0804141", SIZE_MAX, "0041" },
                /* Surrogate values are not characters. */
                { "eda080", SIZE_MAX, "" },
                { "edbfbf", SIZE_MAX, "" },
                /* The plane's edges around the surrogates are kept. */
                { "ed9fbf", SIZE_MAX, "d7ff" },
                { "ee8080", SIZE_MAX, "e000" },
                { "efbfbf", SIZE_MAX, "ffff" },
                /* Stray continuation bytes, 0xFE and 0xFF are skipped one by one. */
                { "8041", SIZE_MAX, "0041" },
                { "fe41ff42bf", SIZE_MAX, "00410042" },
                /* A sequence cut off by the bound ends the conversion. */
                { "e282ac", 2, "" },
                { "61e282ac62", 3, "0061" },
                { "61e282", SIZE_MAX, "0061" },
                /* A 0 inside a sequence only makes it invalid; a 0 at a character start ends. */
                { "c300616263", 5, "006100620063" },
                { "610062", 3, "0061" },
                /* Overlong forms spell their value. */
                { "c181", SIZE_MAX, "0041" },
                { "e081a9", SIZE_MAX, "0069" },
                { "f08081a9", SIZE_MAX, "0069" },
                /* 5- and 6-byte forms are consumed whole; their values may fall in the plane. */
                { "f888808080" "41", SIZE_MAX, "0041" },
                { "f8808081a9", SIZE_MAX, "0069" },
                { "fc80808081a9", SIZE_MAX, "0069" },
                { "fc848080808041", SIZE_MAX, "0041" },
                /* Above U+10FFFF: dropped like any other value beyond the plane. */
                { "f4908080", SIZE_MAX, "" },
                /* The bound shorter than the text. */
                { "616263", 2, "00610062" },
        };
        // Some rows worked through: in c32841 the lead byte C3 announces two bytes, so 28 goes
        // with it and only 41 is left. In c181 the payload bits are 1 and 1, giving 1 * 64 + 1 =
        // 0x41. In f8808081a9 they end in 1 and 0x29, giving 64 + 41 = 0x69.
        for (const Row &r : rows) {
                std::string in = bytes_from_hex(r.bytes);
                size_t n = r.n == SIZE_MAX ? in.size() : r.n;
                char16_t *out = xstrn8_to_16(in.data(), n);
                if (!r.units) {
                        EXPECT_EQ(out, nullptr) << r.bytes;
                        continue;
                }
                // A text whose characters are all dropped still gives an allocated empty string.
                // NULL is kept for a NULL input or a length of 0, checked after the loop.
                ASSERT_NE(out, nullptr) << r.bytes;
                EXPECT_EQ(units_hex(out), r.units) << r.bytes << " n=" << n;
                free_pool(out);
        }

        // The three calls below have nothing to convert and must return before they allocate.
        size_t before = fw.memory.pool_allocations;
        EXPECT_EQ(xstrn8_to_16("abc", 0), nullptr);
        EXPECT_EQ(xstrn8_to_16(nullptr, 3), nullptr);
        EXPECT_EQ(xstr8_to_16(nullptr), nullptr);
        EXPECT_EQ(fw.memory.pool_allocations, before);

        // Three bytes become two units. The buffer is sized by the bytes before decoding, so it
        // holds 3 + 1 units and one stays unused.
        char16_t *s = xstr8_to_16("a\xc3\xa9");
        EXPECT_EQ(std::u16string(s), u"a\u00e9");
        /* Room for one unit per byte and the terminator. */
        EXPECT_EQ(fw.memory.pool_sizes.back(), 4u * sizeof(char16_t));
        free_pool(s);
}

TEST_F(StringTest, Utf8ConversionSizeOverflowHalts) {
        // The second length in the loop is the smallest whose byte count no longer fits: 2 *
        // (SIZE_MAX / 2 + 1) is SIZE_MAX + 1. Being static, the text can be named in the lambda
        // without a capture.
        static const char text[] = "a";
        /* n + 1 and the byte count of the units both overflow; nothing is read before that. */
        for (size_t n : { SIZE_MAX, SIZE_MAX / 2 + 1 })
                expect_assertion("MUL_ASSIGN_SAFE(&size, n)", "xmalloc_multiply",
                                 [n] { xstrn8_to_16(text, n); });
}

/* Valid UTF-8 against Python's strict decoder: every BMP character kept, every other one dropped,
 * the text ended by a NUL. */
TEST_F(StringTest, Utf8MatchesPythonDecoder) {
        // The fixed seed makes every run check the same vectors, so a failure can be repeated.
        std::string cmd = "python3 " TRELVEX_SOURCE_DIR "/test/tools/utf8-vectors.py --seed 7 --count 4000";
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        size_t checked = 0;
        // A vector with its newline must fit in 511 characters, or fgets would return it in two
        // pieces.
        char line[512];
        while (fgets(line, sizeof(line), f)) {
                std::string l(line);
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                        l.pop_back();
                // A line holds the input bytes in hex, a colon, and the expected units in the form
                // units_hex prints.
                size_t colon = l.find(':');
                ASSERT_NE(colon, std::string::npos) << l;
                std::string in = bytes_from_hex(l.substr(0, colon));
                char16_t *out = xstrn8_to_16(in.data(), in.size());
                // An input of no bytes would convert to NULL and stop the test here, so each line
                // needs at least one byte before the colon.
                ASSERT_NE(out, nullptr) << l;
                EXPECT_EQ(units_hex(out), l.substr(colon + 1)) << "input " << l.substr(0, colon);
                free_pool(out);
                checked++;
        }
        // A generator that fails midway shows in its exit status. Together with the count below,
        // this keeps a run that read few or no vectors from passing.
        EXPECT_EQ(pclose(f), 0) << cmd;
        EXPECT_EQ(checked, 4000u) << "the generator printed fewer vectors than asked";
}

TEST_F(StringTest, PrefixesAndSuffixes) {
        struct Row {
                // A prefix match gives the position after the prefix, a suffix match the position
                // where the suffix begins. So "abc" with itself gives 3 and 0, ".efi" in
                // "file.efi" gives 4, and an empty suffix gives the end of the text.
                const char *s, *affix;
                /* Offsets into s of each result; -1 for NULL. */
                ptrdiff_t starts, starts_no_case, ends, ends_no_case;
        } rows[] = {
                { "file.EFI", ".efi", -1, -1, -1, 4 },
                { "file.efi", ".efi", -1, -1, 4, 4 },
                { "abc", "", 0, 0, 3, 3 },
                { "", "", 0, 0, 0, 0 },
                { "ab", "abc", -1, -1, -1, -1 },
                { "abc", "abc", 3, 3, 0, 0 },
                { "ABCdef", "abc", -1, 3, -1, -1 },
                { "defABC", "abc", -1, -1, -1, 3 },
                { "abcabc", "abc", 3, 3, 3, 3 },
                /* "_" is not "a" folded, nor "@" "`". */
                { "_x", "ax", -1, -1, -1, -1 },
                { "x@", "x`", -1, -1, -1, -1 },
        };
        for (const Row &r : rows) {
                std::u16string s = widen(r.s), a = widen(r.affix);
                const char16_t *p = s.c_str();
                // Turns an offset into the pointer the function must return, so the tests check
                // the exact position and not just whether there was a match.
                auto at = [p](ptrdiff_t off) { return off < 0 ? nullptr : p + off; };
                std::string what = std::string(r.s) + " / " + r.affix;
                EXPECT_EQ(startswith(p, a.c_str()), at(r.starts)) << what;
                EXPECT_EQ(startswith_no_case(p, a.c_str()), at(r.starts_no_case)) << what;
                EXPECT_EQ(endswith(p, a.c_str()), at(r.ends)) << what;
                EXPECT_EQ(endswith_no_case(p, a.c_str()), at(r.ends_no_case)) << what;
                EXPECT_EQ(startswith8(r.s, r.affix), r.starts < 0 ? nullptr : r.s + r.starts) << what;
        }
        /* The 8-bit twin lets a NULL string through; the UTF-16 ones assert. */
        EXPECT_EQ(startswith8(nullptr, "a"), nullptr);
}

TEST_F(StringTest, PrefixAndSuffixAssertions) {
        struct Row {
                // The text of the failed condition and the name of the function it stands in, as
                // the assertion reports them. Renaming a parameter of these functions means
                // changing the rows too.
                const char *expr, *function;
                std::function<void()> fn;
        } rows[] = {
                { "prefix", "startswith8", [] { startswith8("a", nullptr); } },
                { "prefix", "startswith8", [] { startswith8(nullptr, nullptr); } },
                { "s", "startswith", [] { startswith(nullptr, u"a"); } },
                { "prefix", "startswith", [] { startswith(u"a", nullptr); } },
                { "s", "startswith_no_case", [] { startswith_no_case(nullptr, u"a"); } },
                { "prefix", "startswith_no_case", [] { startswith_no_case(u"a", nullptr); } },
                { "s", "endswith", [] { endswith(nullptr, u"a"); } },
                { "suffix", "endswith", [] { endswith(u"a", nullptr); } },
                { "s", "endswith_no_case", [] { endswith_no_case(nullptr, u"a"); } },
                { "suffix", "endswith_no_case", [] { endswith_no_case(u"a", nullptr); } },
        };
        for (const Row &r : rows)
                expect_assertion(r.expr, r.function, r.fn);
}

// NULL is not ASCII text while an empty string is. 0x7F is the last value accepted and 0x80 the
// first refused.
TEST_F(StringTest, AllCharsAscii) {
        struct Row {
                const char16_t *s;
                bool expected;
        } rows[] = {
                { nullptr, false }, { u"", true },         { u"abc\x7f", true },
                { u"ab\x80", false }, { u"\uffff", false },
        };
        for (const Row &r : rows)
                EXPECT_EQ(all_chars_ascii16(r.s), r.expected) << units_hex(r.s);
}

TEST_F(StringTest, FreeAndDup) {
        struct Row {
                // The string p holds before the call, and the one it is asked to hold afterwards.
                const char16_t *initial, *s;
                bool changed;
        } rows[] = {
                { u"a", u"a", false },
                { u"a", u"b", true },
                { u"a", nullptr, true },
                { nullptr, nullptr, false },
                { nullptr, u"a", true },
                { u"", u"", false },
                { u"a", u"A", true },
        };
        for (const Row &r : rows) {
                std::string what = units_hex(r.initial) + " -> " + units_hex(r.s);
                // The old string must come from the pool, because the function frees it when the
                // value changes.
                char16_t *p = r.initial ? xstrdup16(r.initial) : nullptr;
                char16_t *old = p;
                EXPECT_EQ(free_and_xstrdup16(&p, r.s), r.changed) << what;
                if (!r.changed) {
                        // An equal value keeps the very same buffer, so pointers into it stay
                        // valid.
                        EXPECT_EQ(p, old) << what;
                } else {
                        if (old)
                                EXPECT_FALSE(fw.memory.is_pool(old)) << "old buffer kept: " << what;
                        if (r.s) {
                                ASSERT_NE(p, nullptr) << what;
                                // The new value is a pool copy of its own; p must not alias the
                                // caller's string, since it is freed later.
                                EXPECT_NE(p, r.s) << what;
                                EXPECT_TRUE(fw.memory.is_pool(p)) << what;
                                EXPECT_EQ(std::u16string(p), std::u16string(r.s)) << what;
                        } else
                                EXPECT_EQ(p, nullptr) << what;
                }
                free_pool(p);
        }
        expect_assertion("p", "free_and_xstrdup16", [] { free_and_xstrdup16(nullptr, u"a"); });
}

TEST_F(StringTest, VersionCharacters) {
        // The counter is wider than the characters it covers. A 16-bit one would wrap from 0xFFFF
        // to 0 and the loop would not end.
        for (uint32_t c = 0; c <= 0xFFFF; c++) {
                bool expected = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        c == '-' || c == '.' || c == '^' || c == '~';
                EXPECT_EQ(is_version_char((char16_t) c), expected) << c;
        }
}

TEST_F(StringTest, VersionCompareCases) {
        // Runs of digits compare as numbers, so 1.2 comes before 1.10 and 001 equals 1. They may
        // be longer than 64 bits hold: the row starting with 18446744073709551616 is 2^64 against
        // 2^64 - 1, which would wrap to 0 in a uint64_t. The last row shows that a skipped
        // character still counts as a continuation after a tilde.
        struct Row {
                const char16_t *a, *b;
                int expected;
        } rows[] = {
                { u"1.2", u"1.10", -1 },
                { u"1.0", u"1.0.1", -1 },
                { u"1~rc1", u"1", -1 },
                { u"1", u"1-1", -1 },
                { u"1^1", u"1", 1 },
                { u"1.a", u"1.1", -1 },
                { u"001", u"1", 0 },
                { u"a", u"B", 1 },
                { u"", u"~", 1 },
                { nullptr, u"", 0 },
                { nullptr, nullptr, 0 },
                { nullptr, u"1", -1 },
                { u"2.0", u"10", -1 },
                { u"1.0", u"1.0", 0 },
                /* Characters outside the version set are skipped. */
                { u"1_0", u"1+0", 0 },
                { u"1.0!", u"1.0", 0 },
                { u"1~rc1", u"1~rc2", -1 },
                { u"1~", u"1~", 0 },
                { u"1-2", u"1^2", -1 },
                { u"1^2", u"1.2", -1 },
                { u"abc", u"abd", -1 },
                { u"ab", u"abc", -1 },
                { u"18446744073709551616", u"18446744073709551615", 1 },
                { u"0001.9", u"1.0010", -1 },
                /* After a shared tilde, a string that ends there sorts before any continuation. */
                { u"1~", u"1~~", -1 },
                { u"1~", u"1~!", -1 },
        };
        for (const Row &r : rows) {
                std::string what = units_hex(r.a) + " vs " + units_hex(r.b);
                EXPECT_EQ(version_compare(r.a, r.b), r.expected) << what;
                // Each row is also run with its arguments swapped, so a case needs to be listed in
                // one direction only.
                EXPECT_EQ(version_compare(r.b, r.a), -r.expected) << what << " (reversed)";
        }
}

/* A list in ascending order: every earlier entry sorts strictly before every later one. */
TEST_F(StringTest, VersionCompareOrdersAList) {
        // Some neighbours show a rule: a tilde sorts before the end of the string, so ~rc1 comes
        // before the empty one. Upper case comes before lower, letters come before digits, and the
        // leading zero in 010.1 does not count, which puts it after 10.
        static const char16_t *const ascending[] = {
                u"~rc1", u"",      u"B",   u"a",     u"ab",     u"b",      u"0",    u"1~alpha",
                u"1~rc1", u"1",    u"1-1", u"1^1",   u"1.a",    u"1.0",    u"1.0.1", u"1.2",
                u"1.10",  u"2.0",  u"2.0.0", u"2.0.0a", u"9.99", u"10",   u"010.1", u"100",
        };
        // All 24 * 24 pairs are compared, not just neighbours, so an order that holds only step by
        // step is caught. The diagonal checks that each string equals itself.
        for (size_t i = 0; i < ELEMENTSOF(ascending); i++)
                for (size_t j = 0; j < ELEMENTSOF(ascending); j++) {
                        int expected = i < j ? -1 : i > j ? 1 : 0;
                        EXPECT_EQ(version_compare(ascending[i], ascending[j]), expected)
                                << units_hex(ascending[i]) << " vs " << units_hex(ascending[j]);
                }
}

/* Antisymmetry and transitivity over generated strings of version characters and one character
 * outside the set: a sort by this comparison must be well defined. */
TEST_F(StringTest, VersionCompareIsAnOrder) {
        // The exclamation mark is the character outside the set. ELEMENTSOF counts the terminator
        // as well, so the index below is taken modulo one less to keep 0 out of the strings.
        static const char16_t alphabet[] = u"01aB~-^.!";
        // The standard fixes the numbers this engine yields for a seed, and the code reduces them
        // with % rather than a library distribution, so the same strings come up on each platform
        // with the same integer widths.
        std::mt19937 rng(42);
        std::vector<std::u16string> v;
        for (size_t i = 0; i < 150; i++) {
                std::u16string s;
                // Lengths run from 0 to 4. Short strings from a small alphabet often repeat or
                // compare equal, which gives the equality cases below something to work on.
                size_t len = rng() % 5;
                for (size_t k = 0; k < len; k++)
                        s += alphabet[rng() % (ELEMENTSOF(alphabet) - 1)];
                v.push_back(s);
        }
        size_t n = v.size();
        // Results for all pairs, with row i and column j at i * n + j. The triple loop below then
        // only reads this table and makes no more comparisons.
        std::vector<int> c(n * n);
        for (size_t i = 0; i < n; i++)
                for (size_t j = 0; j < n; j++)
                        c[i * n + j] = version_compare(v[i].c_str(), v[j].c_str());

        for (size_t i = 0; i < n; i++)
                for (size_t j = 0; j < n; j++) {
                        // With i equal to j this demands a result equal to its own negation, so it
                        // also proves that each string compares equal to itself.
                        ASSERT_EQ(c[i * n + j], -c[j * n + i])
                                << units_hex(v[i].c_str()) << " vs " << units_hex(v[j].c_str());
                        ASSERT_TRUE(IN_SET(c[i * n + j], -1, 0, 1));
                }
        for (size_t i = 0; i < n; i++)
                for (size_t j = 0; j < n; j++) {
                        // Only chains in which v[i] does not sort after v[j], and v[j] not after
                        // v[k], say anything about v[i] and v[k]; the rest are skipped.
                        if (c[i * n + j] > 0)
                                continue;
                        for (size_t k = 0; k < n; k++) {
                                if (c[j * n + k] > 0)
                                        continue;
                                /* a <= b <= c gives a <= c, equal only when all three are equal. */
                                int expected = c[i * n + j] == 0 && c[j * n + k] == 0 ? 0 : -1;
                                // One strict step makes the whole chain strict: 01 equals 1 and 1
                                // sorts before 1.0, so 01 must sort before 1.0 and may not equal
                                // it.
                                ASSERT_EQ(c[i * n + k], expected)
                                        << units_hex(v[i].c_str()) << " / " << units_hex(v[j].c_str())
                                        << " / " << units_hex(v[k].c_str());
                        }
                }
}
