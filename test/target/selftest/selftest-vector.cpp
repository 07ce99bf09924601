/* The self-test's cases: the formatter, the string and parsing routines, sorting and the memory
 * primitives, each with its expected result beside it. Every case returns a fresh UTF-16 string
 * (or NULL) describing what the code did; the runner compares it, emits it and frees it.
 *
 * The same file is built for the firmware and for the host. The table holds only constants and
 * captureless lambdas, so it is constant-initialised: the firmware application runs no static
 * constructors. */
#include "selftest-vector.h"

namespace {

// One row of the table. The runner calls run once, compares the string it gives with expected,
// prints it and frees it, so run must hand over a pool string that nobody else owns, or NULL.
// Returning a literal or a pointer into a buffer would make the runner free memory that did not
// come from the pool.
struct Case {
        const char *group;
        const char16_t *expected; /* NULL: the case must give NULL */
        char16_t *(*run)(void);
};

/* width - 1 spaces and the digit 7: what "%<width>d" makes of 7. */
template <size_t Width>
struct RightAligned7 {
        // The extra unit holds the terminator, so s can be used directly as an expected string.
        char16_t s[Width + 1];
};
// Evaluated at compile time. The results are kept in namespace-scope constants because the
// constexpr table stores the address of their s member, which has to be a constant with static
// lifetime.
template <size_t Width>
constexpr RightAligned7<Width> right_aligned_7() {
        RightAligned7<Width> r{};
        // Stops one short of Width to leave the last column for the digit: for Width 3 it fills
        // s[0] and s[1], then s[2] takes the 7 and s[3] the terminator.
        for (size_t i = 0; i + 1 < Width; i++)
                r.s[i] = u' ';
        r.s[Width - 1] = u'7';
        r.s[Width] = 0;
        return r;
}
/* 127 units still fit the formatter's inline buffer with the terminator, 128 do not. */
constexpr auto width_127 = right_aligned_7<127>();
// One unit past the boundary: 128 characters and the terminator need 129 units.
constexpr auto width_128 = right_aligned_7<128>();
// Well beyond the boundary, so the longer path is also run with a result that overshoots by more
// than the terminator.
constexpr auto width_200 = right_aligned_7<200>();

// Turns a number into text for the table. Because texts are compared, the comparison cases pin the
// exact -1, 0 or 1, not merely the sign.
char16_t *int_text(int64_t v) {
        return xasprintf("%lld", v);
}

char16_t *bool_text(bool b) {
        return xasprintf("%s", b ? "true" : "false");
}

/* A pointer into a string as the rest of that string, NULL as NULL. */
char16_t *rest_text(const char16_t *p) {
        // The copy is needed because p points into a literal or another string the runner must not
        // free. An empty rest gives "" and no match gives NULL, so the two outcomes stay apart.
        return p ? xstrdup16(p) : nullptr;
}

// Shows both the verdict and what was written through the out parameters. For "12a" the outcome
// depends on want_tail: without a tail pointer the trailing letter makes it "fail 4242", with one
// it is "ok 12 tail a".
char16_t *parse16_text(const char16_t *s, bool want_tail) {
        // A recognisable starting value: "fail 4242" proves that a failed parse left the output
        // alone, and any other number after "fail" would show a partial write.
        uint64_t u = 4242;
        // Would appear in the result if the parser reported success without setting the tail.
        const char16_t *tail = u"untouched";
        if (!parse_number16(s, &u, want_tail ? &tail : nullptr))
                return xasprintf("fail %llu", u);
        if (!want_tail)
                return xasprintf("ok %llu", u);
        return xasprintf("ok %llu tail %ls", u, tail);
}

// Failure has its own text, so a rejected word such as "Yes" cannot be mistaken for one parsed as
// false.
char16_t *boolean8_text(const char *s) {
        bool b = false;
        if (!parse_boolean(s, &b))
                return xasprintf("fail");
        return bool_text(b);
}

char16_t *bytes_text(const void *p, size_t n) {
        return hexdump(p, n);
}

/* Runs line_get_key_value over the whole text and lists what it yields as key=value; */
char16_t *key_values_text(const char *text, const char *sep) {
        // The parser takes a writable buffer while the cases pass literals, hence the local copy.
        // The assertion below keeps one byte for the terminator, so a case text may have at most
        // 127 characters.
        char buf[128];
        size_t len = strlen8(text);
        assert_or_halt(len < sizeof(buf));
        strcpy8(buf, text);

        // Starting from an empty string means a text without any pairs gives "", not NULL.
        char16_t *out = xstrdup16(u"");
        // Carries the parser's position from one call to the next; it must start at 0 and be left
        // alone between calls.
        size_t pos = 0;
        char *key, *value;
        while (line_get_key_value(buf, sep, &pos, &key, &value)) {
                // The new string is built before the old one is freed, since the format still
                // reads out. For the table's sample the list grows from "A=1;" to "A=1;C=3;" to
                // "A=1;C=3;E=;".
                char16_t *next = xasprintf("%ls%s=%s;", out, key, value);
                free_pool(out);
                out = next;
        }
        return out;
}

/* Sorts four strings, two of them equal but distinct, and lists the input index of each
 * result: stability shows as the two equal entries keeping their order. */
char16_t *stable_sort_text(void) {
        // Separate named arrays, because two equal literals could share one address and the two
        // "b" entries could then not be told apart.
        static const char16_t b_first[] = u"b", a[] = u"a", c[] = u"c", b_second[] = u"b";
        const char16_t *const input[] = { b_first, a, c, b_second };
        void *array[ELEMENTSOF(input)];
        for (size_t i = 0; i < ELEMENTSOF(input); i++)
                array[i] = (void *) input[i];
        sort_pointer_array(array, ELEMENTSOF(array), (CompareFunc) strcmp16);

        // Entries are matched by address, not by text, since the text of the two "b" strings is
        // the same. The sorted order a, b, b, c comes from inputs 1, 0, 3, 2; a sort that swapped
        // the equal pair would give "1 3 0 2".
        size_t order[ELEMENTSOF(input)] = {};
        for (size_t i = 0; i < ELEMENTSOF(array); i++)
                for (size_t j = 0; j < ELEMENTSOF(input); j++)
                        if (array[i] == input[j])
                                order[i] = j;
        return xasprintf("%zu %zu %zu %zu", order[0], order[1], order[2], order[3]);
}

char16_t *sorted_words_text(void) {
        // Has "Alpha" and "alpha" to show that the order is by code unit: 'A' (0x41) sorts before
        // 'a' (0x61). Only the pointers in this local array move, not the literals.
        const char16_t *array[] = { u"delta", u"Alpha", u"charlie", u"bravo", u"alpha" };
        sort_pointer_array((void **) array, ELEMENTSOF(array), (CompareFunc) strcmp16);
        return xasprintf("%ls %ls %ls %ls %ls", array[0], array[1], array[2], array[3], array[4]);
}

char16_t *string_list_text(void) {
        // Room for two strings and the NULL that ends the list. The strings are pool copies
        // because string_list_free releases them along with the array.
        char16_t **l = xnew<char16_t *>(3);
        l[0] = xstrdup16(u"one");
        l[1] = xstrdup16(u"two");
        l[2] = nullptr;
        /* The result is what a caller stores back into its pointer. */
        return string_list_free(l) ? xasprintf("not NULL") : nullptr;
}

/* The memory cases work on a buffer that starts as "abcdef" and show it afterwards. */
struct Buffer {
        // Six letters and a terminator take seven bytes. The memory cases write only within the
        // six letters, so the terminator at index 6 survives and the buffer can still be read as a
        // string.
        char s[8];
};
// Gives each case its own fresh buffer. The copy takes seven bytes to include the terminator. One
// case then copies four bytes one place up within the buffer and wants "aabcdf", so overlap must
// be handled: a plain ascending byte loop would leave "aaaaaf".
Buffer abcdef(void) {
        Buffer b;
        EFI_MEMFN(memcpy)(b.s, "abcdef", 7);
        return b;
}
char16_t *buffer_text(const Buffer &b) {
        return xstrn8_to_16(b.s, strlen8(b.s));
}

// The variable arguments are the format and its values; status is what "%m" prints. They are
// evaluated inside the lambda, so formatting happens when the runner reaches the case, not when
// the table is built.
#define FMT(expected, status, ...) \
        { "fmt", expected, []() -> char16_t * { return xasprintf_status(status, __VA_ARGS__); } }
// Takes whole statements, including the return and its semicolon, so a case can declare locals
// first. Being variadic, it also puts back together a body that the preprocessor split at commas,
// such as an array initialiser.
#define CASE(group, expected, ...) { group, expected, []() -> char16_t * { __VA_ARGS__ } }

// The runner prints a case's position here as its number, so adding one in the middle renumbers
// those after it.
constexpr Case cases[] = {
        /* 64-bit modifiers on an LLP64 firmware: the arguments are 64-bit whatever long is. */
        FMT(u"18446744073709551615", EFI_SUCCESS, "%lu", (uint64_t) UINT64_MAX),
        FMT(u"-9223372036854775808", EFI_SUCCESS, "%lld", (int64_t) INT64_MIN),
        FMT(u"1234567890123", EFI_SUCCESS, "%zu", (size_t) 1234567890123ULL),
        FMT(u"-1 9223372036854775807 -3", EFI_SUCCESS, "%jd %td %zd", (int64_t) -1, (int64_t) INT64_MAX, (int64_t) -3),
        FMT(u"1 -2 3 18446744073709551615 5", EFI_SUCCESS, "%d %ld %d %lu %u", 1, (int64_t) -2, 3, (uint64_t) UINT64_MAX, 5u),
        FMT(u"123456789abcdef0", EFI_SUCCESS, "%lx", (uint64_t) 0x123456789abcdef0ULL),
        FMT(u"FEDCBA9876543210", EFI_SUCCESS, "%llX", (uint64_t) 0xfedcba9876543210ULL),
        FMT(u"-2147483648", EFI_SUCCESS, "%d", (int) INT32_MIN),
        FMT(u"2147483647", EFI_SUCCESS, "%i", 0x7fffffff),
        FMT(u"4294967295", EFI_SUCCESS, "%u", -1),
        FMT(u"300", EFI_SUCCESS, "%hhu", 300),

        /* Strings, UTF-16 strings and NULL. */
        FMT(u"wide", EFI_SUCCESS, "%ls", u"wide"),
        FMT(u"(null)", EFI_SUCCESS, "%ls", (const char16_t *) nullptr),
        FMT(u"(null)", EFI_SUCCESS, "%s", (const char *) nullptr),
        FMT(u"\u263a\u00e9", EFI_SUCCESS, "%ls", u"\u263a\u00e9"),
        FMT(u"\u00c3\u00a9", EFI_SUCCESS, "%s", "\xc3\xa9"), /* widened byte by byte */
        FMT(u"ab   |", EFI_SUCCESS, "%-5s|", "ab"),
        FMT(u"ab", EFI_SUCCESS, "%.2s", "abc"),
        FMT(u"   ab", EFI_SUCCESS, "%05s", "ab"),
        FMT(u"ab", EFI_SUCCESS, "%.*s", 2, "abc"),
        FMT(u"A\u263a", EFI_SUCCESS, "%c%c", 'A', 0x263A),
        FMT(u"    %", EFI_SUCCESS, "%5%"),
        FMT(u"100% done", EFI_SUCCESS, "100%% done"),
        FMT(u"a\r\nb", EFI_SUCCESS, "a\nb"),
        FMT(u"x\ny", EFI_SUCCESS, "%s", "x\ny"),

        /* Status texts. */
        FMT(u"Not found", EFI_NOT_FOUND, "%m"),
        FMT(u"Buffer too small", (EFI_STATUS) 4, "%m"),
        FMT(u"Buffer too small", EFI_BUFFER_TOO_SMALL, "%m"),
        FMT(u"Success", EFI_SUCCESS, "%m"),
        FMT(u"Reset required", (EFI_STATUS) 7, "%m"),
        FMT(u"HTTP error", EFIERR(0x23), "%m"),
        FMT(u"0x8000000000000024", EFIERR(0x24), "%m"),
        FMT(u"0x8", (EFI_STATUS) 8, "%m"),
        FMT(u"Unable to open root directory: Access denied", EFI_ACCESS_DENIED, "Unable to open root directory: %m"),
        FMT(u"[Aborted        ]", EFI_ABORTED, "[%-15m]"),
        FMT(u"Not found", EFI_NOT_FOUND, "%.3m"),

        /* Flags, width and precision. */
        FMT(u"", EFI_SUCCESS, "%5.0d", 0),
        FMT(u"", EFI_SUCCESS, "%.0x", 0),
        FMT(u"0", EFI_SUCCESS, "%.d", 0),
        FMT(u"+0", EFI_SUCCESS, "%+d", 0),
        FMT(u"+5", EFI_SUCCESS, "%+u", 5u),
        FMT(u"+ff", EFI_SUCCESS, "%+x", 255u),
        FMT(u" 5", EFI_SUCCESS, "% d", 5),
        FMT(u"00042", EFI_SUCCESS, "%-05d", 42),
        FMT(u"00000005", EFI_SUCCESS, "%08.3d", 5),
        FMT(u"-0005", EFI_SUCCESS, "%05d", -5),
        FMT(u"   -5", EFI_SUCCESS, "%5d", -5),
        FMT(u"7    |", EFI_SUCCESS, "%-5d|", 7),
        FMT(u"   3|", EFI_SUCCESS, "%*d|", 4, 3),
        FMT(u"3   |", EFI_SUCCESS, "%*d|", -4, 3),
        FMT(u"0xff", EFI_SUCCESS, "%#x", 255u),
        FMT(u"0XFF", EFI_SUCCESS, "%#X", 255u),
        FMT(u"0X10", EFI_SUCCESS, "%#d", 10),
        FMT(u"0x0", EFI_SUCCESS, "%#x", 0u),
        FMT(u"0x0000002a", EFI_SUCCESS, "%#010x", 0x2au),
        FMT(u"deadbeef DEADBEEF", EFI_SUCCESS, "%x %X", 0xdeadbeefu, 0xdeadbeefu),
        FMT(u"(null)", EFI_SUCCESS, "%p", (void *) nullptr),
        FMT(u"[  (null)]", EFI_SUCCESS, "[%8p]", (void *) nullptr),
        FMT(u"0x1000", EFI_SUCCESS, "%p", (void *) 0x1000),
        FMT(width_127.s, EFI_SUCCESS, "%127d", 7),
        FMT(width_128.s, EFI_SUCCESS, "%128d", 7),
        FMT(width_200.s, EFI_SUCCESS, "%200d", 7),

        /* Comparisons, conversions and searches. */
        CASE("str", u"0", return int_text(strncmp16(u"abc", u"abd", 2));),
        CASE("str", u"-1", return int_text(strncmp16(u"ab", u"abc", SIZE_MAX));),
        CASE("str", u"-1", return int_text(strncmp16(nullptr, u"", SIZE_MAX));),
        CASE("str", u"0", return int_text(strncmp16(nullptr, nullptr, SIZE_MAX));),
        CASE("str", u"1", return int_text(strcmp16(u"b", u"a"));),
        CASE("str", u"1", return int_text(strcmp16(u"\u00e9", u"e"));),
        CASE("str", u"-1", return int_text(strncasecmp16(u"ABC", u"abd", SIZE_MAX));),
        CASE("str", u"-1", return int_text(strncasecmp16(u"_", u"A", SIZE_MAX));),
        CASE("str", u"3", return int_text((int64_t) strnlen16(u"hello", 3));),
        CASE("str", u"mixed-\u00c4", return strtolower16(xstrdup16(u"MiXeD-\u00c4"));),
        CASE("str", u"c", return rest_text(strchr16(u"abc", 'c'));),
        CASE("str", u"", return xstrndup16(u"abc", 0);),
        CASE("str", u"abc", return xstrndup16(u"abcdef", 3);),
        CASE("str", u"a\u00e9b", return xstrn8_to_16("a\xc3\xa9" "b", 4);),
        CASE("str", u"\u20ac", return xstrn8_to_16("\xe2\x82\xac", 3);),
        CASE("str", u"", return xstrn8_to_16("\xf0\x9f\x98\x80", 4);),
        CASE("str", u"A", return xstrn8_to_16("\xc3\x28\x41", 3);),
        CASE("str", u"", return xstrn8_to_16("\xed\xa0\x80", 3);),
        CASE("str", u"A", return xstrn8_to_16("\x80\x41", 2);),
        CASE("str", u"", return xstrn8_to_16("\xe2\x82\xac", 2);),
        CASE("str", u"abc", return xstrn8_to_16("\xc3\x00" "abc", 5);),
        CASE("str", u"a", return xstrn8_to_16("a\0b", 3);),
        CASE("str", nullptr, return xstrn8_to_16("abc", 0);),
        CASE("str", u"\\Boot", return rest_text(startswith(u"EFI\\Boot", u"EFI"));),
        CASE("str", u".EFI", return rest_text(endswith_no_case(u"file.EFI", u".efi"));),
        CASE("str", nullptr, return rest_text(endswith(u"file.EFI", u".efi"));),
        CASE("str", u"false", return bool_text(all_chars_ascii16(u"abc\u00e9"));),
        CASE("str", u"-1", return int_text(version_compare(u"1.2", u"1.10"));),
        CASE("str", u"-1", return int_text(version_compare(u"1.0", u"1.0.1"));),
        CASE("str", u"-1", return int_text(version_compare(u"1~rc1", u"1"));),
        CASE("str", u"1", return int_text(version_compare(u"1^1", u"1"));),
        CASE("str", u"0", return int_text(version_compare(u"001", u"1"));),
        CASE("str", u"1", return int_text(version_compare(u"a", u"B"));),
        CASE("str", u"-1", return int_text(version_compare(u"2.0", u"10"));),
        CASE("str", u"0", return int_text(version_compare(nullptr, u""));),

        /* Parsers and pattern matching. */
        CASE("parse", u"true", return bool_text(efi_fnmatch(u"*.efi", u"a.efi"));),
        CASE("parse", u"false", return bool_text(efi_fnmatch(u"*.efi", u"a.efi.bak"));),
        CASE("parse", u"true", return bool_text(efi_fnmatch(u"a*b*c", u"axxbyyc"));),
        CASE("parse", u"false", return bool_text(efi_fnmatch(u"a*b*c", u"axxbyy"));),
        CASE("parse", u"true", return bool_text(efi_fnmatch(u"[a-c]x", u"bx"));),
        CASE("parse", u"true", return bool_text(efi_fnmatch(u"[]a]", u"]"));),
        CASE("parse", u"false", return bool_text(efi_fnmatch(u"[a-c-e]", u"d"));),
        CASE("parse", u"true", return bool_text(efi_fnmatch(u"\\*", u"*"));),
        CASE("parse", u"false", return bool_text(efi_fnmatch(u"A*", u"a"));),
        CASE("parse", u"ok 7", return parse16_text(u"007", false);),
        CASE("parse", u"fail 4242", return parse16_text(u"12a", false);),
        CASE("parse", u"ok 12 tail a", return parse16_text(u"12a", true);),
        CASE("parse", u"ok 18446744073709551615", return parse16_text(u"18446744073709551615", false);),
        CASE("parse", u"fail 4242", return parse16_text(u"18446744073709551616", false);),
        CASE("parse", u"fail 4242", return parse16_text(u"+1", false);),
        CASE("parse", u"true", return boolean8_text("yes");),
        CASE("parse", u"fail", return boolean8_text("Yes");),
        CASE("parse", u"A=1;C=3;E=;", return key_values_text("# c\nA=1\r\n\nC==3\nnoval\nE=\n", "=");),
        CASE("parse", u"00abff", static const uint8_t b[] = { 0x00, 0xAB, 0xFF }; return bytes_text(b, sizeof(b));),
        CASE("parse", u"", return bytes_text(nullptr, 0);),

        /* Sorting and string lists. */
        CASE("sort", u"1 0 3 2", return stable_sort_text();),
        CASE("sort", u"Alpha alpha bravo charlie delta", return sorted_words_text();),
        CASE("sort", nullptr, return string_list_text();),

        /* The memory primitives (CopyMem and SetMem once the boot services are known). */
        CASE("mem", u"abcdef", Buffer b = abcdef(); return buffer_text(b);),
        CASE("mem", u"aabcdf", Buffer b = abcdef(); EFI_MEMFN(memcpy)(b.s + 1, b.s, 4); return buffer_text(b);),
        CASE("mem", u"cdefef", Buffer b = abcdef(); EFI_MEMFN(memmove)(b.s, b.s + 2, 4); return buffer_text(b);),
        CASE("mem", u"abcdef", Buffer b = abcdef(); EFI_MEMFN(memcpy)(b.s, "xyz", 0); return buffer_text(b);),
        CASE("mem", u"AAAdef", Buffer b = abcdef(); EFI_MEMFN(memset)(b.s, 0x141, 3); return buffer_text(b);),
        CASE("mem", u"-1", return int_text(EFI_MEMFN(memcmp)("\x01", "\xff", 1));),
        CASE("mem", u"1", return int_text(EFI_MEMFN(memcmp)("abd", "abc", 3));),
        CASE("mem", u"0", return int_text(EFI_MEMFN(memcmp)("abc", "abc", 3));),
        CASE("mem", u"-1", return int_text(EFI_MEMFN(memcmp)(nullptr, "abc", 3));),
        CASE("mem", u"0", return int_text(EFI_MEMFN(memcmp)(nullptr, nullptr, 3));),
        CASE("mem", u"3", static const char s[] = "xyzA";
             return int_text((const char *) EFI_MEMFN(memchr)(s, 0x141, 4) - s);),
        CASE("mem", nullptr, return EFI_MEMFN(memchr)("xyz", 'A', 3) ? xasprintf("found") : nullptr;),
};

/* The output line under construction; sized before writing, so no checks per character. */
struct Line {
        char *s;
        // n is the index of the next character to write. The put functions add no terminator, so
        // whoever finishes the line stores it at s[n], and n must still be below cap by then.
        size_t n, cap;
};

void put(Line *l, const char *t) {
        while (*t)
                l->s[l->n++] = *t++;
}

void put_u64(Line *l, uint64_t v) {
        // The largest 64-bit value, 18446744073709551615, has 20 digits; no terminator is stored
        // here.
        char digits[20];
        size_t k = 0;
        // Tests after the body so that 0 still produces one digit. Digits come out lowest first
        // and are then written backwards: 142 is collected as 2, 4, 1.
        do {
                digits[k++] = (char) ('0' + v % 10);
                v /= 10;
        } while (v > 0);
        while (k > 0)
                l->s[l->n++] = digits[--k];
}

// Writes plain ASCII without line breaks, so a result holding "\r\n" still makes a single output
// line.
void put_quoted(Line *l, const char16_t *t) {
        static const char hex[] = "0123456789abcdef";
        if (!t) {
                // Without quotes, to differ from a result that is the text "NULL".
                put(l, "NULL");
                return;
        }
        l->s[l->n++] = '"';
        for (; *t; t++) {
                char16_t c = *t;
                // The backslash and the quote are escaped too, otherwise a result containing them
                // could be read as an escape or as the end of the string.
                if (c >= 0x20 && c <= 0x7E && c != '\\' && c != '"') {
                        l->s[l->n++] = (char) c;
                        continue;
                }
                put(l, "\\u");
                // Four hex digits, highest first: 0x263A gives 2, 6, 3, a. Escaping goes unit by
                // unit, so a surrogate pair becomes two escapes.
                for (int shift = 12; shift >= 0; shift -= 4)
                        l->s[l->n++] = hex[(c >> shift) & 0xF];
        }
        l->s[l->n++] = '"';
}

/* Room for a quoted result: six characters per unit at most, the quotes, or "NULL". */
size_t quoted_size(const char16_t *t) {
        return t ? 6 * strlen16(t) + 2 : 4;
}

bool same_result(const char16_t *a, const char16_t *b) {
        // NULL matches only NULL. The table relies on the difference: zero units through
        // xstrndup16 must give an empty string, zero bytes through xstrn8_to_16 must give NULL.
        if (!a || !b)
                return a == b;
        return strcmp16(a, b) == 0;
}

} // namespace

