/* The chief header: the firmware globals, the memory routines, pool and page allocation and
 * memory spans. */
#pragma once

#include "efi.h"
#include "macro-fundamental.h"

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

/* Zeros memory that held a secret. Zeroing a buffer that is about to be freed or to go out of
 * scope is a dead store that the compiler may drop; the empty assembly claims to read the memory,
 * so the zeros are written. */
static inline void *explicit_bzero_safe(void *p, size_t n) {
        if (!p || n == 0)
                return p;
        EFI_MEMFN(memset)(p, 0, n);
        __asm__ __volatile__("" : : "r"(p) : "memory");
        return p;
}

/* Allocation that never fails: running out of memory halts. */
void *xmalloc(size_t size);
void *xmalloc_multiply(size_t size, size_t n);
/* Allocation for sizes that come from outside (a file, a directory listing, an image's headers):
 * NULL when the firmware has no such memory, so that the caller can skip or refuse what asked for
 * it instead of halting the machine at every boot. */
void *malloc_pool(size_t size);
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

/* The system table's configuration table of that GUID, or NULL. */
void *lookup_config_table(const EFI_GUID *guid);
