/* The decimal parsers against a reference: the leading run of ASCII digits is found here and
 * converted with the C library's strtoull, whose range error marks the values that do not fit. */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "fuzz-world.h"

struct Expected {
        std::optional<uint64_t> value; /* none: the digits do not fit, or there are none */
        size_t digits;                 /* length of the leading digit run */
};

template <typename C>
static Expected reference(const std::basic_string<C> &s) {
        std::string digits;
        while (digits.size() < s.size() && s[digits.size()] >= '0' && s[digits.size()] <= '9')
                digits += (char) s[digits.size()];
        if (digits.empty())
                return { std::nullopt, 0 };
        errno = 0;
        unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == ERANGE)
                return { std::nullopt, digits.size() };
        return { (uint64_t) v, digits.size() };
}

/* Both forms of the call, with and without a tail; on failure nothing is stored. */
template <typename C, typename Parse>
static void check(const std::basic_string<C> &s, Parse parse) {
        Expected e = reference(s);
        const uint64_t untouched = UINT64_C(0x5a5a5a5a5a5a5a5a);
        const C *const no_tail = reinterpret_cast<const C *>(&untouched);

        uint64_t u = untouched;
        const C *tail = no_tail;
        bool ok = parse(s.c_str(), &u, &tail);
        FUZZ_CHECK(ok == e.value.has_value());
        if (ok) {
                FUZZ_CHECK(u == *e.value);
                FUZZ_CHECK(tail == s.c_str() + e.digits);
        } else {
                FUZZ_CHECK(u == untouched);
                FUZZ_CHECK(tail == no_tail);
        }

        /* Without a tail the digits must be the whole string. */
        u = untouched;
        ok = parse(s.c_str(), &u, nullptr);
        FUZZ_CHECK(ok == (e.value.has_value() && e.digits == s.size()));
        FUZZ_CHECK(u == (ok ? *e.value : untouched));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;

        std::string s8((const char *) data, strnlen((const char *) data, size));
        check(s8, [](const char *s, uint64_t *u, const char **t) { return parse_number8(s, u, t); });

        /* The same text in UTF-16, with the top bytes as units whose low byte is a digit: they are
         * no digits. */
        std::u16string s16;
        for (char c : s8) {
                uint8_t b = (uint8_t) c;
                s16 += (char16_t) (b >= 0xF6 ? 0x0100 | (b - 0xF6 + '0') : b);
        }
        check(s16, [](const char16_t *s, uint64_t *u, const char16_t **t) { return parse_number16(s, u, t); });

        /* A NULL string fails and stores nothing. */
        uint64_t u = 7;
        FUZZ_CHECK(!parse_number8(nullptr, &u, nullptr) && u == 7);
        return 0;
}
