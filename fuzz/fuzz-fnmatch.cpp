/* The glob matcher on arbitrary patterns and names. Beyond running the input's own pattern, the
 * input's text is turned into patterns whose answer is known without a matcher: escaped text is
 * a literal, and stars around a literal ask for a prefix, a suffix or a substring. */
#include <cstring>

#include "fuzz-world.h"

static std::u16string escape(const std::u16string &s) {
        std::u16string r;
        for (char16_t c : s) {
                r += u'\\';
                r += c;
        }
        return r;
}

static bool match(const std::u16string &p, const std::u16string &h) {
        return efi_fnmatch(p.c_str(), h.c_str());
}

static bool has_special(const std::u16string &s) {
        return s.find_first_of(u"*?[\\") != std::u16string::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;

        /* The pattern runs to the first 0 byte, the name from there to the next one. */
        const uint8_t *end = data + size;
        const uint8_t *sep = (const uint8_t *) memchr(data, 0, size);
        std::u16string p = fuzz_units(data, (sep ? sep : end) - data);
        std::u16string h;
        if (sep) {
                const uint8_t *h_end = (const uint8_t *) memchr(sep + 1, 0, end - sep - 1);
                h = fuzz_units(sep + 1, (h_end ? h_end : end) - sep - 1);
        }

        bool matched = match(p, h);
        if (!has_special(p))
                FUZZ_CHECK(matched == (p == h));

        FUZZ_CHECK(match(u"*", h));
        FUZZ_CHECK(match(u"**", h));
        std::u16string any(h.size(), u'?');
        FUZZ_CHECK(match(any, h));
        FUZZ_CHECK(!match(any + u"?", h));

        /* The pattern's text taken literally. */
        std::u16string lit = escape(p);
        FUZZ_CHECK(match(lit, h) == (p == h));
        FUZZ_CHECK(match(lit, p));
        FUZZ_CHECK(match(lit + u"*", h) == (h.compare(0, p.size(), p) == 0));
        FUZZ_CHECK(match(u"*" + lit, h) == (h.size() >= p.size() && h.compare(h.size() - p.size(), p.size(), p) == 0));
        FUZZ_CHECK(match(u"*" + lit + u"*", h) == (h.find(p) != std::u16string::npos));

        /* Sets: an escaped unit is a member, two make an inclusive range. */
        if (p.size() >= 2 && !h.empty()) {
                char16_t lo = p[0], hi = p[1], c = h[0];
                std::u16string one(1, c);
                FUZZ_CHECK(match(u"[\\" + one + u"]", one));
                FUZZ_CHECK(match(u"[\\" + std::u16string(1, lo) + u"-\\" + std::u16string(1, hi) + u"]", one) ==
                           (lo <= c && c <= hi));
        }
        return 0;
}
