#include "util.h"
#include "device-path-util.h"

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

/* Volumes, files and directories */

/* The fixed part of a file information record and a name of up to 255 characters with its NUL:
 * every name the system looks for fits the first try. */
static constexpr size_t FILE_INFO_FIRST_SIZE = offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(char16_t);
static_assert(FILE_INFO_FIRST_SIZE == 592);

static constexpr size_t READ_CHUNK_MAX = 1024U * 1024U;
static constexpr uint64_t FILE_READ_MAX = UINT64_C(1) << 34;

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file) {
        assert_or_halt(ret_file);

        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
        EFI_STATUS err = BS->HandleProtocol(device, &SimpleFileSystemProtocolGuid, (void **) &volume);
        if (err != EFI_SUCCESS)
                return err;

        EFI_FILE_PROTOCOL *root = nullptr;
        err = volume->OpenVolume(volume, &root);
        if (err != EFI_SUCCESS)
                return err;

        *ret_file = root;
        return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const char16_t *path, EFI_FILE_PROTOCOL **ret_dir) {
        assert_or_halt(root);

        EFI_FILE_PROTOCOL *dir = nullptr;
        EFI_STATUS err = root->Open(root, &dir, path, EFI_FILE_MODE_READ, 0);
        if (err != EFI_SUCCESS)
                return err;

        EFI_FILE_INFO *info = nullptr;
        err = get_file_info(dir, &info, nullptr);
        if (err == EFI_SUCCESS && !(info->Attribute & EFI_FILE_DIRECTORY))
                err = EFI_LOAD_ERROR;
        free_pool(info);
        if (err != EFI_SUCCESS) {
                dir->Close(dir);
                return err;
        }

        *ret_dir = dir;
        return EFI_SUCCESS;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret, size_t *ret_size) {
        assert_or_halt(handle);
        assert_or_halt(ret);

        UINTN size = FILE_INFO_FIRST_SIZE;
        EFI_FILE_INFO *info = (EFI_FILE_INFO *) xmalloc(size);
        EFI_STATUS err = handle->GetInfo(handle, &FileInfoGuid, &size, info);
        if (err == EFI_BUFFER_TOO_SMALL) {
                /* One regrowth to what the firmware asked for; a firmware that keeps asking
                 * for more is not followed further. */
                free_pool(info);
                info = (EFI_FILE_INFO *) xmalloc(size);
                err = handle->GetInfo(handle, &FileInfoGuid, &size, info);
        }
        if (err != EFI_SUCCESS) {
                free_pool(info);
                return err;
        }

        *ret = info;
        if (ret_size)
                *ret_size = size;
        return EFI_SUCCESS;
}

EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size) {
        assert_or_halt(handle);
        assert_or_halt(buffer);
        assert_or_halt(buffer_size);

        if (!*buffer) {
                *buffer = (EFI_FILE_INFO *) xmalloc(FILE_INFO_FIRST_SIZE);
                *buffer_size = FILE_INFO_FIRST_SIZE;
        }

        /* Read answers with the entry's length, but the recorded size stays the buffer's: the
         * buffer only grows over a listing. */
        UINTN size = *buffer_size;
        EFI_STATUS err = handle->Read(handle, &size, *buffer);
        if (err == EFI_BUFFER_TOO_SMALL) {
                free_pool(*buffer);
                *buffer = (EFI_FILE_INFO *) xmalloc(size);
                *buffer_size = size;
                err = handle->Read(handle, &size, *buffer);
        }
        if (err != EFI_SUCCESS)
                return err;

        if (size == 0) {
                free_pool(*buffer);
                *buffer = nullptr;
                *buffer_size = 0;
        }
        return EFI_SUCCESS;
}

EFI_STATUS chunked_read(EFI_FILE_PROTOCOL *file, size_t *size, void *buf) {
        assert_or_halt(file);
        assert_or_halt(size);
        assert_or_halt(buf);

        /* Some firmware fails reads above a few MiB, so every read stays at 1 MiB or below. */
        size_t remaining = *size, read = 0;
        while (remaining > 0) {
                UINTN chunk = MIN(remaining, READ_CHUNK_MAX);
                EFI_STATUS err = file->Read(file, &chunk, (uint8_t *) buf + read);
                if (err != EFI_SUCCESS)
                        return err;
                if (chunk == 0)
                        break; /* the end of the file came first */
                assert_or_halt(chunk <= remaining);
                read += chunk;
                remaining -= chunk;
        }

        *size = read;
        return EFI_SUCCESS;
}

EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, uint64_t offset, uint64_t size, char **ret, size_t *ret_size) {
        assert_or_halt(handle);
        assert_or_halt(ret);

        EFI_STATUS err;
        if (size == 0) {
                EFI_FILE_INFO *info = nullptr;
                err = get_file_info(handle, &info, nullptr);
                if (err != EFI_SUCCESS)
                        return err;
                size = info->FileSize;
                free_pool(info);
        }

        if (size > FILE_READ_MAX)
                return EFI_BAD_BUFFER_SIZE;

        if (offset != 0) {
                err = handle->SetPosition(handle, offset);
                if (err != EFI_SUCCESS)
                        return err;
        }

        /* Two zero bytes after an even length, three after an odd one: the allocation is always
         * even, so its last two bytes form an aligned UTF-16 NUL. */
        size_t allocated;
        assert_or_halt(ADD_SAFE(&allocated, size, (size % 2 == 0) ? 2U : 3U));
        char *buf = (char *) xmalloc(allocated);

        size_t read = size;
        err = chunked_read(handle, &read, buf);
        if (err != EFI_SUCCESS) {
                free_pool(buf);
                return err;
        }

        /* A short read leaves more than the planned zeros to fill; all of them are cleared so
         * the aligned NUL at the end of the allocation still follows the data. */
        memset(buf + read, 0, allocated - read);

        *ret = buf;
        if (ret_size)
                *ret_size = read;
        return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, uint64_t offset, uint64_t size, char **ret,
                     size_t *ret_size) {
        assert_or_halt(dir);
        assert_or_halt(name);
        assert_or_halt(ret);

        EFI_FILE_PROTOCOL *handle = nullptr;
        EFI_STATUS err = dir->Open(dir, &handle, name, EFI_FILE_MODE_READ, 0);
        if (err != EFI_SUCCESS)
                return err;

        err = file_handle_read(handle, offset, size, ret, ret_size);
        handle->Close(handle);
        return err;
}

/* Paths and the drop-in directory name */

void convert_efi_path(char16_t *path) {
        assert_or_halt(path);

        /* The write position never passes the read position, so the string is rewritten in
         * place; each run of separators collapses into the backslash that starts it. */
        size_t w = 0;
        for (size_t r = 0;; r++) {
                char16_t c = path[r] == u'/' ? u'\\' : path[r];
                if (c == u'\\' && w > 0 && path[w - 1] == u'\\')
                        continue;
                path[w++] = c;
                if (c == 0)
                        break;
        }
}

char16_t *xstr8_to_path(const char *str8) {
        assert_or_halt(str8);

        char16_t *path = xstrn8_to_16(str8, strnlen8(str8, SIZE_MAX));
        /* The conversion gives no string for an empty one; an empty path is the honest answer. */
        if (!path)
                return xstrdup16(u"");
        convert_efi_path(path);
        return path;
}

void remove_boot_count(char16_t *path) {
        assert_or_halt(path);

        char16_t *plus = strchr16(path, u'+');
        if (!plus)
                return;

        uint64_t left, done;
        const char16_t *tail = nullptr;
        if (!parse_number16(plus + 1, &left, &tail))
                return;
        if (*tail == u'-' && !parse_number16(tail + 1, &done, &tail))
                return;
        if (*tail != 0 && *tail != u'.')
                return;

        /* The rest moves down over the counter: source and destination overlap. */
        memmove(plus, tail, strsize16(tail));
}

char16_t *image_extra_dir_path(const EFI_DEVICE_PATH *file_path) {
        if (!file_path)
                return nullptr;

        /* Only a path made of file-path nodes names a file on the image's own volume. A node
         * shorter than its header would never advance the walk; it makes the path unusable. */
        bool has_file = false;
        for (const EFI_DEVICE_PATH *node = file_path; !device_path_is_end(node); node = device_path_next_node(node)) {
                if (device_path_node_length(node) < sizeof(EFI_DEVICE_PATH))
                        return nullptr;
                if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP)
                        return nullptr;
                has_file = true;
        }
        if (!has_file)
                return nullptr;

        char16_t *text = nullptr;
        if (device_path_to_str(file_path, &text) != EFI_SUCCESS) {
                free_pool(text);
                return nullptr;
        }

        convert_efi_path(text);
        remove_boot_count(text);
        char16_t *dir = xasprintf_status(EFI_SUCCESS, "%ls.extra.d", text);
        free_pool(text);
        return dir;
}
