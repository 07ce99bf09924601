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

void *xmalloc_multiply(size_t size, size_t n) {
        assert_or_halt(MUL_ASSIGN_SAFE(&size, n));
        return xmalloc(size);
}

Pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, size_t n_pages) {
        EFI_PHYSICAL_ADDRESS addr = 0;
        assert_or_halt(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
        return Pages{ .addr = addr, .n_pages = n_pages };
}

/* Comparators of a concrete pointee type (strcmp16 on string arrays) are passed in as
 * CompareFunc by design, which the host's function-type sanitizer would flag. */
#ifndef TRELVEX_TARGET
__attribute__((no_sanitize("function")))
#endif
void sort_pointer_array(void **array, size_t n_members, CompareFunc compare) {
        assert_or_halt(array || n_members == 0);
        assert_or_halt(compare);

        /* Insertion sort: stable, no allocation, and fast on the short, mostly ordered
         * directory listings it is used for. */
        for (size_t i = 1; i < n_members; i++) {
                void *entry = array[i];
                size_t k = i;
                for (; k > 0 && compare(array[k - 1], entry) > 0; k--)
                        array[k] = array[k - 1];
                array[k] = entry;
        }
}

void *string_list_free_impl(void **l) {
        if (!l)
                return NULL;

        for (void **i = l; *i; i++)
                BS->FreePool(*i);
        BS->FreePool(l);
        return NULL;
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

/* The microsecond clock on the Arm generic timer */

uint64_t counter_frequency = 0;

#if defined(__aarch64__)
uint64_t arch_timer_read_counter(void) {
        uint64_t v;
        asm volatile("mrs %0, cntvct_el0" : "=r"(v));
        return v;
}

uint64_t arch_timer_read_frequency(void) {
        uint64_t v;
        asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
        return v;
}
#endif

/* ticks × 10⁶ ÷ frequency without a 64-bit overflow of the product: split the count into whole
 * seconds and the rest, which is below the frequency. */
static uint64_t ticks_to_usec(uint64_t ticks, uint64_t freq) {
        uint64_t seconds = ticks / freq, rest = ticks % freq, usec, part;
        if (!MUL_SAFE(&usec, seconds, UINT64_C(1000000)))
                return UINT64_MAX;
        if (MUL_SAFE(&part, rest, UINT64_C(1000000)))
                part /= freq;
        else
                part = rest / (freq / UINT64_C(1000000)); /* only beyond 18 THz */
        return ADD_SAFE(&usec, usec, part) ? usec : UINT64_MAX;
}

uint64_t counter_time_usec(void) {
        uint64_t ticks = arch_timer_read_counter();
        if (ticks == 0)
                return 0;

        if (counter_frequency == 0)
                counter_frequency = arch_timer_read_frequency();

        if (counter_frequency == 0) {
                /* The firmware left the frequency register unset: measure it over 1 ms. */
                uint64_t t1 = arch_timer_read_counter();
                BS->Stall(1000);
                uint64_t t2 = arch_timer_read_counter();
                if (t2 < t1)
                        return 0;
                uint64_t freq;
                if (!MUL_SAFE(&freq, t2 - t1, UINT64_C(1000)))
                        return 0;
                counter_frequency = freq;
                if (counter_frequency == 0)
                        return 0;
        }

        return ticks_to_usec(ticks, counter_frequency);
}

/* Kernel command lines */

static bool is_command_line_control(char16_t c) {
        return c <= 0x20 || c == 0x7F;
}

char16_t *tidy_command_line(char16_t *cmdline) {
        if (!cmdline)
                return nullptr;

        const char16_t *p = cmdline;
        while (*p != 0 && is_command_line_control(*p))
                p++;

        /* Inner runs are kept, one space per control character: the kernel sees the same word
         * boundaries the text had, only without tabs and line breaks. */
        char16_t *w = cmdline, *end = cmdline;
        for (; *p != 0; p++) {
                bool control = is_command_line_control(*p);
                *w++ = control ? u' ' : *p;
                if (!control)
                        end = w;
        }
        *end = 0;
        return cmdline;
}
