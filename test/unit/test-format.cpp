/* The formatter: conversions, flags, its departures from C printf, status texts, buffer growth
 * and its fatal misuses. */
#include "fake-firmware.h"

#include <climits>
#include <cstdio>
#include <functional>
#include <regex>

#include "util.h"
#include "efi-string.h"
#include "log.h"

namespace {

// Checks the UTF-16 formatter in three ways: against tables of expected strings, against the C
// library's snprintf, and against what a fake firmware recorded on its console and in its pool. A
// table row keeps its format apart from a lambda that holds the arguments; run_cases joins the
// two, and take copies the returned string, frees it and hands the copy over for comparison. The
// allocation tests read the recorded pool sizes and clear them between steps, so the order of
// calls inside those tests matters. The misuse tests run the formatter until the fake firmware
// halts and match the assertion text it printed.
class FormatTest : public FirmwareTest {};

/* One formatting call whose arguments are bound in the row; the row's format goes in. */
struct Case {
        // Passed to run as its argument and also printed when the row fails, so the message shows
        // the very format that was used.
        const char *format;
        // The macros below store lambdas without captures here, so a row's arguments have to be
        // constants or static variables; a plain local array would not compile.
        std::function<char16_t *(const char *)> run;
        // Rows that give a char16_t array are converted up to its first zero unit, so such arrays
        // need a terminator.
        std::u16string expected;
};

// The format reaches xasprintf through the parameter f, not as a literal at the call. The ## drops
// the comma before an empty argument list, which rows such as "%5%" and "" rely on.
#define CASE(expected, format, ...) \
        Case { format, [](const char *f) { return xasprintf(f, ##__VA_ARGS__); }, expected }
// Takes no formatting arguments, so the format may hold only plain text and conversions that read
// none, such as %m, which gets its value from status.
#define CASE_STATUS(expected, status, format) \
        Case { format, [](const char *f) { return xasprintf_status(status, f); }, expected }

// Takes over the string: it is copied before the pool memory is freed, and the caller must not use
// the pointer afterwards. A null pointer fails the check but does not end the test, so an empty
// string stands in for it to keep the copy valid.
std::u16string take(char16_t *s) {
        EXPECT_NE(s, nullptr);
        std::u16string r = s ? s : u"";
        free_pool(s);
        return r;
}

// A failed row does not stop the loop, so one run reports every row that differs.
void run_cases(const std::vector<Case> &cases) {
        for (const Case &c : cases)
                EXPECT_EQ(take(c.run(c.format)), c.expected) << "format: " << c.format;
}

/* The full assertion line that a failed check prints. */
std::string assertion_line(const std::string &expr, const std::string &function) {
        // The result is a regular expression, not plain text: line numbers are left open so that
        // edits to log.cpp do not break the tests, and the dots are escaped. Since expr and
        // function go in as they are, special characters in them would need escaping by the
        // caller.
        return "src/boot/log\\.cpp:[0-9]+@efi_assert: trelvex-boot: Assertion '" + expr +
               "' failed at src/boot/log\\.cpp:[0-9]+@" + function + ", halting\\.\r\n";
}

// A short list of results that are easy to break. With "%05d" the sign counts towards the width,
// so -5 gives -0005. With "%08.3d" the zero flag fills the whole width, so 5 gives eight digits
// although the precision asks for three.
TEST_F(FormatTest, EdgeCases) {
        // The 0 ends the array, because the expected string is read from it up to the terminator.
        static const char16_t smiley[] = { 0x263A, 0 };
        // INT32_MIN and INT64_MIN have magnitudes one above the largest positive value of their
        // type, so a plain signed negation would overflow. The -1 under %u must be read as 32
        // bits, giving 4294967295. The last row pairs the largest accepted width with a zero at
        // precision 0, which prints nothing, so the huge width brings no padding.
        run_cases({
                CASE(u"", "%5.0d", 0),
                CASE(u"0", "%.d", 0),
                CASE(u"+0", "%+d", 0),
                CASE(u"0xff", "%#x", 255),
                CASE(u"0XFF", "%#X", 255),
                CASE(u"0X10", "%#d", 10),
                CASE(u"0x0", "%#x", 0),
                CASE(u"00042", "%-05d", 42),
                CASE(u"00000005", "%08.3d", 5),
                CASE(u"-0005", "%05d", -5),
                CASE(u"   -5", "%5d", -5),
                CASE(u"7    ", "%-5d", 7),
                CASE(u"-2147483648", "%d", INT32_MIN),
                CASE(u"-9223372036854775808", "%lld", INT64_MIN),
                CASE(u"300", "%hhu", 300),
                CASE(u"4294967295", "%u", -1),
                CASE(u"ab   ", "%-5s", "ab"),
                CASE(u"ab", "%.2s", "abc"),
                CASE(u"   ab", "%05s", "ab"),
                CASE(u"(null)", "%s", (const char *) nullptr),
                CASE(u"(null)", "%ls", (const char16_t *) nullptr),
                CASE(u"(null)", "%p", (const void *) nullptr),
                CASE(u"0x1000", "%p", (const void *) (uintptr_t) 0x1000),
                CASE(u"    %", "%5%"),
                CASE(smiley, "%c", 0x263A),
                CASE(u"a\r\nb", "a\nb"),
                CASE(u"<x\ny>", "<%s>", "x\ny"),
                CASE(u"", "%2147483647.0d", 0),
        });
        // A warning code and an error code share the text "Buffer too small", so the lookup must
        // tell them apart by the high bit and still agree. Error 0x24 is one past the last error
        // with a text, 0x23, and is printed in hexadecimal.
        run_cases({
                CASE_STATUS(u"Not found", EFI_NOT_FOUND, "%m"),
                CASE_STATUS(u"Buffer too small", EFI_WARN_BUFFER_TOO_SMALL, "%m"),
                CASE_STATUS(u"Buffer too small", EFI_BUFFER_TOO_SMALL, "%m"),
                CASE_STATUS(u"0x8000000000000024", EFIERR(0x24), "%m"),
        });
}

TEST_F(FormatTest, ConversionsAndFlags) {
        // Static because the rows use it inside lambdas without captures as well as for the
        // expected text.
        static const char16_t wide[] = { u'w', 0x00E9, u'd', 0 };
        // The first two units of wide, which is what "%.2ls" must leave.
        static const char16_t wide_ab[] = { u'w', 0x00E9, 0 };
        // The bytes C3, A9 and FF become one unit each with the same value. A sign-extended char
        // would give 0xFFC3 instead, and decoding would merge the first two.
        static const char16_t latin[] = { u'<', 0x00C3, 0x00A9, 0x00FF, u'>', 0 };
        // Precision acts before width: "%5.3d" turns 7 into 007, then pads it to five. A negative
        // "*" width means left alignment, so -5 gives "42   ", while a negative "*" precision
        // counts as none. %c keeps the low 16 bits, so 0x10042 gives 0x42, the letter B. The casts
        // to 64-bit types matter because a variadic argument must have the size its length
        // modifier makes the formatter read.
        run_cases({
                /* signed */
                CASE(u"42", "%d", 42),
                CASE(u"-42", "%i", -42),
                CASE(u"2147483647", "%d", INT32_MAX),
                CASE(u"-1", "%ld", (int64_t) -1),
                CASE(u"9223372036854775807", "%lld", INT64_MAX),
                CASE(u"-5", "%zd", (int64_t) -5),
                CASE(u"-6", "%jd", (int64_t) -6),
                CASE(u"-7", "%td", (int64_t) -7),
                CASE(u"70000", "%hd", 70000),
                CASE(u"+5", "%+d", 5),
                CASE(u" 5", "% d", 5),
                CASE(u"-5", "% d", -5),
                CASE(u" 5", "%+ d", 5),
                CASE(u"+5", "% +d", 5),
                CASE(u"  +5", "%+4d", 5),
                CASE(u"+0005", "%+05d", 5),
                CASE(u"  007", "%5.3d", 7),
                CASE(u"-007 ", "%-5.3d", -7),
                CASE(u"123456", "%3d", 123456),
                CASE(u"00123", "%.5d", 123),
                /* unsigned and hexadecimal */
                CASE(u"18446744073709551615", "%lu", UINT64_MAX),
                CASE(u"18446744073709551615", "%llu", UINT64_MAX),
                CASE(u"18446744073709551615", "%zu", (size_t) SIZE_MAX),
                CASE(u"deadbeef", "%x", 0xdeadbeefU),
                CASE(u"DEADBEEF", "%X", 0xdeadbeefU),
                CASE(u"123456789abcdef0", "%lx", UINT64_C(0x123456789abcdef0)),
                CASE(u"123456789ABCDEF0", "%llX", UINT64_C(0x123456789abcdef0)),
                CASE(u"ffffffff", "%x", -1),
                CASE(u"0000ff", "%06x", 255),
                CASE(u"0x00ff", "%#06x", 255),
                CASE(u"  0xff", "%#6x", 255),
                CASE(u"0xff  ", "%-#6x", 255),
                CASE(u"0x00ff", "%#.4x", 255),
                CASE(u"", "%.0x", 0),
                CASE(u"", "%#.0x", 0),
                CASE(u"", "%+5.0d", 0),
                CASE(u"0", "%u", 0),
                /* "*" width and precision */
                CASE(u"   42", "%*d", 5, 42),
                CASE(u"42   ", "%*d", -5, 42),
                CASE(u"42   ", "%-*d", 5, 42),
                CASE(u"00042", "%.*d", 5, 42),
                CASE(u"42", "%.*d", -3, 42),
                CASE(u"  007", "%*.*d", 5, 3, 7),
                CASE(u"ab", "%.*s", 2, "abc"),
                CASE(u"abc", "%.*s", -1, "abc"),
                /* later width and precision replace earlier ones */
                CASE(u"  42", "%8*d", 4, 42),
                CASE(u"042", "%.5.3d", 42),
                /* characters */
                CASE(u"A", "%c", 'A'),
                CASE(u"A", "%lc", 'A'),
                CASE(u"A", "%.0c", 'A'),
                CASE(u"  A", "%3c", 'A'),
                CASE(u"A  |", "%-3c|", 'A'),
                CASE(u"B", "%c", 0x10042),
                /* strings */
                CASE(u"hello", "%s", "hello"),
                CASE(u"", "%s", ""),
                CASE(u"  abc", "%5s", "abc"),
                CASE(u"abc", "%2s", "abc"),
                CASE(u"ab   |", "%-5.2s|", "abc"),
                CASE(u"abc", "%.10s", "abc"),
                CASE(u"abc", "%.2147483647s", "abc"),
                CASE(u"(n", "%.2s", (const char *) nullptr),
                CASE(wide, "%ls", wide),
                CASE(wide, "%zs", wide),
                CASE(wide, "%js", wide),
                CASE(wide, "%ts", wide),
                CASE(u"abc", "%lls", "abc"),
                CASE(wide_ab, "%.2ls", wide),
                CASE(u"  wéd", "%5ls", wide),
                CASE(latin, "<%s>", "\xC3\xA9\xFF"),
                /* pointers */
                CASE(u"0xdeadbeef", "%p", (const void *) (uintptr_t) 0xdeadbeef),
                CASE(u"    0x1000", "%10p", (const void *) (uintptr_t) 0x1000),
                CASE(u"0x1000    |", "%-10p|", (const void *) (uintptr_t) 0x1000),
                CASE(u"    (null)", "%10p", (const void *) nullptr),
                /* percent and plain text */
                CASE(u"%", "%%"),
                CASE(u"%    |", "%-5%|"),
                CASE(u"100% sure", "100%% sure"),
                CASE(u"\r\n\r\n", "\n\n"),
                CASE(u"a 1 b 2 c", "a %d b %s c", 1, "2"),
                CASE(u"", ""),
        });
}

/* Where the formatter differs from C printf, on purpose; the C result is beside each row. */
TEST_F(FormatTest, DeparturesFromCPrintf) {
        // Serves both as the %zs argument and as the expected text, hence static and terminated.
        static const char16_t wide[] = { u'w', 0 };
        // Two units for two input bytes; decoding them as UTF-8 would give the single unit 0x00FC.
        static const char16_t umlaut[] = { 0x00C3, 0x00BC, 0 };
        static const char16_t smiley[] = { 0x263A, 0 };
        // The C results stand in comments only and are not computed here. With "#" the 0X prefix
        // goes in front of the decimal digits, so 10 gives 0X10 and not 0XA. A dot without digits
        // counts as no precision at all, which is why "%.d" still prints 0 and "%.s" does not cut
        // the string.
        run_cases({
                CASE(u"0x0", "%#x", 0),                /* C: 0 */
                CASE(u"0X0", "%#X", 0),                /* C: 0 */
                CASE(u"0X10", "%#u", 10),              /* C: 10 */
                CASE(u"0X10", "%#i", 10),              /* C: 10 */
                CASE(u"+5", "%+u", 5),                 /* C: 5 */
                CASE(u" 5", "% u", 5),                 /* C: 5 */
                CASE(u"+ff", "%+x", 255),              /* C: ff */
                CASE(u"00042", "%-05d", 42),           /* C: "42   " */
                CASE(u"00000005", "%08.3d", 5),        /* C: "     005" */
                CASE(u"", "%5.0d", 0),                 /* C: five spaces */
                CASE(u"0", "%.d", 0),                  /* C: empty */
                CASE(u"abc", "%.s", "abc"),            /* C: empty */
                CASE(u"300", "%hhu", 300),             /* C: 44 */
                CASE(u"70000", "%hd", 70000),          /* C: 4464 */
                CASE(wide, "%zs", wide),               /* C: no such conversion */
                CASE(u"   ab", "%05s", "ab"),          /* C: undefined */
                CASE(u"(null)", "%p", (void *) nullptr), /* glibc: (nil) */
                CASE(u"(n", "%.2s", (const char *) nullptr), /* glibc: empty */
                CASE(smiley, "%c", 0x263A),            /* C: the byte 0x3A */
                CASE(umlaut, "%s", "\xC3\xBC"),        /* bytes widened, no UTF-8 decoding */
                CASE(u"a\r\nb", "a\nb"),               /* C: a LF b */
                CASE(u"Success 5", "%m %d", 5),        /* %m takes no argument */
        });
}

/* Formats one value both ways, with the "*" arguments in front. */
template <typename T>
std::pair<std::u16string, std::u16string> format_both(const std::string &format, const std::vector<int> &stars, T arg) {
        // Wide enough for the tables below, whose longest outputs are 25 characters. Larger widths
        // or precisions need a larger buffer, because snprintf would cut its output and still
        // return a non-negative count.
        char buf[256];
        int n;
        char16_t *ours;
        const char *f = format.c_str();
        // The size of stars must equal the number of "*" in the format, with the width ahead of
        // the precision. One value serves for either, since the call looks the same.
        if (stars.size() == 2) {
                n = snprintf(buf, sizeof(buf), f, stars[0], stars[1], arg);
                ours = xasprintf(f, stars[0], stars[1], arg);
        } else if (stars.size() == 1) {
                n = snprintf(buf, sizeof(buf), f, stars[0], arg);
                ours = xasprintf(f, stars[0], arg);
        } else {
                // Reached when the format has no "*", so the value is the first argument read.
                n = snprintf(buf, sizeof(buf), f, arg);
                ours = xasprintf(f, arg);
        }
        // A negative count means snprintf failed and buf cannot be relied on, so the return below
        // uses an empty string in its place.
        EXPECT_GE(n, 0) << format;
        // The formatter's result comes first and the C library's second; check reads the pair in
        // that order when it builds its message.
        return { take(ours), fake::to_u16(n >= 0 ? buf : "") };
}

/* On the flags, widths, precisions and lengths where both agree, the result is glibc's widened
 * byte for byte. */
TEST_F(FormatTest, AgreesWithCLibraryOnCommonGround) {
        // The "#" flag is left out because the formatter also prefixes zero and decimal numbers,
        // unlike C.
        const std::vector<std::string> flag_sets = { "", "-", "0", "+", " ", "-+", "- ", "0+", "0 ", "+0-" };
        const std::vector<std::string> widths = { "", "1", "5", "12", "25", "*" };
        // Precision .22 exceeds the 20 digits of the largest 64-bit number, so zeros are added,
        // and it cuts the last letter of the 23-character string below.
        const std::vector<std::string> precisions = { "", ".0", ".1", ".3", ".10", ".22", ".*" };
        // The -7 tests left alignment given through "*".
        const std::vector<int> star_widths = { -7, 0, 3, 9 };
        // The -1 tests that a negative precision counts as absent, and 0 that it is handled like
        // ".0".
        const std::vector<int> star_precisions = { -1, 0, 2, 6 };
        // The h and hh lengths are missing because the formatter does not narrow the value as C
        // does.
        const std::vector<std::string> lengths = { "", "l", "ll", "z", "j" };
        // Kept as 64 bits and cut down for the conversions without a length, so INT64_MAX also
        // serves as the int -1 and INT64_MIN as 0.
        const std::vector<int64_t> values = { 0, 1, -1, 7, 42, -42, 255, 65535, INT32_MAX, INT32_MIN,
                                              INT64_MIN, INT64_MAX, (int64_t) UINT64_MAX, 0x123456789abcdef };
        // The last string has bytes above 0x7F, which must widen to the same value without sign
        // extension.
        const std::vector<const char *> strings = { "", "a", "hello", "a longer string of text", "\xE9t\xE9" };

        // Differences are gathered, not reported at once, so that one broken rule does not flood
        // the output with thousands of failures.
        std::vector<std::string> mismatches;
        size_t compared = 0;
        auto check = [&](const std::string &format, const std::string &value,
                         const std::pair<std::u16string, std::u16string> &results) {
                compared++;
                if (results.first != results.second)
                        mismatches.push_back("format " + format + " value " + value + ": ours \"" +
                                             fake::to_utf8(results.first) + "\", C \"" + fake::to_utf8(results.second) + "\"");
        };

        for (const std::string &flags : flag_sets)
                for (const std::string &width : widths)
                        for (const std::string &precision : precisions)
                                for (char conv : std::string("diuxXs")) {
                                        bool is_signed = conv == 'd' || conv == 'i';
                                        bool has_sign = flags.find_first_of("+ ") != std::string::npos;
                                        bool zero = flags.find('0') != std::string::npos;
                                        bool minus = flags.find('-') != std::string::npos;
                                        /* The rules differ here; the departures table covers these. */
                                        if (has_sign && !is_signed)
                                                continue;
                                        // With minus or a precision C ignores the zero flag, while
                                        // the formatter still fills with zeros. A "*" width is
                                        // skipped because its -7 brings in the same clash with
                                        // minus, and C leaves the zero flag undefined for %s.
                                        if (zero && (minus || !precision.empty() || width == "*" || conv == 's'))
                                                continue;

                                        // Without a "*" the list holds a single dummy value, so
                                        // the body runs once and the value is not pushed to stars.
                                        for (int sw : width == "*" ? star_widths : std::vector<int>{ 0 })
                                                for (int sp : precision == ".*" ? star_precisions : std::vector<int>{ 0 }) {
                                                        std::vector<int> stars;
                                                        // The width goes in before the precision, which is
                                                        // the order in which both formatters read their
                                                        // arguments.
                                                        if (width == "*")
                                                                stars.push_back(sw);
                                                        if (precision == ".*")
                                                                stars.push_back(sp);
                                                        // Only an explicit zero counts; a "*" precision of
                                                        // -1 means none, and zero then prints as 0 on both
                                                        // sides.
                                                        bool precision_zero = precision == ".0" || (precision == ".*" && sp == 0);

                                                        // Strings are compared without length modifiers:
                                                        // glibc's %ls reads 32-bit wchar_t units, the
                                                        // formatter's 16-bit ones.
                                                        if (conv == 's') {
                                                                std::string format = "%" + flags + width + precision + "s";
                                                                for (const char *s : strings)
                                                                        check(format, s, format_both(format, stars, s));
                                                                continue;
                                                        }
                                                        for (const std::string &length : lengths) {
                                                                std::string format = "%" + flags + width + precision + length + conv;
                                                                // Holds for the lengths listed above, which all
                                                                // select a 64-bit argument. Adding h or hh to the
                                                                // list would make this wrong.
                                                                bool wide = !length.empty();
                                                                for (int64_t v : values) {
                                                                        /* Zero with precision 0 prints nothing here, the width in C. */
                                                                        bool zero_arg = wide ? v == 0 : (uint32_t) v == 0;
                                                                        // For 32-bit conversions the test looks at the value
                                                                        // after it is cut down: INT64_MIN has 32 zero low
                                                                        // bits, so it is passed as 0 and has to be skipped
                                                                        // too.
                                                                        if (zero_arg && precision_zero)
                                                                                continue;
                                                                        // Shows the 64-bit table value, so for a format
                                                                        // without a length the argument really passed may
                                                                        // differ: 9223372036854775807 stands for -1 there.
                                                                        std::string value = std::to_string(v);
                                                                        /* Each call gets the argument type its length asks for. */
                                                                        if (wide && is_signed)
                                                                                check(format, value, format_both(format, stars, (int64_t) v));
                                                                        else if (wide)
                                                                                check(format, value, format_both(format, stars, (uint64_t) v));
                                                                        else if (is_signed)
                                                                                check(format, value, format_both(format, stars, (int) v));
                                                                        else
                                                                                check(format, value, format_both(format, stars, (unsigned) v));
                                                                }
                                                        }
                                                }
                                }

        // Guards against skip conditions that grow too broad and leave the loops with little to
        // compare.
        EXPECT_GT(compared, 10000u);
        // Lists the first 20 differences; the check after it still fails with the full number.
        for (size_t i = 0; i < mismatches.size() && i < 20; i++)
                ADD_FAILURE() << mismatches[i];
        EXPECT_EQ(mismatches.size(), 0u);
}

// Checks each code twice, through %m and directly in the status_texts array.
TEST_F(FormatTest, StatusTexts) {
        // Row order matters. The first 44 rows follow status_texts: eight codes from 0x0 to 0x7,
        // then 36 with the high bit set, from 0 to 0x23. Error n is thus at index 8 + n, so "Not
        // found", 0xE, is at 22. Rows without a text must stay after these.
        struct Row {
                EFI_STATUS status;
                const char *text;
        } rows[] = {
                { 0x0, "Success" },
                { 0x1, "Unknown glyph" },
                { 0x2, "Delete failure" },
                { 0x3, "Write failure" },
                { 0x4, "Buffer too small" },
                { 0x5, "Stale data" },
                { 0x6, "File system" },
                { 0x7, "Reset required" },
                { 0x8000000000000000, "Error" },
                { 0x8000000000000001, "Load error" },
                { 0x8000000000000002, "Invalid parameter" },
                { 0x8000000000000003, "Unsupported" },
                { 0x8000000000000004, "Bad buffer size" },
                { 0x8000000000000005, "Buffer too small" },
                { 0x8000000000000006, "Not ready" },
                { 0x8000000000000007, "Device error" },
                { 0x8000000000000008, "Write protected" },
                { 0x8000000000000009, "Out of resources" },
                { 0x800000000000000A, "Volume corrupt" },
                { 0x800000000000000B, "Volume full" },
                { 0x800000000000000C, "No media" },
                { 0x800000000000000D, "Media changed" },
                { 0x800000000000000E, "Not found" },
                { 0x800000000000000F, "Access denied" },
                { 0x8000000000000010, "No response" },
                { 0x8000000000000011, "No mapping" },
                { 0x8000000000000012, "Time out" },
                { 0x8000000000000013, "Not started" },
                { 0x8000000000000014, "Already started" },
                { 0x8000000000000015, "Aborted" },
                { 0x8000000000000016, "ICMP error" },
                { 0x8000000000000017, "TFTP error" },
                { 0x8000000000000018, "Protocol error" },
                { 0x8000000000000019, "Incompatible version" },
                { 0x800000000000001A, "Security violation" },
                { 0x800000000000001B, "CRC error" },
                { 0x800000000000001C, "End of media" },
                { 0x800000000000001D, "Reserved (29)" },
                { 0x800000000000001E, "Reserved (30)" },
                { 0x800000000000001F, "End of file" },
                { 0x8000000000000020, "Invalid language" },
                { 0x8000000000000021, "Compromised data" },
                { 0x8000000000000022, "IP address conflict" },
                { 0x8000000000000023, "HTTP error" },
                /* no text: hexadecimal */
                { 0x8, "0x8" },
                { 0x7FFFFFFFFFFFFFFF, "0x7fffffffffffffff" },
                { 0x8000000000000024, "0x8000000000000024" },
                { 0x8000000000000064, "0x8000000000000064" },
                { 0xFFFFFFFFFFFFFFFF, "0xffffffffffffffff" },
        };
        // The code is printed in hexadecimal on failure, since the high bit makes decimal values
        // hard to recognise.
        for (const Row &r : rows)
                EXPECT_EQ(fake::to_utf8(take(xasprintf_status(r.status, "%m"))), r.text) << std::hex << r.status;
        // The bound is the number of rows that have a text, 8 + 36; it must change together with
        // the table.
        for (size_t i = 0; i < 44; i++)
                EXPECT_STREQ(status_texts[i], rows[i].text) << i;

        /* The width applies to texts and numbers; a precision never cuts a text. */
        run_cases({
                CASE_STATUS(u"   Not found", EFI_NOT_FOUND, "%12m"),
                CASE_STATUS(u"Not found   |", EFI_NOT_FOUND, "%-12m|"),
                CASE_STATUS(u"Not found", EFI_NOT_FOUND, "%.3m"),
                CASE_STATUS(u"     0x8", 0x8, "%8m"),
                CASE_STATUS(u"Error: Aborted", EFI_ABORTED, "Error: %m"),
        });
}

// A precision must limit how much is read, not only how much is printed, so that callers can
// format unterminated data.
TEST_F(FormatTest, PrecisionBoundsTheRead) {
        /* Buffers without a terminator: reading past the precision would be caught by the
         * address sanitizer. */
        char *narrow = (char *) xmalloc(3);
        // Copies the three letters without the terminator of the literal, filling the allocation
        // exactly.
        memcpy(narrow, "xyz", 3);
        char16_t *wide = xnew<char16_t>(2);
        wide[0] = u'p';
        wide[1] = u'q';
        // Both precisions equal the buffer lengths, the tightest case: the count has to be checked
        // before the next unit is read, or the fourth byte and the third wide unit would be
        // touched.
        EXPECT_EQ(take(xasprintf("%.3s|%.2ls", narrow, wide)), u"xyz|pq");
        EXPECT_EQ(take(xasprintf("%.*s", 2, narrow)), u"xy");
        free_pool(narrow);
        free_pool(wide);
}

// The rows cover formats that end inside a conversion, conversions that are not supported, and
// widths or precisions that are too large. 2147483648 is one above the largest accepted number,
// and the long run of nines checks that overflow is caught while digits are still being added.
TEST_F(FormatTest, MisuseHalts) {
        struct Row {
                const char *format;
        } rows[] = {
                { "abc%" },
                { "%q" },
                { "%-" },
                { "%5" },
                { "%.3" },
                { "%2147483648d" },
                { "%.2147483648d" },
                { "%99999999999999999999d" },
                { "%f" },
                { "%o" },
                { "%n" },
        };
        for (const Row &r : rows) {
                // A new world for each row gives it an empty console, which the match of the whole
                // text below depends on.
                fake::Firmware world;
                world.activate();
                // The int 1 is passed for every format, whether or not the conversion would read
                // an argument. The returned pointer is dropped because a halt is expected before
                // any result.
                bool halted = world.run_to_halt([&] { xasprintf(r.format, 1); });
                EXPECT_TRUE(halted) << r.format;
                // The pattern must match the complete light red text, so a second message in that
                // colour would fail the row as well.
                EXPECT_TRUE(std::regex_match(world.con_out.text_in(EFI_LIGHTRED),
                                             std::regex(assertion_line("Code should not be reached", "handle_format_specifier"))))
                        << r.format << ": " << world.con_out.text();
                world.deactivate();
        }
        // The rows activated worlds of their own, so the fixture's firmware is made the active one
        // again before the test ends.
        fw.activate();
}

TEST_F(FormatTest, NullFormatHalts) {
        // The null format must be caught by the assertion before its first character is read.
        EXPECT_TRUE(fw.run_to_halt([] { xasprintf_status(EFI_SUCCESS, nullptr); }));
        // Compares the whole console text, so the assertion line must be the only output.
        EXPECT_TRUE(std::regex_match(fw.con_out.text(), std::regex(assertion_line("format", "printf_internal"))))
                << fw.con_out.text();
}

TEST_F(FormatTest, ShortResultsStayInline) {
        // The two lengths lie on either side of the limit: 127 + 1 units fill an inline buffer of
        // 128, and 128 + 1 do not fit.
        std::string s127(127, 'a'), s128(128, 'b');

        /* 127 units plus the terminator fit the inline buffer: the only allocation is the
         * exactly sized result. */
        char16_t *r = xasprintf("%s", s127.c_str());
        // Sizes are recorded in bytes, hence the factor. Comparing the whole list also proves that
        // no other allocation took place.
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 128 * sizeof(char16_t) }));
        EXPECT_EQ(take(r), fake::to_u16(s127));

        /* One unit more moves to a pool buffer of twice the need, which is the result. */
        fw.memory.pool_sizes.clear();
        r = xasprintf("%s", s128.c_str());
        EXPECT_TRUE(fw.memory.is_pool(r));
        // The need is counted without the terminator: 2 * 128 = 256 units. A single entry shows
        // that the grown buffer is returned as it is, without a copy of exact size.
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 256 * sizeof(char16_t) }));
        EXPECT_EQ(take(r), fake::to_u16(s128));

        /* Console mode: no allocation at 127, one freed buffer at 128. */
        fw.memory.pool_sizes.clear();
        printf_status(EFI_SUCCESS, "%s", s127.c_str());
        EXPECT_TRUE(fw.memory.pool_sizes.empty());
        // The text has to be in one buffer before it is printed, so console output grows in the
        // same way as a returned string.
        printf_status(EFI_SUCCESS, "%s", s128.c_str());
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 256 * sizeof(char16_t) }));
        // Nothing may stay allocated, because printf_status returns no pointer through which a
        // caller could free the buffer.
        EXPECT_EQ(fw.memory.outstanding(), 0u);
        // The console record was not cleared between the two calls, so both texts appear one after
        // the other.
        EXPECT_EQ(fw.con_out.text(), s127 + s128);
}

