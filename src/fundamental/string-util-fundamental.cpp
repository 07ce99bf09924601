/* The string routines that need no firmware and allocate nothing: lengths, case folding,
 * comparisons, copies, searches, prefix and suffix tests and the version-string ordering. Each
 * twin is one template body instantiated for char and char16_t, so that both widths keep exactly
 * the same rules. */
#include "string-util-fundamental.h"

/* Units compare as unsigned values whatever the signedness of char. */
static inline uint32_t unit_value(char c) {
        return (uint8_t) c;
}
static inline uint32_t unit_value(char16_t c) {
        return c;
}

/* Case folding is ASCII only: no locale exists before the kernel runs. */
template <typename T>
static inline T fold_case(T c) {
        return c >= 'A' && c <= 'Z' ? (T) (c + ('a' - 'A')) : c;
}

static inline int compare_values(uint32_t a, uint32_t b) {
        return (a > b) - (a < b);
}

/* A NULL string sorts before any other; two NULLs are equal. Only called when one is NULL. */
static inline int compare_null(const void *a, const void *b) {
        return (a != nullptr) - (b != nullptr);
}

template <typename T>
static size_t strnlen_impl(const T *s, size_t n) {
        if (!s)
                return 0;
        size_t len = 0;
        while (len < n && s[len] != 0)
                len++;
        return len;
}

size_t strnlen8(const char *s, size_t n) {
        return strnlen_impl(s, n);
}

size_t strnlen16(const char16_t *s, size_t n) {
        return strnlen_impl(s, n);
}

template <typename T>
static T *strtolower_impl(T *s) {
        if (!s)
                return nullptr;
        for (T *p = s; *p != 0; p++)
                *p = fold_case(*p);
        return s;
}

char *strtolower8(char *s) {
        return strtolower_impl(s);
}

char16_t *strtolower16(char16_t *s) {
        return strtolower_impl(s);
}

template <typename T>
static int strncmp_impl(const T *a, const T *b, size_t n, bool fold) {
        if (!a || !b)
                return compare_null(a, b);

        for (size_t i = 0; i < n; i++) {
                T ca = a[i], cb = b[i];
                if (fold) {
                        ca = fold_case(ca);
                        cb = fold_case(cb);
                }
                /* The end of a is tested on the unit as written; folding never produces or hides a 0. */
                if (a[i] == 0 || ca != cb)
                        return compare_values(unit_value(ca), unit_value(cb));
        }
        return 0;
}

int strncmp8(const char *a, const char *b, size_t n) {
        return strncmp_impl(a, b, n, false);
}

int strncmp16(const char16_t *a, const char16_t *b, size_t n) {
        return strncmp_impl(a, b, n, false);
}

int strncasecmp8(const char *a, const char *b, size_t n) {
        return strncmp_impl(a, b, n, true);
}

int strncasecmp16(const char16_t *a, const char16_t *b, size_t n) {
        return strncmp_impl(a, b, n, true);
}

int strcmp16(const char16_t *a, const char16_t *b) {
        return strncmp16(a, b, SIZE_MAX);
}

template <typename T>
static T *strcpy_impl(T *dest, const T *src) {
        size_t i = 0;
        if (src)
                for (; src[i] != 0; i++)
                        dest[i] = src[i];
        dest[i] = 0;
        return dest;
}

/* The argument checks sit in the named functions so that an assertion line names them. */
char *strcpy8(char *dest, const char *src) {
        assert_or_halt(dest);
        return strcpy_impl(dest, src);
}

char16_t *strcpy16(char16_t *dest, const char16_t *src) {
        assert_or_halt(dest);
        return strcpy_impl(dest, src);
}

template <typename T>
static T *strchr_impl(const T *s, int c) {
        if (!s)
                return nullptr;
        /* The character is truncated to the unit width; 0 finds the terminator itself. */
        const T wanted = (T) c;
        for (;; s++) {
                if (*s == wanted)
                        return (T *) s;
                if (*s == 0)
                        return nullptr;
        }
}

char *strchr8(const char *s, int c) {
        return strchr_impl(s, c);
}

char16_t *strchr16(const char16_t *s, int c) {
        return strchr_impl(s, c);
}

char *startswith8(const char *s, const char *prefix) {
        assert_or_halt(prefix);

        if (!s)
                return nullptr;
        size_t k = strlen8(prefix);
        if (strncmp8(s, prefix, k) != 0)
                return nullptr;
        return (char *) s + k;
}

bool all_chars_ascii16(const char16_t *s) {
        if (!s)
                return false;
        for (; *s != 0; s++)
                if (*s > 0x7F)
                        return false;
        return true;
}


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
