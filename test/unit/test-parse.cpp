/* The glob matcher, the number and boolean parsers, the key/value line iterator and hexdump. */
#include <fnmatch.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "util.h"
#include "efi-string.h"

namespace {

// Maps one byte to one UTF-16 unit, with no UTF-8 decoding. The step through uint8_t matters where
// char is signed: the byte 0xe9 must become 0x00e9, while a direct conversion would sign-extend it
// to 0xffe9.
std::u16string widen(const std::string &s) {
        std::u16string r;
        for (char c : s)
                r += (char16_t) (uint8_t) c;
        return r;
}

// The pattern comes first and the haystack second, as in efi_fnmatch. Both widened strings are
// temporaries that live until the call returns, so their c_str() pointers hold long enough.
bool glob(const std::string &p, const std::string &h) {
        return efi_fnmatch(widen(p).c_str(), widen(h).c_str());
}

// With flags 0, fnmatch treats a backslash as an escape and gives "/" and a leading "." no special
// role, which is what makes it comparable. It returns 0 for a match, and both "no match" and an
// error become false.
bool libc_glob(const std::string &p, const std::string &h) {
        return fnmatch(p.c_str(), h.c_str(), 0) == 0;
}

} // namespace

// Adds nothing of its own; the base supplies expect_assertion and the fake firmware fw, whose pool
// records the hexdump test reads.
class ParseTest : public FirmwareTest {
};

TEST_F(ParseTest, GlobCases) {
        // p is the pattern and h the haystack. Both are narrow strings so that a row can be
        // printed as it stands; glob() widens them for the matcher.
        struct Row {
                const char *p, *h;
                bool expected;
        } rows[] = {
                { "*.efi", "a.efi", true },
                { "*.efi", "a.efi.bak", false },
                { "*.efi", ".efi", true },
                { "a*b*c", "axxbyyc", true },
                { "a*b*c", "axxbyy", false },
                { "a*b*c", "abc", true },
                { "a*b*c", "abcbc", true },
                { "", "", true },
                { "", "a", false },
                { "*", "", true },
                { "*", "anything", true },
                { "**", "", true },
                { "a**b", "ab", true },
                { "?", "", false },
                { "?", "x", true },
                { "??", "x", false },
                { "a?c", "abc", true },
                { "abc", "abc", true },
                { "abc", "abcd", false },
                { "abc", "ab", false },
                { "A*", "a", false },
                /* The last segment must end with the haystack, even when it matched earlier. */
                { "*ab", "abab", true },
                { "*ab", "aba", false },
                { "*a?", "aaab", true },
                /* Sets. */
                { "[a-c]x", "bx", true },
                { "[a-c]x", "dx", false },
                { "[]a]", "]", true },
                { "[]a]", "a", true },
                { "[a-]", "-", true },
                { "[a-]", "a", true },
                { "[a-c-e]", "-", true },
                { "[a-c-e]", "e", true },
                { "[a-c-e]", "d", false },
                { "[a-c-e]", "b", true },
                { "[c-a]", "b", false },
                { "[]-a]", "^", true },
                { "[\\]]", "]", true },
                { "[a\\-c]", "-", true },
                { "[a\\-c]", "b", false },
                { "[a-\\c]", "b", true },
                { "[*]", "*", true },
                { "[*]", "a", false },
                { "[ab]", "", false },
                /* No negation: "!" and "^" are members. */
                { "[!a]", "b", false },
                { "[!a]", "!", true },
                { "[!a]", "a", true },
                { "[^a]", "^", true },
                { "[^a]", "b", false },
                /* Unterminated sets and trailing backslashes match nothing. */
                { "[abc", "a", false },
                { "[abc", "[abc", false },
                { "[", "[", false },
                { "[a\\", "a", false },
                { "[a-\\", "a", false },
                { "a\\", "a", false },
                { "a\\", "a\\", false },
                { "*\\", "x\\", false },
                /* Escapes. */
                { "\\*", "*", true },
                { "\\*", "a", false },
                { "\\*", "", false },
                { "\\?", "?", true },
                { "\\?", "x", false },
                { "\\a", "a", true },
                { "a\\*b*", "a*bc", true },
                { "a\\*b*", "axbc", false },
                /* Case matters, units above ASCII compare exactly. */
                { "*.EFI", "x.efi", false },
                { "\xe9*", "\xe9t\xe9", true },
        };
        // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
        for (const Row &r : rows)
                EXPECT_EQ(glob(r.p, r.h), r.expected) << "pattern '" << r.p << "' haystack '" << r.h << "'";

        /* UTF-16 units beyond 8 bits in patterns, ranges and haystacks. */
        EXPECT_TRUE(efi_fnmatch(u"[\u0100-\u01ff]*", u"\u0161x"));
        // 0x0261 shares its low byte 0x61 with the 0x0161 that matches above. A comparison cut
        // down to 8 bits could not tell the two apart and would accept this one as well.
        EXPECT_FALSE(efi_fnmatch(u"[\u0100-\u01ff]*", u"\u0261x"));
        // 0xffff is the largest unit, and would read as -1 in a signed 16-bit type. It must still
        // count as an ordinary literal, both after a star and at the end of the haystack.
        EXPECT_TRUE(efi_fnmatch(u"*\uffff", u"a\uffff"));
}

