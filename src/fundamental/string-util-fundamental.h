/* String predicates and version comparison that need no firmware. */
#pragma once

#include <stddef.h>

char16_t *startswith(const char16_t *s, const char16_t *prefix);
char16_t *startswith_no_case(const char16_t *s, const char16_t *prefix);
char16_t *endswith(const char16_t *s, const char16_t *suffix);
char16_t *endswith_no_case(const char16_t *s, const char16_t *suffix);

bool is_version_char(char16_t c);
int version_compare(const char16_t *a, const char16_t *b);
