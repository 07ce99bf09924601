/* UTF-8 to UTF-16 on arbitrary bytes: the conversion never fails, reads no further than the bound
 * and yields only units of the Basic Multilingual Plane outside the surrogate range. Where the
 * input is well-formed UTF-8 of such characters, a strict decoder written here must agree. */
#include <optional>

#include "fuzz-world.h"

/* A strict decoder: shortest forms only, no surrogates, nothing beyond U+FFFF; NUL ends the text.
 * Anything else is "not well-formed" and gets no expectation. */
static std::optional<std::u16string> decode_strict(const uint8_t *s, size_t n) {
        std::u16string r;
        size_t i = 0;
        while (i < n && s[i] != 0) {
                uint8_t b = s[i];
                if (b < 0x80) {
                        r += (char16_t) b;
                        i++;
                        continue;
                }
                size_t len;
                uint32_t cp, min;
                if ((b & 0xE0) == 0xC0) {
                        len = 2, cp = b & 0x1F, min = 0x80;
                } else if ((b & 0xF0) == 0xE0) {
                        len = 3, cp = b & 0x0F, min = 0x800;
                } else
                        return std::nullopt;
                if (n - i < len)
                        return std::nullopt;
                for (size_t k = 1; k < len; k++) {
                        if ((s[i + k] & 0xC0) != 0x80)
                                return std::nullopt;
                        cp = cp << 6 | (s[i + k] & 0x3F);
                }
                if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF))
                        return std::nullopt;
                r += (char16_t) cp;
                i += len;
        }
        return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;

        /* The raw bytes, bounded by their own size: the input buffer is exactly that big, so a
         * read past the bound is caught. */
        char16_t *r = xstrn8_to_16((const char *) data, size);
        if (size == 0)
                FUZZ_CHECK(!r);
        else {
                FUZZ_CHECK(r);
                size_t len = 0;
                for (; r[len] != 0; len++) {
                        FUZZ_CHECK(len < size);
                        FUZZ_CHECK(r[len] < 0xD800 || r[len] > 0xDFFF);
                }
                std::optional<std::u16string> expected = decode_strict(data, size);
                if (expected)
                        FUZZ_CHECK(std::u16string(r) == *expected);
                free_pool(r);
        }

        /* The other way round, so that well-formed text is met on every run: byte pairs as BMP
         * characters (surrogates and NUL left out), encoded here, converted back. */
        std::u16string text;
        for (size_t i = 0; i + 1 < size; i += 2) {
                char16_t u = (char16_t) (data[i] | data[i + 1] << 8);
                if (u != 0 && (u < 0xD800 || u > 0xDFFF))
                        text += u;
        }
        std::string utf8 = fake::to_utf8(text);
        r = xstrn8_to_16(utf8.data(), utf8.size());
        if (utf8.empty())
                FUZZ_CHECK(!r);
        else {
                FUZZ_CHECK(r && std::u16string(r) == text);
                free_pool(r);
        }
        return 0;
}
