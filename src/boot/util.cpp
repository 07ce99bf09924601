/* The firmware globals, the memory routines and pool and page allocation. */
#include "util.h"

EFI_SYSTEM_TABLE *ST;
EFI_BOOT_SERVICES *BS;
EFI_RUNTIME_SERVICES *RT;

/* On the firmware these are the routines the compiler itself calls, so their byte loops must
 * stay loops: turned back into calls of memcpy or memset they would call themselves. */
#ifdef TRELVEX_TARGET
#  define _memfn_ __attribute__((no_builtin))
#else
#  define _memfn_
#endif

extern "C" _memfn_ void *EFI_MEMFN(memchr)(const void *p, int c, size_t n) {
        if (!p || n == 0)
                return NULL;

        const uint8_t *q = (const uint8_t *) p;
        for (size_t i = 0; i < n; i++)
                if (q[i] == (uint8_t) c)
                        return (void *) (q + i);
        return NULL;
}

extern "C" _memfn_ int EFI_MEMFN(memcmp)(const void *a, const void *b, size_t n) {
        /* NULL sorts before everything else; two NULLs are equal. */
        if (!a || !b)
                return a == b ? 0 : (a ? 1 : -1);

        const uint8_t *x = (const uint8_t *) a, *y = (const uint8_t *) b;
        for (size_t i = 0; i < n; i++)
                if (x[i] != y[i])
                        return x[i] < y[i] ? -1 : 1;
        return 0;
}

extern "C" _memfn_ void *EFI_MEMFN(memcpy)(void *dest, const void *src, size_t n) {
        if (!dest || !src || n == 0)
                return dest;

        /* The firmware's copy is faster than bytes; the loop only serves before the boot
         * services are known. */
        if (BS) {
                BS->CopyMem(dest, src, n);
                return dest;
        }

        uint8_t *d = (uint8_t *) dest;
        const uint8_t *s = (const uint8_t *) src;
        for (size_t i = 0; i < n; i++)
                d[i] = s[i];
        return dest;
}

extern "C" _memfn_ void *EFI_MEMFN(memmove)(void *dest, const void *src, size_t n) {
        if (!dest || !src || n == 0)
                return dest;

        /* CopyMem handles overlapping buffers. */
        if (BS) {
                BS->CopyMem(dest, src, n);
                return dest;
        }

        uint8_t *d = (uint8_t *) dest;
        const uint8_t *s = (const uint8_t *) src;
        if ((uintptr_t) d < (uintptr_t) s)
                for (size_t i = 0; i < n; i++)
                        d[i] = s[i];
        else
                for (size_t i = n; i > 0; i--)
                        d[i - 1] = s[i - 1];
        return dest;
}

extern "C" _memfn_ void *EFI_MEMFN(memset)(void *dest, int c, size_t n) {
        if (!dest || n == 0)
                return dest;

        if (BS) {
                BS->SetMem(dest, n, (uint8_t) c);
                return dest;
        }

        uint8_t *d = (uint8_t *) dest;
        for (size_t i = 0; i < n; i++)
                d[i] = (uint8_t) c;
        return dest;
}

void *xmalloc(size_t size) {
        void *p = NULL;
        assert_or_halt(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
        return p;
}

void *malloc_pool(size_t size) {
        void *p = NULL;
        if (BS->AllocatePool(EfiLoaderData, size, &p) != EFI_SUCCESS)
                return NULL;
        return p;
}

void *xmalloc_multiply(size_t size, size_t n) {
        assert_or_halt(MUL_ASSIGN_SAFE(&size, n));
        return xmalloc(size);
}

Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages) {
        EFI_PHYSICAL_ADDRESS addr = 0;
        assert_or_halt(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
        return Pages{ .addr = addr, .n_pages = n_pages };
}

void startup_hook(const char *identity, bool flag) {
        /* Nothing to do on this platform. */
        _unused_ volatile bool keep = flag;
}

/* Configuration tables */

void *lookup_config_table(const EFI_GUID *guid) {
        for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
                if (efi_guid_equal(&ST->ConfigurationTable[i].VendorGuid, guid))
                        return ST->ConfigurationTable[i].VendorTable;
        return nullptr;
}