// expect_assertion takes the text of the failed expression and the function that holds it. The
// name here is efi_fnmatch_prefix although efi_fnmatch is called, so renaming a parameter or
// moving the check to the caller changes what this test must expect.
TEST_F(ParseTest, GlobNullAssertions) {
        expect_assertion("p", "efi_fnmatch_prefix", [] { efi_fnmatch(nullptr, u"a"); });
        expect_assertion("h", "efi_fnmatch_prefix", [] { efi_fnmatch(u"a", nullptr); });
}

/* Where fnmatch(3) differs: it negates sets with "!" and "^", supports character classes, and
 * takes an unterminated "[" as a literal. Each row is checked against both matchers, so the table
 * shows what the departure is. */
TEST_F(ParseTest, GlobDeparturesFromFnmatch) {
        struct Row {
                const char *p, *h;
                bool expected;
        } rows[] = {
                { "[!a]", "b", false },
                { "[!a]", "a", true },
                { "[^a]", "b", false },
                { "[^a]", "a", true },
                { "[abc", "[abc", false },
                { "a[", "a[", false },
                { "*[x", "a[x", false },
                { "[[:alpha:]]", "a", false },
                { "[[:alpha:]]", "a]", true },
        };
        // Both sides are bool, so "not equal to expected" means that libc gives the opposite
        // answer. For "[[:alpha:]]" our set closes at the first "]" and holds "[", ":", "a", "l",
        // "p" and "h"; a literal "]" follows, so "a]" matches and "a" does not.
        for (const Row &r : rows) {
                EXPECT_EQ(glob(r.p, r.h), r.expected) << r.p << " / " << r.h;
                EXPECT_NE(libc_glob(r.p, r.h), r.expected) << "no departure for " << r.p << " / " << r.h;
        }
}

/* Outside the departures, the matcher agrees with fnmatch(3): every pattern of up to three tokens
 * against every haystack of up to four units, then longer random ones. Star segments included, as
 * a first-position match of a fixed-width middle segment never loses a match. */
