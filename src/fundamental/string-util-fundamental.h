/* String routines that need no firmware and allocate nothing. */
#pragma once

#include <stddef.h>
#include <stdint.h>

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

char *startswith8(const char *s, const char *prefix);

bool all_chars_ascii16(const char16_t *s);

char16_t *startswith(const char16_t *s, const char16_t *prefix);
char16_t *startswith_no_case(const char16_t *s, const char16_t *prefix);
char16_t *endswith(const char16_t *s, const char16_t *suffix);
char16_t *endswith_no_case(const char16_t *s, const char16_t *suffix);

bool is_version_char(char16_t c);
int version_compare(const char16_t *a, const char16_t *b);
