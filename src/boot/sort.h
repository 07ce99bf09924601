/* Sorting of pointer arrays and NULL-terminated string lists. */
#pragma once

#include <stddef.h>

typedef int (*CompareFunc)(const void *a, const void *b);
void sort_pointer_array(void **array, size_t n_members, CompareFunc compare);

/* Releases a NULL-terminated array of strings and the strings; returns NULL. */
void *string_list_free_impl(void **l);
/* Appends a copy of name to a NULL-terminated list that grows 16 entries at a time; false, with
 * nothing changed, when the count cannot grow any further. */
bool name_list_append(char16_t ***list, size_t *n, size_t *n_allocated, const char16_t *name);
template <typename T>
static inline T **string_list_free(T **l) {
        return (T **) string_list_free_impl((void **) l);
}