TEST_F(ParseTest, GlobAgreesWithFnmatch) {
        // Tokens are joined freely, so none may bring in a departure listed above: each "[" is
        // closed or escaped, "!" is never first in a set, and no set contains "[:". A bare "-" or
        // "]" between tokens is a plain literal.
        static const char *const tokens[] = {
                "a", "b", "-", "]", "?", "*", "\\a", "\\*", "\\?", "\\[", "\\\\",
                "[ab]", "[a-c]", "[]a]", "[a-]", "[b!]", "[c-a]", "[\\]a]", "[a-c-]", "[*?]",
        };
        // Besides letters, these include characters that are special in patterns, so that the
        // escaped tokens and sets such as "[]a]" and "[*?]" have something to match.
        static const char haystack_units[] = { 'a', 'b', 'c', '-', ']', '*', '\\' };

        std::vector<std::string> haystacks = { "" };
        // Grows the list by length: from and to bound the strings of the previous length, and each
        // gets one more unit. With 7 units this makes 1 + 7 + 49 + 343 + 2401 = 2801 haystacks.
        for (size_t len = 1, from = 0; len <= 4; len++) {
                // The size is fixed before the inner loop appends; testing against the growing
                // size would never end. Indices are used since push_back may move the elements.
                size_t to = haystacks.size();
                for (size_t i = from; i < to; i++)
                        for (char c : haystack_units)
                                haystacks.push_back(haystacks[i] + c);
                from = to;
        }
        // Widened once, at the same indices as haystacks, because the comparison below goes
        // through this list again for each pattern.
        std::vector<std::u16string> haystacks16;
        for (const std::string &h : haystacks)
                haystacks16.push_back(widen(h));

        std::vector<std::string> patterns = { "" };
        // The same scheme with 20 tokens gives 1 + 20 + 400 + 8000 = 8421 patterns. The 3000
        // random ones bring it to 11421, or about 32 million comparisons, so one more round here
        // would be costly.
        for (size_t len = 1, from = 0; len <= 3; len++) {
                size_t to = patterns.size();
                for (size_t i = from; i < to; i++)
                        for (const char *t : tokens)
                                patterns.push_back(patterns[i] + t);
                from = to;
        }
        // A fixed seed and plain remainders: the standard defines the output of mt19937 exactly,
        // so a mismatch comes back with the same pattern in the next run.
        std::mt19937 rng(1234);
        for (size_t i = 0; i < 3000; i++) {
                std::string p;
                // The length is drawn once, as the loop counts down from it: 4 to 7 tokens, longer
                // than the exhaustive part reaches.
                for (size_t k = 4 + rng() % 4; k > 0; k--)
                        p += tokens[rng() % ELEMENTSOF(tokens)];
                patterns.push_back(p);
        }

        size_t mismatches = 0, matches = 0;
        for (const std::string &p : patterns) {
                std::u16string p16 = widen(p);
                for (size_t i = 0; i < haystacks.size(); i++) {
                        bool ours = efi_fnmatch(p16.c_str(), haystacks16[i].c_str());
                        bool theirs = libc_glob(p, haystacks[i]);
                        matches += ours;
                        // The increment runs only when the answers differ. It counts all
                        // mismatches but prints the first 20, so a broken matcher does not flood
                        // the log with millions of lines.
                        if (ours != theirs && ++mismatches <= 20)
                                ADD_FAILURE() << "pattern '" << p << "' haystack '" << haystacks[i]
                                              << "': efi_fnmatch " << ours << ", fnmatch " << theirs;
                }
        }
        EXPECT_EQ(mismatches, 0u);
        /* The generated cases are not all trivially false. */
        EXPECT_GT(matches, patterns.size());
}