// Sends prefix and value as one line. The text lies on the stack, so the pointer the sink receives
// is valid only during the call.
void selftest_emit_number(SelftestSink sink, const char *prefix, uint64_t value) {
        char buf[128];
        Line l = { buf, 0, sizeof(buf) };
        // Reserves 20 digits and the terminator, which limits the prefix to 106 characters. It has
        // to come before the writes, as put does not check.
        assert_or_halt(strlen8(prefix) + 21 < sizeof(buf));
        put(&l, prefix);
        put_u64(&l, value);
        l.s[l.n] = 0;
        sink(buf);
}

// Runs the cases in table order and sends one line for each, between a begin and an end line: "R",
// the index, the group, "ok" or "FAIL", the quoted result and, on failure, "want" with the
// expected one. A failure does not stop the run; the return value counts them, 0 meaning that all
// matched.
size_t selftest_run_vector(SelftestSink sink) {
        size_t failed = 0;
        sink("trelvex-selftest: begin");
        for (size_t i = 0; i < ELEMENTSOF(cases); i++) {
                const Case *c = &cases[i];
                char16_t *got = c->run();
                // Decided before the line is sized, because a failing line also needs room for the
                // expected text.
                bool ok = same_result(got, c->expected);

                Line l = {};
                // The 64 covers the fixed parts: even with a 20-digit index, the "R", the spaces,
                // " FAIL ", " want " and the terminator come to 36 bytes.
                l.cap = 64 + strlen8(c->group) + quoted_size(got) + (ok ? 0 : quoted_size(c->expected));
                l.s = (char *) xmalloc(l.cap);
                put(&l, "R ");
                put_u64(&l, i);
                put(&l, " ");
                put(&l, c->group);
                put(&l, ok ? " ok " : " FAIL ");
                put_quoted(&l, got);
                if (!ok) {
                        put(&l, " want ");
                        put_quoted(&l, c->expected);
                        failed++;
                }
                // Checks the size estimate after the fact; strictly below cap, so that the
                // terminator fits as well.
                assert_or_halt(l.n < l.cap);
                l.s[l.n] = 0;
                sink(l.s);
                // Freed only after the sink has returned, so a sink that wants to keep the line
                // must copy it. The expected string is a constant and is not freed.
                free_pool(l.s);
                free_pool(got);
        }

        // Two 20-digit numbers and the fixed text need 78 bytes, so this line fits without a
        // check.
        char buf[96];
        Line l = { buf, 0, sizeof(buf) };
        put(&l, "trelvex-selftest: end ");
        put_u64(&l, ELEMENTSOF(cases));
        put(&l, " cases, ");
        put_u64(&l, failed);
        put(&l, " failed");
        l.s[l.n] = 0;
        sink(buf);
        return failed;
}