TEST_F(FormatTest, GrowsByDoublingAcrossPieces) {
        /* 40 pieces of 10 units: the buffer moves when a piece no longer fits, keeping what was
         * written before it. */
        std::string format, expected;
        // The format and the expected text are built together, so the number of pieces stays the
        // same in both.
        for (int i = 0; i < 40; i++) {
                format += "%s";
                expected += "0123456789";
        }
        const char *d = "0123456789";
        // The number of d arguments must match the 40 conversions built above; with fewer, the
        // formatter would read arguments that were not passed.
        char16_t *s = xasprintf(format.c_str(), d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d,
                                d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d, d);
        /* The 13th piece needs 130 units (buffer of 260), the 26th 260 (buffer of 520). */
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 260 * sizeof(char16_t), 520 * sizeof(char16_t) }));
        // The one remaining allocation is the result, so the 260-unit buffer was freed when the
        // text moved on.
        EXPECT_EQ(fw.memory.outstanding(), 1u);
        EXPECT_EQ(take(s), fake::to_u16(expected));
}

TEST_F(FormatTest, EmptyFormatGivesFreshString) {
        // Both strings are alive at the same time; otherwise the pool could hand out the same
        // address twice and the comparison of the pointers would mean nothing.
        char16_t *a = xasprintf(""), *b = xasprintf("");
        EXPECT_TRUE(fw.memory.is_pool(a));
        EXPECT_TRUE(fw.memory.is_pool(b));
        EXPECT_NE(a, b);
        // Even an empty result gets its own allocation, of one unit for the terminator, so a
        // caller can free whatever it receives.
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ sizeof(char16_t), sizeof(char16_t) }));
        EXPECT_EQ(take(a), u"");
        EXPECT_EQ(take(b), u"");
}

