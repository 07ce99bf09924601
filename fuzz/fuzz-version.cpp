/* Version comparison is an order: each string equals itself, swapping the two flips the sign,
 * and a missing string is the empty one. */
#include <cstring>

#include "fuzz-world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;

        /* The first string runs to the first 0 byte, the second from there to the next one. */
        const uint8_t *end = data + size;
        const uint8_t *sep = (const uint8_t *) memchr(data, 0, size);
        std::u16string a = fuzz_units(data, (sep ? sep : end) - data);
        std::u16string b;
        if (sep) {
                const uint8_t *b_end = (const uint8_t *) memchr(sep + 1, 0, end - sep - 1);
                b = fuzz_units(sep + 1, (b_end ? b_end : end) - sep - 1);
        }

        int ab = version_compare(a.c_str(), b.c_str());
        int ba = version_compare(b.c_str(), a.c_str());
        FUZZ_CHECK(ab == -1 || ab == 0 || ab == 1);
        FUZZ_CHECK(ab == -ba);
        /* Separate copies, so that no shortcut on equal pointers answers for the walk. */
        std::u16string a2 = a, b2 = b;
        FUZZ_CHECK(version_compare(a.c_str(), a2.c_str()) == 0);
        FUZZ_CHECK(version_compare(b2.c_str(), b.c_str()) == 0);
        FUZZ_CHECK(version_compare(nullptr, a.c_str()) == version_compare(u"", a.c_str()));
        FUZZ_CHECK(version_compare(a.c_str(), nullptr) == version_compare(a.c_str(), u""));
        return 0;
}
