/* The allocating string routines and the small parsers built on the string library. Each twin is
 * one template body instantiated for char and char16_t, so that both widths keep exactly the same
 * rules. */
#include "efi-string.h"

#include "util.h"

static inline size_t strnlen_impl(const char *s, size_t n) {
        return strnlen8(s, n);
}
static inline size_t strnlen_impl(const char16_t *s, size_t n) {
        return strnlen16(s, n);
}

template <typename T>
static T *xstrndup_impl(const T *s, size_t n) {
        if (!s)
                return nullptr;

        size_t len = strnlen_impl(s, n);
        T *dup = xnew<T>(len + 1);
        for (size_t i = 0; i < len; i++)
                dup[i] = s[i];
        dup[len] = 0;
        return dup;
}

char *xstrndup8(const char *s, size_t n) {
        return xstrndup_impl(s, n);
}

char16_t *xstrndup16(const char16_t *s, size_t n) {
        return xstrndup_impl(s, n);
}

/* The sequence length a UTF-8 lead byte announces and the code point bits it carries; 0 for a byte
 * that cannot start a character (a continuation byte, 0xFE, 0xFF). The 5- and 6-byte forms of the
 * original UTF-8 definition are still consumed whole, so that their continuation bytes do not
 * turn into stray characters. */
static size_t utf8_lead(uint8_t c, uint32_t *ret_bits) {
        static const struct {
                uint8_t mask, value;
                size_t len;
        } leads[] = {
                { 0xE0, 0xC0, 2 },
                { 0xF0, 0xE0, 3 },
                { 0xF8, 0xF0, 4 },
                { 0xFC, 0xF8, 5 },
                { 0xFE, 0xFC, 6 },
        };
        for (size_t i = 0; i < ELEMENTSOF(leads); i++)
                if ((c & leads[i].mask) == leads[i].value) {
                        *ret_bits = c & (uint8_t) ~leads[i].mask;
                        return leads[i].len;
                }
        return 0;
}

/* Decodes into str16, which holds n + 1 units: each input byte yields at most one unit, plus the
 * terminator. */
static void utf8_to_16(const char *str8, size_t n, char16_t *str16) {
        const uint8_t *s = (const uint8_t *) str8;
        size_t i = 0, j = 0;
        while (i < n && s[i] != 0) {
                uint8_t c = s[i];
                if (c < 0x80) {
                        str16[j++] = c;
                        i++;
                        continue;
                }

                uint32_t code_point;
                size_t len = utf8_lead(c, &code_point);
                if (len == 0) {
                        i++;
                        continue;
                }
                /* A sequence cut off by the bound is dropped; it is the last thing in the text. */
                if (n - i < len)
                        break;

                bool valid = true;
                for (size_t k = 1; k < len; k++) {
                        uint8_t cont = s[i + k];
                        if ((cont & 0xC0) != 0x80)
                                valid = false;
                        code_point = (code_point << 6) | (cont & 0x3F);
                }
                i += len;

                /* Only the Basic Multilingual Plane fits one unit; surrogate values are not
                 * characters. Everything else is dropped without a replacement. */
                if (valid && (code_point <= 0xD7FF || (code_point >= 0xE000 && code_point <= 0xFFFF)))
                        str16[j++] = (char16_t) code_point;
        }
        str16[j] = 0;
}

char16_t *xstrn8_to_16(const char *str8, size_t n) {
        if (!str8 || n == 0)
                return nullptr;

        /* A count of n + 1 that does not fit saturates, so that the allocation's own overflow
         * check halts. */
        size_t units;
        if (!ADD_SAFE(&units, n, 1))
                units = SIZE_MAX;
        char16_t *str16 = xnew<char16_t>(units);
        utf8_to_16(str8, n, str16);
        return str16;
}

EFI_STATUS pool_strn8_to_16(const char *str8, size_t n, char16_t **ret) {
        assert_or_halt(ret);

        *ret = nullptr;
        if (!str8 || n == 0)
                return EFI_SUCCESS;

        size_t units, size;
        if (!ADD_SAFE(&units, n, 1) || !MUL_SAFE(&size, units, sizeof(char16_t)))
                return EFI_OUT_OF_RESOURCES;
        char16_t *str16 = (char16_t *) malloc_pool(size);
        if (!str16)
                return EFI_OUT_OF_RESOURCES;
        utf8_to_16(str8, n, str16);
        *ret = str16;
        return EFI_SUCCESS;
}

bool free_and_xstrdup16(char16_t **p, const char16_t *s) {
        assert_or_halt(p);

        if (*p && s && strcmp16(*p, s) == 0)
                return false;
        if (!*p && !s)
                return false;

        char16_t *copy = xstrndup16(s, SIZE_MAX);
        free_pool(*p);
        *p = copy;
        return true;
}

/* Matches one segment of a glob pattern (the text up to the next unescaped star or the end) at
 * the start of h. On success ret_p points at that star or the pattern's end, ret_h just after the
 * units the segment consumed. */
