/* The allocating string routines (copies and the UTF-8 conversion) and the parsers; the rest of
 * the string library is in string-util-fundamental.h. */
#pragma once

#include "efi.h"
#include "macro-fundamental.h"
#include "string-util-fundamental.h"

char *xstrndup8(const char *s, size_t n);
char16_t *xstrndup16(const char16_t *s, size_t n);
static inline char *xstrdup8(const char *s) { return xstrndup8(s, SIZE_MAX); }
static inline char16_t *xstrdup16(const char16_t *s) { return xstrndup16(s, SIZE_MAX); }

char16_t *xstrn8_to_16(const char *s, size_t n);
/* The same conversion for text whose size comes from outside (an image's section): the pool's
 * refusal is EFI_OUT_OF_RESOURCES instead of a halt. Empty or null text gives EFI_SUCCESS and
 * *ret null, as xstrn8_to_16 gives null. */
EFI_STATUS pool_strn8_to_16(const char *s, size_t n, char16_t **ret);
static inline char16_t *xstr8_to_16(const char *s) { return xstrn8_to_16(s, strlen8(s)); }

bool free_and_xstrdup16(char16_t **p, const char16_t *s);

/* Parsing and pattern matching */
bool efi_fnmatch(const char16_t *p, const char16_t *h);
bool parse_number8(const char *s, uint64_t *ret_u, const char **ret_tail);
bool parse_number16(const char16_t *s, uint64_t *ret_u, const char16_t **ret_tail);
bool parse_boolean(const char *v, bool *ret);
char *line_get_key_value(char *s, const char *sep, size_t *pos, char **ret_key, char **ret_value);
char16_t *hexdump(const void *data, size_t size);