TEST_F(FormatTest, ConsoleOutputIsOneCall) {
        printf_status(EFI_NOT_FOUND, "line %d\nstatus %m\n", 1);
        // Fatal on failure, because the next check reads the first piece and needs it to exist.
        ASSERT_EQ(fw.con_out.output_calls, 1u);
        // Each line feed in the format becomes CR LF, and %m takes its text from the status
        // without using up an argument.
        EXPECT_EQ(fw.con_out.pieces[0].text, u"line 1\r\nstatus Not found\r\n");
        EXPECT_EQ(fw.memory.pool_allocations, 0u);
}

void vprint_helper(EFI_STATUS status, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        // After this call the list may only be ended: a va_list handed to another function that
        // reads from it is indeterminate in the caller.
        vprintf_status(status, format, ap);
        va_end(ap);
}

char16_t *vasprint_helper(EFI_STATUS status, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        // The string is kept in a variable so that va_end can run before the return; the caller
        // then owns it and has to free it.
        char16_t *s = xvasprintf_status(status, format, ap);
        va_end(ap);
        return s;
}

TEST_F(FormatTest, ArgumentListForms) {
        // The %m between the two arguments must not shift them: "open" goes to %s and 3 to %u.
        vprint_helper(EFI_ACCESS_DENIED, "%s: %m (%u)", "open", 3U);
        EXPECT_EQ(fw.con_out.text(), "open: Access denied (3)");
        // The constant is 64 bits wide because %lx reads 64 bits. The returned string goes to
        // take, which frees it.
        EXPECT_EQ(take(vasprint_helper(EFI_TIMEOUT, "%ls %m %lx", u"wait", UINT64_C(0xabc))), u"wait Time out abc");
}

} // namespace
