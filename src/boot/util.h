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
/* Appends a copy of name to a NULL-terminated list that grows 16 entries at a time; false, with
 * nothing changed, when the count cannot grow any further. */
bool name_list_append(char16_t ***list, size_t *n, size_t *n_allocated, const char16_t *name);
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

/* Volumes, files and directories. None of these logs: the caller knows what the file was for and
 * words the message. Every handle handed out is closed by the caller, every buffer freed. */
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file);
/* Opens path under root read-only; something other than a directory gives EFI_LOAD_ERROR. */
EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const char16_t *path, EFI_FILE_PROTOCOL **ret_dir);
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret, size_t *ret_size);
/* One entry per call into a buffer the caller keeps for the whole listing (NULL at first); the
 * end of the directory frees it and sets it back to NULL. Entries come in the firmware's order,
 * unfiltered. */
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size);
/* Reads up to *size bytes in pieces of at most 1 MiB; *size becomes the count read, which is
 * smaller only at the end of the file. */
EFI_STATUS chunked_read(EFI_FILE_PROTOCOL *file, size_t *size, void *buf);
/* Reads size bytes (0: the whole FileSize) from offset into a new buffer that ends, after the
 * data, in zeros up to an even length with at least one aligned UTF-16 NUL, so the contents can
 * serve as an 8-bit or a UTF-16 string; *ret_size excludes the zeros. */
EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, uint64_t offset, uint64_t size, char **ret, size_t *ret_size);
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, uint64_t offset, uint64_t size, char **ret,
                     size_t *ret_size);

/* Paths in the firmware's form: backslash separators, never two in a row. */
void convert_efi_path(char16_t *path);
char16_t *xstr8_to_path(const char *str8);
/* Cuts a boot counter ("+LEFT" or "+LEFT-DONE" before a dot or the end) out of the path. */
void remove_boot_count(char16_t *path);
/* The image's drop-in directory: its file path without boot counter, with ".extra.d" appended;
 * NULL when the path is not made of file-path nodes alone. */
char16_t *image_extra_dir_path(const EFI_DEVICE_PATH *file_path);
