/* The chief header: firmware globals, memory, allocation, sorting and string lists, and the
 * headers every module needs. */
#pragma once

#include "efi.h"
#include "efi-string.h"
#include "log.h"
#include "macro-fundamental.h"
#include "string-util-fundamental.h"

/* Stored by the entry point before anything else runs. */
extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

/* The memory primitives. On the firmware they are the routines the compiler calls; on the host
 * they carry an efi_ prefix so that the test binary keeps its C library's own. */
#ifdef TRELVEX_TARGET
#  define EFI_MEMFN(name) name
#else
#  define EFI_MEMFN(name) efi_##name
#endif
extern "C" {
void *EFI_MEMFN(memchr)(const void *p, int c, size_t n);
int EFI_MEMFN(memcmp)(const void *a, const void *b, size_t n);
void *EFI_MEMFN(memcpy)(void *dest, const void *src, size_t n);
void *EFI_MEMFN(memset)(void *dest, int c, size_t n);
void *EFI_MEMFN(memmove)(void *dest, const void *src, size_t n);
}
#ifndef TRELVEX_TARGET
#  include <string.h>
#endif

/* Allocation that never fails: running out of memory halts. */
void *xmalloc(size_t size);
void *xmalloc_multiply(size_t size, size_t n);
template <typename T>
static inline T *xnew(size_t n) {
        return (T *) xmalloc_multiply(sizeof(T), n);
}

struct Pages {
        EFI_PHYSICAL_ADDRESS addr;
        size_t n_pages;
};
Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages);

static inline void free_pool(void *p) {
        /* Releasing nothing is a no-op; the firmware is never handed NULL. */
        if (p)
                BS->FreePool(p);
}

typedef int (*CompareFunc)(const void *a, const void *b);
void sort_pointer_array(void **array, size_t n_members, CompareFunc compare);

/* Releases a NULL-terminated array of strings and the strings; returns NULL. */
void *string_list_free_impl(void **l);
template <typename T>
static inline T **string_list_free(T **l) {
        return (T **) string_list_free_impl((void **) l);
}

void startup_hook(const char *identity, bool flag);

/* A span of memory: the currency for the kernel, initrds, addon sections and archives. The host's
 * C library has the same record. */
#ifdef TRELVEX_TARGET
struct iovec {
        void *iov_base;
        size_t iov_len;
};
#else
#  include <sys/uio.h>
#endif
static inline bool iovec_is_set(const iovec *iov) {
        return iov && iov->iov_base && iov->iov_len > 0;
}
static inline bool iovec_is_valid(const iovec *iov) {
        return !iov || !(!iov->iov_base && iov->iov_len > 0);
}

#define PHYSICAL_ADDRESS_TO_POINTER(addr) ((void *) (uintptr_t) (addr))
#define POINTER_TO_PHYSICAL_ADDRESS(ptr) ((EFI_PHYSICAL_ADDRESS) (uintptr_t) (ptr))

/* Configuration tables and the microsecond clock */
void *lookup_config_table(const EFI_GUID *guid);
extern uint64_t counter_frequency;
uint64_t counter_time_usec(void);
/* The Arm generic timer's registers; on the host the fake firmware provides them. */
uint64_t arch_timer_read_counter(void);
uint64_t arch_timer_read_frequency(void);

/* Kernel command lines */
/* Drops leading and trailing control characters (every unit up to the space, and DEL) and turns
 * each inner one into a single space, in place. Returns its argument; null gives null. */
char16_t *tidy_command_line(char16_t *cmdline);
