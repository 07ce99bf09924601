/* 8-bit and UTF-16 string routines and parsers. */
#pragma once

#include "efi.h"
#include "macro-fundamental.h"

/* Lengths, case folding, comparisons, copies. A bound of SIZE_MAX means the whole string. */
size_t strnlen8(const char *s, size_t n);
size_t strnlen16(const char16_t *s, size_t n);
static inline size_t strlen8(const char *s) { return strnlen8(s, SIZE_MAX); }
static inline size_t strlen16(const char16_t *s) { return strnlen16(s, SIZE_MAX); }
/* Byte size of a UTF-16 string with its NUL; 0 for NULL. */
static inline size_t strsize16(const char16_t *s) { return s ? (strlen16(s) + 1) * sizeof(char16_t) : 0; }

char *strtolower8(char *s);
char16_t *strtolower16(char16_t *s);

int strncmp8(const char *a, const char *b, size_t n);
int strncmp16(const char16_t *a, const char16_t *b, size_t n);
int strncasecmp8(const char *a, const char *b, size_t n);
int strncasecmp16(const char16_t *a, const char16_t *b, size_t n);
static inline int strcmp8(const char *a, const char *b) { return strncmp8(a, b, SIZE_MAX); }
/* Kept as a real function: directory listings use it as a sort comparator. */
int strcmp16(const char16_t *a, const char16_t *b);
static inline int strcasecmp8(const char *a, const char *b) { return strncasecmp8(a, b, SIZE_MAX); }
static inline int strcasecmp16(const char16_t *a, const char16_t *b) { return strncasecmp16(a, b, SIZE_MAX); }
static inline bool streq8(const char *a, const char *b) { return strcmp8(a, b) == 0; }
static inline bool streq16(const char16_t *a, const char16_t *b) { return strcmp16(a, b) == 0; }

char *strcpy8(char *dest, const char *src);
char16_t *strcpy16(char16_t *dest, const char16_t *src);

char *strchr8(const char *s, int c);
char16_t *strchr16(const char16_t *s, int c);

char *xstrndup8(const char *s, size_t n);
char16_t *xstrndup16(const char16_t *s, size_t n);
static inline char *xstrdup8(const char *s) { return xstrndup8(s, SIZE_MAX); }
static inline char16_t *xstrdup16(const char16_t *s) { return xstrndup16(s, SIZE_MAX); }

char16_t *xstrn8_to_16(const char *s, size_t n);
static inline char16_t *xstr8_to_16(const char *s) { return xstrn8_to_16(s, strlen8(s)); }

char *startswith8(const char *s, const char *prefix);

bool all_chars_ascii16(const char16_t *s);
bool free_and_xstrdup16(char16_t **p, const char16_t *s);

/* Parsing and pattern matching */
bool efi_fnmatch(const char16_t *p, const char16_t *h);
bool parse_number8(const char *s, uint64_t *ret_u, const char **ret_tail);
bool parse_number16(const char16_t *s, uint64_t *ret_u, const char16_t **ret_tail);
bool parse_boolean(const char *v, bool *ret);
char *line_get_key_value(char *s, const char *sep, size_t *pos, char **ret_key, char **ret_value);
char16_t *hexdump(const void *data, size_t size);