static bool efi_fnmatch_prefix(
                const char16_t *p, const char16_t *h, const char16_t **ret_p, const char16_t **ret_h) {
        assert_or_halt(p);
        assert_or_halt(h);

        for (;;)
                switch (*p) {
                case 0:
                case '*':
                        *ret_p = p;
                        *ret_h = h;
                        return true;

                case '?':
                        if (*h == 0)
                                return false;
                        p++;
                        h++;
                        break;

                case '\\':
                        p++;
                        /* A trailing backslash escapes nothing and so matches nothing. */
                        if (*p == 0 || *p != *h)
                                return false;
                        p++;
                        h++;
                        break;

                case '[': {
                        /* The first element is taken before looking for the closing bracket, so a
                         * leading "]" is a member. There is no negation. */
                        p++;
                        bool first = true, found = false;
                        for (;;) {
                                if (*p == 0)
                                        return false;
                                if (*p == ']' && !first)
                                        break;
                                first = false;

                                if (*p == '\\' && *++p == 0)
                                        return false;
                                char16_t lo = *p++, hi = lo;
                                /* A "-" before the closing bracket is a member, not a range. */
                                if (p[0] == '-' && p[1] != ']' && p[1] != 0) {
                                        p++;
                                        if (*p == '\\' && *++p == 0)
                                                return false;
                                        hi = *p++;
                                }
                                if (*h != 0 && lo <= *h && *h <= hi)
                                        found = true;
                        }
                        if (!found)
                                return false;
                        p++;
                        h++;
                        break;
                }

                default:
                        if (*p != *h)
                                return false;
                        p++;
                        h++;
                }
}

bool efi_fnmatch(const char16_t *p, const char16_t *h) {
        const char16_t *seg_end, *h_end;

        if (!efi_fnmatch_prefix(p, h, &seg_end, &h_end))
                return false;
        p = seg_end;
        h = h_end;

        while (*p == '*') {
                while (*p == '*')
                        p++;
                if (*p == 0)
                        return true;

                /* Try the next segment at each position in turn. A middle segment keeps the first
                 * position where it matches; the last one must also end with the haystack. Since
                 * every segment consumes a fixed number of units, the earliest match of a middle
                 * segment never loses a match that a later one would find. */
                for (;; h++) {
                        if (efi_fnmatch_prefix(p, h, &seg_end, &h_end) && (*seg_end == '*' || *h_end == 0))
                                break;
                        if (*h == 0)
                                return false;
                }
                p = seg_end;
                h = h_end;
        }

        /* Without a star left the haystack must be used up exactly. */
        return *h == 0;
}

template <typename T>
static bool parse_number_impl(const T *s, uint64_t *ret_u, const T **ret_tail) {
        if (!s || *s < '0' || *s > '9')
                return false;

        uint64_t u = 0;
        for (; *s >= '0' && *s <= '9'; s++)
                if (!MUL_SAFE(&u, u, 10) || !ADD_SAFE(&u, u, *s - '0'))
                        return false;

        if (!ret_tail && *s != 0)
                return false;
        if (ret_tail)
                *ret_tail = s;
        *ret_u = u;
        return true;
}

bool parse_number8(const char *s, uint64_t *ret_u, const char **ret_tail) {
        assert_or_halt(ret_u);
        return parse_number_impl(s, ret_u, ret_tail);
}

bool parse_number16(const char16_t *s, uint64_t *ret_u, const char16_t **ret_tail) {
        assert_or_halt(ret_u);
        return parse_number_impl(s, ret_u, ret_tail);
}

bool parse_boolean(const char *v, bool *ret) {
        assert_or_halt(ret);

        static const struct {
                const char *word;
                bool value;
        } words[] = {
                { "1", true },   { "yes", true }, { "y", true },      { "true", true },
                { "t", true },   { "on", true },  { "0", false },     { "no", false },
                { "n", false },  { "false", false }, { "f", false },  { "off", false },
        };

        if (!v)
                return false;
        for (size_t i = 0; i < ELEMENTSOF(words); i++)
                if (streq8(v, words[i].word)) {
                        *ret = words[i].value;
                        return true;
                }
        return false;
}

static inline bool is_blank8(char c) {
        return c == ' ' || c == '\t';
}

static inline bool in_set8(const char *set, char c) {
        /* strchr8 finds the terminator for 0, which is never a member. */
        return c != 0 && strchr8(set, c);
}

char *line_get_key_value(char *s, const char *sep, size_t *pos, char **ret_key, char **ret_value) {
        assert_or_halt(s);
        assert_or_halt(sep);
        assert_or_halt(pos);
        assert_or_halt(ret_key);
        assert_or_halt(ret_value);

        for (;;) {
                char *line = s + *pos;
                if (*line == 0)
                        return nullptr;
                if (*line == '\n' || *line == '\r') {
                        (*pos)++;
                        continue;
                }

                size_t len = 0;
                while (line[len] != 0 && line[len] != '\n' && line[len] != '\r')
                        len++;
                *pos += len;
                if (line[len] != 0) {
                        (*pos)++;
                        line[len] = 0;
                }

                char *end = line + len;
                while (end > line && is_blank8(end[-1]))
                        end--;
                *end = 0;
                while (is_blank8(*line))
                        line++;

                if (*line == 0 || *line == '#')
                        continue;

                char *value = line;
                while (*value != 0 && !in_set8(sep, *value))
                        value++;
                if (*value == 0)
                        continue;
                *value++ = 0;
                while (in_set8(sep, *value))
                        value++;

                /* A value in double quotes loses them; the closing quote is the line's last
                 * character, which a lone quote shares with the opening one. */
                if (value[0] == '"' && end[-1] == '"') {
                        end[-1] = 0;
                        value++;
                }

                *ret_key = line;
                *ret_value = value;
                return line;
        }
}

char16_t *hexdump(const void *data, size_t size) {
        static const char hex[] = "0123456789abcdef";

        assert_or_halt(data || size == 0);

        /* Two digits per byte and the terminator; a count that does not fit saturates so that the
         * allocation's own overflow check halts. */
        size_t units;
        if (!MUL_SAFE(&units, size, 2) || !INC_SAFE(&units, 1))
                units = SIZE_MAX;
        char16_t *buf = xnew<char16_t>(units);

        const uint8_t *d = (const uint8_t *) data;
        for (size_t i = 0; i < size; i++) {
                buf[i * 2] = hex[d[i] >> 4];
                buf[i * 2 + 1] = hex[d[i] & 0xF];
        }
        buf[size * 2] = 0;
        return buf;
}