TEST_F(ParseTest, Numbers) {
        // Overflow can strike at either step of value * 10 + digit. For 18446744073709551616 the
        // product ...610 still fits and adding 6 does not; for 18446744073709551620 the product
        // itself is too large. Leading zeros do not count against the limit, as the 21-digit row
        // shows.
        struct Row {
                const char *s;
                bool ok;             /* without a tail pointer */
                uint64_t value;      /* with a tail pointer, when it succeeds */
                ptrdiff_t tail;      /* offset of the tail; -1: fails even with a tail pointer */
        } rows[] = {
                { "0", true, 0, 1 },
                { "007", true, 7, 3 },
                { "12a", false, 12, 2 },
                { "12 ", false, 12, 2 },
                { "", false, 0, -1 },
                { "+1", false, 0, -1 },
                { "-1", false, 0, -1 },
                { " 1", false, 0, -1 },
                { "a1", false, 0, -1 },
                { "0x10", false, 0, 1 },
                { "18446744073709551615", true, UINT64_MAX, 20 },
                { "018446744073709551615", true, UINT64_MAX, 21 },
                { "18446744073709551616", false, 0, -1 },
                { "18446744073709551620", false, 0, -1 },
                { "99999999999999999999", false, 0, -1 },
                { "1844674407370955161x", false, 1844674407370955161ULL, 19 },
        };
        for (const Row &r : rows) {
                std::u16string w = widen(r.s);
                // No row has this value, so a store made by a failing call is visible.
                const uint64_t untouched = 0xdeadbeef;

                // First round, with no tail pointer: the number must fill the whole string. "12a"
                // fails here and must leave the output alone, although it yields 12 in the second
                // round.
                uint64_t u8 = untouched, u16 = untouched;
                EXPECT_EQ(parse_number8(r.s, &u8, nullptr), r.ok) << r.s;
                EXPECT_EQ(parse_number16(w.c_str(), &u16, nullptr), r.ok) << r.s;
                EXPECT_EQ(u8, r.ok ? r.value : untouched) << r.s;
                EXPECT_EQ(u16, r.ok ? r.value : untouched) << r.s;

                // Second round, with a tail pointer: trailing text is allowed, but at least one
                // leading digit is still required. "0x10" gives 0 with the tail at "x", offset 1,
                // since there is no hexadecimal form.
                const char *tail8 = nullptr;
                const char16_t *tail16 = nullptr;
                u8 = u16 = untouched;
                EXPECT_EQ(parse_number8(r.s, &u8, &tail8), r.tail >= 0) << r.s;
                EXPECT_EQ(parse_number16(w.c_str(), &u16, &tail16), r.tail >= 0) << r.s;
                if (r.tail >= 0) {
                        EXPECT_EQ(u8, r.value) << r.s;
                        EXPECT_EQ(u16, r.value) << r.s;
                        // This compares addresses, not text: the tail must point into the caller's
                        // own string. The 16-bit check below does the same with w, which therefore
                        // has to stay alive and unchanged.
                        EXPECT_EQ(tail8, r.s + r.tail) << r.s;
                        EXPECT_EQ(tail16, w.c_str() + r.tail) << r.s;
                } else {
                        EXPECT_EQ(u8, untouched) << r.s;
                        EXPECT_EQ(tail8, nullptr) << r.s;
                        EXPECT_EQ(tail16, nullptr) << r.s;
                }
        }

        // A null string is an ordinary failure that leaves u at 5, whereas a null result pointer,
        // tested at the end, halts with an assertion.
        uint64_t u = 5;
        const char *tail = nullptr;
        EXPECT_FALSE(parse_number8(nullptr, &u, &tail));
        EXPECT_FALSE(parse_number16(nullptr, &u, nullptr));
        EXPECT_EQ(u, 5u);
        /* Digits only in ASCII: a fullwidth one is not a digit. */
        EXPECT_FALSE(parse_number16(u"\uff11", &u, nullptr));

        expect_assertion("ret_u", "parse_number8", [] { parse_number8("1", nullptr, nullptr); });
        expect_assertion("ret_u", "parse_number16", [] { parse_number16(u"1", nullptr, nullptr); });
}

// The words are matched whole and in lower case: no trimming ("yes "), no prefixes ("of") and no
// longer forms ("onn"). A null string fails like an unknown word, but a null result pointer
// asserts.
TEST_F(ParseTest, Booleans) {
        struct Row {
                const char *s;
                std::optional<bool> expected; /* nullopt: fails */
        } rows[] = {
                { "1", true },     { "yes", true },     { "y", true },      { "true", true },
                { "t", true },     { "on", true },      { "0", false },     { "no", false },
                { "n", false },    { "false", false },  { "f", false },     { "off", false },
                { "Yes", {} },     { "TRUE", {} },      { "2", {} },        { "", {} },
                { "yes ", {} },    { " no", {} },       { "of", {} },       { "onn", {} },
                { nullptr, {} },
        };
        for (const Row &r : rows) {
                /* Start from the opposite value so that a stored result shows. */
                bool b = !r.expected.value_or(false);
                // For a failing row value_or(false) gives false, so b starts as true and must
                // still be true after the call.
                bool before = b;
                EXPECT_EQ(parse_boolean(r.s, &b), r.expected.has_value()) << (r.s ? r.s : "(null)");
                EXPECT_EQ(b, r.expected.value_or(before)) << (r.s ? r.s : "(null)");
        }
        expect_assertion("ret", "parse_boolean", [] { parse_boolean("yes", nullptr); });
}

