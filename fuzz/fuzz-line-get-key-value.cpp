/* The key/value line iterator over arbitrary text, in place in a mutable copy. Every key and
 * value must lie within the buffer and be terminated there, the offset must move forward, and
 * the pairs must be those a plain line-by-line reading of the original text gives. */
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz-world.h"

using Pairs = std::vector<std::pair<std::string, std::string>>;

static std::string trim(const std::string &s) {
        size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos)
                return "";
        return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

/* The reference: split at CR and LF, trim, drop empty and comment lines and lines without a
 * separator, cut at the first separator, skip further separators, strip one pair of enclosing
 * double quotes. */
static Pairs reference(const std::string &text, const std::string &sep) {
        Pairs r;
        size_t start = 0;
        while (start <= text.size()) {
                size_t stop = text.find_first_of("\r\n", start);
                if (stop == std::string::npos)
                        stop = text.size();
                std::string line = trim(text.substr(start, stop - start));
                start = stop + 1;
                if (line.empty() || line[0] == '#')
                        continue;
                size_t k = sep.empty() ? std::string::npos : line.find_first_of(sep);
                if (k == std::string::npos)
                        continue;
                std::string value = line.substr(k + 1);
                size_t v = value.find_first_not_of(sep);
                value = v == std::string::npos ? "" : value.substr(v);
                if (!value.empty() && value[0] == '"' && value.back() == '"')
                        value = value.size() == 1 ? "" : value.substr(1, value.size() - 2);
                r.emplace_back(line.substr(0, k), value);
        }
        return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        if (size == 0)
                return 0;

        /* The first byte picks the separator set, the rest is the text. */
        static const char *const seps[] = { "=", " \t", "=:", "" };
        std::string sep = seps[data[0] % ELEMENTSOF(seps)];
        std::vector<char> buf(data + 1, data + size);
        buf.push_back(0);
        std::string text(buf.data());

        Pairs got;
        size_t pos = 0;
        char *key, *value;
        for (;;) {
                size_t before = pos;
                char *k = line_get_key_value(buf.data(), sep.c_str(), &pos, &key, &value);
                FUZZ_CHECK(pos <= text.size());
                if (!k)
                        break;
                FUZZ_CHECK(k == key);
                FUZZ_CHECK(pos > before);
                /* Every string the iterator hands out starts inside the buffer and ends there. */
                fuzz_check_string_within(key, (const uint8_t *) buf.data(), buf.size());
                fuzz_check_string_within(value, (const uint8_t *) buf.data(), buf.size());
                got.emplace_back(key, value);
        }
        /* Exhausted stays exhausted. */
        FUZZ_CHECK(!line_get_key_value(buf.data(), sep.c_str(), &pos, &key, &value));

        Pairs expected = reference(text, sep);
        if (got != expected) {
                std::fprintf(stderr, "separators \"%s\": %zu pairs, expected %zu\n", sep.c_str(), got.size(),
                             expected.size());
                for (size_t i = 0; i < std::max(got.size(), expected.size()); i++)
                        std::fprintf(stderr, "  [%zu] got \"%s\"=\"%s\" expected \"%s\"=\"%s\"\n", i,
                                     i < got.size() ? got[i].first.c_str() : "-",
                                     i < got.size() ? got[i].second.c_str() : "-",
                                     i < expected.size() ? expected[i].first.c_str() : "-",
                                     i < expected.size() ? expected[i].second.c_str() : "-");
                std::abort();
        }
        return 0;
}
