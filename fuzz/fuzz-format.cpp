/* The formatter with outside text and numbers as its arguments. Formats are always literals of
 * the system, so every format here is valid and no input may halt; widths and precisions come
 * from the input but stay within what a caller could sensibly pass (and past the 128 units that
 * are built without allocating).
 *
 * Expected text comes from a small model of the padding rules for strings, from the C library's
 * snprintf for the integer conversions where both agree, and from the status table for "%m". */
#include <cinttypes>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz-world.h"

using fake::to_u16;

/* A width argument for "*": a negative one means left-justified. */
static std::u16string pad(const std::u16string &text, int width, bool left) {
        if (width < 0) {
                left = true;
                width = -width;
        }
        if (text.size() >= (size_t) width)
                return text;
        std::u16string spaces((size_t) width - text.size(), u' ');
        return left ? text + spaces : spaces + text;
}

/* The precision of "%.*s": a negative one is no precision. */
template <typename S>
static S bounded(const S &text, int precision) {
        return precision < 0 ? text : text.substr(0, (size_t) precision);
}

/* A literal format through the formatter against one through snprintf that prints the same. */
template <typename... Args>
static void check_against_printf(const char *c_format, const char *format, Args... args) {
        int n = std::snprintf(nullptr, 0, c_format, args...);
        FUZZ_CHECK(n >= 0);
        std::vector<char> expected((size_t) n + 1);
        std::snprintf(expected.data(), expected.size(), c_format, args...);
        std::u16string got = fuzz_take(xasprintf_status(EFI_SUCCESS, format, args...));
        if (got != to_u16(std::string(expected.data(), (size_t) n))) {
                std::fprintf(stderr, "format \"%s\": snprintf gives \"%s\", the formatter \"%s\"\n", format,
                             expected.data(), fake::to_utf8(got).c_str());
                std::abort();
        }
}

template <typename... Args>
static void check_like_printf(const char *format, Args... args) {
        check_against_printf(format, format, args...);
}

static std::u16string status_text(EFI_STATUS status) {
        const char *text = nullptr;
        if (status < 8)
                text = status_texts[status];
        else if (status >= EFI_ERROR_MASK && status - EFI_ERROR_MASK < 36)
                text = status_texts[8 + (status - EFI_ERROR_MASK)];
        if (text) {
                FUZZ_CHECK(*text != '\0');
                return to_u16(text);
        }
        char buf[32];
        std::snprintf(buf, sizeof(buf), "0x%" PRIx64, status);
        return to_u16(buf);
}