namespace {

/* Collects every key/value pair that the iterator yields from a copy of text. */
std::vector<std::pair<std::string, std::string>> key_values(const std::string &text, const char *sep) {
        // The iterator writes zeros into the text it walks, so it gets a writable copy, and the
        // terminator has to be added by hand because a vector of char has none.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        std::vector<std::pair<std::string, std::string>> r;
        size_t pos = 0;
        char *key, *value;
        while (char *k = line_get_key_value(buf.data(), sep, &pos, &key, &value)) {
                // The returned pointer is the key itself; null ends the loop. key and value are
                // read only after a non-null return, so they need no initial value.
                EXPECT_EQ(k, key);
                r.emplace_back(key, value);
                // A bound for an iterator that stops advancing: the test then fails instead of
                // hanging. No row comes near 64 pairs.
                if (r.size() > 64) {
                        ADD_FAILURE() << "the iterator does not end";
                        break;
                }
        }
        // The final offset is that of the terminating 0, not one past it, so a further call still
        // starts inside the buffer.
        EXPECT_EQ(pos, text.size()) << "the offset did not reach the end";
        return r;
}

using KV = std::vector<std::pair<std::string, std::string>>;

} // namespace

TEST_F(ParseTest, KeyValueLines) {
        // In the first row the comment, the blank line and "noval" yield nothing, "==" counts as
        // one separator, and "E=" yields an empty value. Quotes are stripped only when the value
        // both starts and ends with one; a lone quote is both at once and leaves an empty string.
        struct Row {
                const char *text, *sep;
                KV expected;
        } rows[] = {
                { "# c\nA=1\r\n\nC==3\nnoval\nE=", "=", { { "A", "1" }, { "C", "3" }, { "E", "" } } },
                { "Q=\"x y\"", "=", { { "Q", "x y" } } },
                /* The value starts with a space, not a quote: the quotes stay. */
                { "B = \"x y\"", "=", { { "B ", " \"x y\"" } } },
                { "D=\"", "=", { { "D", "" } } },
                { "D=\"\"", "=", { { "D", "" } } },
                { "D=\"a\"b\"", "=", { { "D", "a\"b" } } },
                { "D=\"a", "=", { { "D", "\"a" } } },
                { "D=a\"", "=", { { "D", "a\"" } } },
                { "D='a'", "=", { { "D", "'a'" } } },
                { " \t K=v \t ", "=", { { "K", "v" } } },
                { "timeout   5", " \t", { { "timeout", "5" } } },
                { "timeout\t \t5\n", " \t", { { "timeout", "5" } } },
                /* Any member of the set separates; the first one found decides the key. */
                { "a:b=c", "=:", { { "a", "b=c" } } },
                { "a", "", {} },
                { "a=1", "", {} },
                { "", "=", {} },
                { "\r\n\r\n", "=", {} },
                { "  # x=1\n#y=2\n   \t\n", "=", {} },
                { "=v", "=", { { "", "v" } } },
                { "k=v\rk2=v2\n\rk3=v3\r", "=", { { "k", "v" }, { "k2", "v2" }, { "k3", "v3" } } },
                /* A "#" that does not start the line is an ordinary character. */
                { "k=#v", "=", { { "k", "#v" } } },
        };
        for (const Row &r : rows)
                EXPECT_EQ(key_values(r.text, r.sep), r.expected)
                        << "text '" << r.text << "' sep '" << r.sep << "'";
}

