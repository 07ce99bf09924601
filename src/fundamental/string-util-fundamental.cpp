/* Prefix and suffix tests on UTF-16 strings and the version-string ordering. */
#include "string-util-fundamental.h"

#include "efi-string.h"
#include "log.h"

char16_t *startswith(const char16_t *s, const char16_t *prefix) {
        assert_or_halt(s);
        assert_or_halt(prefix);

        size_t k = strlen16(prefix);
        if (strncmp16(s, prefix, k) != 0)
                return nullptr;
        return (char16_t *) s + k;
}

char16_t *startswith_no_case(const char16_t *s, const char16_t *prefix) {
        assert_or_halt(s);
        assert_or_halt(prefix);

        size_t k = strlen16(prefix);
        if (strncasecmp16(s, prefix, k) != 0)
                return nullptr;
        return (char16_t *) s + k;
}

/* Where the suffix would start in s, or NULL when s is too short to hold it. */
static const char16_t *suffix_start(const char16_t *s, const char16_t *suffix) {
        size_t ls = strlen16(s), lk = strlen16(suffix);
        if (lk > ls)
                return nullptr;
        return s + (ls - lk);
}

char16_t *endswith(const char16_t *s, const char16_t *suffix) {
        assert_or_halt(s);
        assert_or_halt(suffix);

        const char16_t *p = suffix_start(s, suffix);
        if (!p || strcmp16(p, suffix) != 0)
                return nullptr;
        return (char16_t *) p;
}

char16_t *endswith_no_case(const char16_t *s, const char16_t *suffix) {
        assert_or_halt(s);
        assert_or_halt(suffix);

        const char16_t *p = suffix_start(s, suffix);
        if (!p || strncasecmp16(p, suffix, SIZE_MAX) != 0)
                return nullptr;
        return (char16_t *) p;
}

static inline bool is_digit16(char16_t c) {
        return c >= '0' && c <= '9';
}

static inline bool is_alpha16(char16_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_version_char(char16_t c) {
        return is_digit16(c) || is_alpha16(c) || c == '-' || c == '.' || c == '^' || c == '~';
}

static const char16_t *skip_non_version(const char16_t *s) {
        while (*s != 0 && !is_version_char(*s))
                s++;
        return s;
}

static size_t run_length(const char16_t *s, bool (*in_run)(char16_t)) {
        size_t n = 0;
        while (in_run(s[n]))
                n++;
        return n;
}

int version_compare(const char16_t *a, const char16_t *b) {
        if (!a)
                a = u"";
        if (!b)
                b = u"";

        for (;;) {
                /* The end of a string sorts before everything but a tilde. */
                a = skip_non_version(a);
                if (*a == 0) {
                        b = skip_non_version(b);
                        if (*b == 0)
                                return 0;
                        return *b == '~' ? 1 : -1;
                }
                b = skip_non_version(b);
                if (*b == 0)
                        return *a == '~' ? -1 : 1;

                /* A tilde sorts before everything, the end of the string included. */
                if (*a == '~') {
                        if (*b != '~')
                                return -1;
                        a++;
                        b++;
                        if (*a == 0)
                                return *b == 0 ? 0 : -1;
                        if (*b == 0)
                                return 1;
                } else if (*b == '~')
                        return 1;

                /* "-", "^" and "." each sort before whatever is not that same character. */
                static const char16_t marks[] = { '-', '^', '.' };
                for (char16_t c : marks) {
                        if (*a == c) {
                                if (*b != c)
                                        return -1;
                                a++;
                                b++;
                        } else if (*b == c)
                                return 1;
                }

                /* Numbers compare by value: without leading zeros, the longer run is greater. */
                if (is_digit16(*a)) {
                        if (!is_digit16(*b))
                                return 1;
                        while (*a == '0')
                                a++;
                        while (*b == '0')
                                b++;
                        size_t la = run_length(a, is_digit16), lb = run_length(b, is_digit16);
                        if (la != lb)
                                return la < lb ? -1 : 1;
                        int r = strncmp16(a, b, la);
                        if (r != 0)
                                return r;
                        a += la;
                        b += lb;
                        continue;
                }
                if (is_digit16(*b))
                        return -1;

                /* Words compare by code unit, case-sensitively; a prefix sorts first. */
                size_t la = run_length(a, is_alpha16), lb = run_length(b, is_alpha16);
                int r = strncmp16(a, b, MIN(la, lb));
                if (r != 0)
                        return r;
                if (la != lb)
                        return la < lb ? -1 : 1;
                a += la;
                b += lb;
        }
}
