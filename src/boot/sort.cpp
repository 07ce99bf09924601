/* Sorting of pointer arrays and NULL-terminated string lists. */
#include "sort.h"

#include "efi-string.h"
#include "util.h"

/* Comparators of a concrete pointee type (strcmp16 on string arrays) are passed in as
 * CompareFunc by design, which the host's function-type sanitizer would flag. */
#ifndef TRELVEX_TARGET
__attribute__((no_sanitize("function")))
#endif
void sort_pointer_array(void **array, size_t n_members, CompareFunc compare) {
        assert_or_halt(array || n_members == 0);
        assert_or_halt(compare);

        /* Insertion sort of short runs, then merges of neighbouring runs through one scratch
         * array: stable, and O(n log n) when a large directory is listed out of name order (FAT
         * lists in creation order), where insertion sort alone would be quadratic. Short lists,
         * the common case, are sorted in place without allocating. */
        constexpr size_t run = 16;
        for (size_t start = 0; start < n_members; start += run) {
                size_t end = MIN(start + run, n_members);
                for (size_t i = start + 1; i < end; i++) {
                        void *entry = array[i];
                        size_t k = i;
                        for (; k > start && compare(array[k - 1], entry) > 0; k--)
                                array[k] = array[k - 1];
                        array[k] = entry;
                }
        }
        if (n_members <= run)
                return;

        void **scratch = xnew<void *>(n_members), **from = array, **to = scratch;
        for (size_t width = run; width < n_members; width *= 2) {
                for (size_t lo = 0; lo < n_members; lo += 2 * width) {
                        size_t mid = MIN(lo + width, n_members), hi = MIN(lo + 2 * width, n_members);
                        size_t l = lo, r = mid, o = lo;
                        /* The earlier element is handed first; on equality it stays first. */
                        while (l < mid && r < hi)
                                to[o++] = compare(from[l], from[r]) > 0 ? from[r++] : from[l++];
                        while (l < mid)
                                to[o++] = from[l++];
                        while (r < hi)
                                to[o++] = from[r++];
                }
                void **t = from;
                from = to;
                to = t;
        }
        if (from != array)
                memcpy(array, from, n_members * sizeof(void *));
        free_pool(scratch);
}

void *string_list_free_impl(void **l) {
        if (!l)
                return NULL;

        for (void **i = l; *i; i++)
                BS->FreePool(*i);
        BS->FreePool(l);
        return NULL;
}

bool name_list_append(char16_t ***list, size_t *n, size_t *n_allocated, const char16_t *name) {
        assert_or_halt(list && n && n_allocated && name);

        /* Room for the new name and the terminating null. */
        if (*n + 2 > *n_allocated) {
                if (*n >= (SIZE_MAX / 2 + 1) - 16)
                        return false;
                char16_t **grown = xnew<char16_t *>(*n + 16);
                if (*n > 0)
                        memcpy(grown, *list, *n * sizeof(char16_t *));
                free_pool(*list);
                *list = grown;
                *n_allocated = *n + 16;
        }
        (*list)[(*n)++] = xstrdup16(name);
        (*list)[*n] = nullptr;
        return true;
}