TEST_F(ParseTest, KeyValueLinesWorkInPlace) {
        // Offsets: "A" 0, "1" 2, "B" 4, the opening quote 6, "2" 7, the closing quote 8 and the
        // last newline 9, so the text ends at 10. The expected bytes at the end are split into two
        // literals because "\01" would be read as a single octal escape.
        char text[] = "A=1\nB=\"2\"\n";
        size_t pos = 0;
        char *key, *value;
        // ASSERT, because value is not to be read if the call did not return the key.
        ASSERT_EQ(line_get_key_value(text, "=", &pos, &key, &value), text);
        EXPECT_EQ(value, text + 2);
        EXPECT_EQ(pos, 4u);
        ASSERT_EQ(line_get_key_value(text, "=", &pos, &key, &value), text + 4);
        EXPECT_EQ(value, text + 7);
        EXPECT_EQ(std::string(value), "2");
        EXPECT_EQ(pos, 10u);
        // At the end the iterator returns null and leaves the offset where it was.
        EXPECT_EQ(line_get_key_value(text, "=", &pos, &key, &value), nullptr);
        EXPECT_EQ(pos, 10u);
        /* Terminators, separators and the closing quote were overwritten with 0. */
        EXPECT_EQ(std::string(text, sizeof(text)), std::string("A\0" "1\0B\0\"2\0\0", sizeof(text)));
}

TEST_F(ParseTest, KeyValueAssertions) {
        /* Row i passes NULL for the i-th argument and valid values for the others. */
        static const char *const exprs[] = { "s", "sep", "pos", "ret_key", "ret_value" };
        for (size_t i = 0; i < ELEMENTSOF(exprs); i++)
                expect_assertion(exprs[i], "line_get_key_value", [i] {
                        char text[] = "a=b";
                        size_t pos = 0;
                        char *key, *value;
                        line_get_key_value(i == 0 ? nullptr : text, i == 1 ? nullptr : "=",
                                           i == 2 ? nullptr : &pos, i == 3 ? nullptr : &key,
                                           i == 4 ? nullptr : &value);
                });
}

TEST_F(ParseTest, Hexdump) {
        struct Row {
                std::vector<uint8_t> data;
                const char16_t *expected;
        } rows[] = {
                { { 0x00, 0xab, 0xff }, u"00abff" },
                { { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef }, u"0123456789abcdef" },
                { { 0x10, 0x0f }, u"100f" },
                { {}, u"" },
        };
        for (const Row &r : rows) {
                // The count before the call is the index at which the next allocation's size is
                // recorded, so pool_sizes[before] belongs to hexdump.
                size_t before = fw.memory.pool_allocations;
                char16_t *s = hexdump(r.data.data(), r.data.size());
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(std::u16string(s), r.expected);
                // Two digits for each byte plus the terminator, in 2-byte units: 3 bytes of data
                // need 7 units, or 14 bytes. An empty input still allocates 2.
                EXPECT_EQ(fw.memory.pool_sizes[before], (r.data.size() * 2 + 1) * sizeof(char16_t));
                free_pool(s);
        }
        // A null pointer is accepted as long as the size is 0. The result is an allocated empty
        // string, not null, and has to be freed like the others.
        char16_t *empty = hexdump(nullptr, 0);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty[0], 0);
        free_pool(empty);

        // Only one byte really exists behind the huge sizes below. With a 64-bit size_t the
        // smallest of them is 2^62: 2^63 digits and a terminator fit, but at 2 bytes each they
        // come to 2^64 + 2.
        static const uint8_t byte = 0;
        expect_assertion("data || size == 0", "hexdump", [] { hexdump(nullptr, 1); });
        /* Counts whose digit count, or its byte size, do not fit; nothing is read before the halt. */
        for (size_t size : { SIZE_MAX, SIZE_MAX / 2, SIZE_MAX / 4 + 1 })
                expect_assertion("MUL_ASSIGN_SAFE(&size, n)", "xmalloc_multiply",
                                 [size] { hexdump(&byte, size); });
}