/* Statuses near the table as often as arbitrary ones. */
static EFI_STATUS pick_status(FuzzedDataProvider &fdp) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
                return fdp.ConsumeIntegralInRange<uint64_t>(0, 12);
        case 1:
                return EFI_ERROR_MASK | fdp.ConsumeIntegralInRange<uint64_t>(0, 40);
        default:
                return fdp.ConsumeIntegral<uint64_t>();
        }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world(FuzzWorld::RECORD_CONSOLE);
        FuzzedDataProvider fdp(data, size);

        uint64_t v = fdp.ConsumeIntegral<uint64_t>();
        EFI_STATUS status = pick_status(fdp);
        int width = fdp.ConsumeIntegralInRange<int>(-300, 300);
        int precision = fdp.ConsumeIntegralInRange<int>(-16, 300);

        /* The text arguments: the raw bytes (not terminated), the 8-bit string up to the first
         * 0, and the UTF-16 string made of byte pairs up to the first 0 unit. */
        std::vector<char> raw = fdp.ConsumeRemainingBytes<char>();
        std::string s8 = raw.empty() ? "" : std::string(raw.data(), strnlen(raw.data(), raw.size()));
        std::u16string s16;
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
                char16_t u = (char16_t) ((uint8_t) raw[i] | (uint8_t) raw[i + 1] << 8);
                if (u == 0)
                        break;
                s16 += u;
        }
        std::u16string w8 = to_u16(s8);

        /* Strings are copied unchanged, line feeds included; only the format's own become CR LF. */
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%s", s8.c_str())) == w8);
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%ls", s16.c_str())) == s16);
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%s\n%ls", s8.c_str(), s16.c_str())) ==
                   w8 + u"\r\n" + s16);
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%-20s|%ls", s8.c_str(), s16.c_str())) ==
                   pad(w8, 20, true) + u"|" + s16);
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%5.3s", s8.c_str())) == pad(bounded(w8, 3), 5, false));
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%*s", width, s8.c_str())) == pad(w8, width, false));
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%-*.*ls", width, precision, s16.c_str())) ==
                   pad(bounded(s16, precision), width, true));

        /* A precision bounds the read: the bytes need no terminator within it. An empty input has
         * no buffer at all, which prints as "(null)". */
        int p = precision < 0 ? 0 : (int) std::min<size_t>((size_t) precision, raw.size());
        std::u16string raw_text = raw.empty() ? u"(null)" : to_u16(std::string(raw.data(), strnlen(raw.data(), p)));
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%.*s", p, raw.empty() ? nullptr : raw.data())) ==
                   bounded(raw_text, p));

        /* Long results leave the inline buffer and grow by doubling. */
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%s%ls%s%ls", s8.c_str(), s16.c_str(), s8.c_str(),
                                         s16.c_str())) == w8 + s16 + w8 + s16);

        /* Integers: the conversions where the C library prints the same text. */
        int32_t i32 = (int32_t) v;
        uint32_t u32 = (uint32_t) v;
        check_like_printf("%d|%i|%u|%x|%X", i32, i32, u32, u32, u32);
        check_like_printf("%lld|%llu|%lx|%zu|%ld|%lu", (long long) v, (unsigned long long) v, (unsigned long) v,
                          (size_t) v, (long) v, (unsigned long) v);
        check_like_printf("%*d|%-*u|%.*x|%+d|% d|%05d|%.*lld", width, i32, width, u32, precision, u32, i32, i32,
                          i32, precision, (long long) v);
        check_like_printf("%jd|%tx", (intmax_t) v, (ptrdiff_t) v);
        /* "h" and "hh" change nothing: no narrowing as in C. */
        check_against_printf("%u|%d", "%hhu|%hd", u32, i32);

        /* "%c" is one unit, the low 16 bits, even a 0. */
        char16_t *c = xasprintf_status(EFI_SUCCESS, "%c", (int) v);
        FUZZ_CHECK(c && c[0] == (char16_t) v && (c[0] == 0 || c[1] == 0));
        free_pool(c);

        /* Pointers print as "0x" and lower-case digits without leading zeros. */
        char pbuf[32];
        std::snprintf(pbuf, sizeof(pbuf), "0x%" PRIx64, v);
        FUZZ_CHECK(fuzz_take(xasprintf_status(EFI_SUCCESS, "%p", (void *) (uintptr_t) v)) ==
                   (v == 0 ? u"(null)" : to_u16(pbuf)));

        /* "%m" takes no argument: the status beside the format; the width applies, a precision
         * does not. */
        std::u16string st = status_text(status);
        FUZZ_CHECK(fuzz_take(xasprintf_status(status, "%m")) == st);
        FUZZ_CHECK(fuzz_take(xasprintf_status(status, "%s: %m", s8.c_str())) == w8 + u": " + st);
        FUZZ_CHECK(fuzz_take(xasprintf_status(status, "%-25m|%*m|%.1m", width)) ==
                   pad(st, 25, true) + u"|" + pad(st, width, false) + u"|" + st);

        /* A typical log line on the console: one OutputString with all of it. */
        world.fw.con_out.clear();
        printf_status(status, "%s:%i@%s: %ls: %m\n", s8.c_str(), i32, s8.c_str(), s16.c_str());
        FUZZ_CHECK(world.fw.con_out.output_calls == 1);
        FUZZ_CHECK(world.fw.con_out.text16() ==
                   w8 + u":" + to_u16(std::to_string(i32)) + u"@" + w8 + u": " + s16 + u": " + st + u"\r\n");
        return 0;
}
