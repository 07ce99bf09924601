/* Volumes, files and directories. */
#include "files.h"

#include "efi-string.h"
#include "log.h"
#include "sort.h"
#include "util.h"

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
        /* The size is the file's: one the pool cannot hold is refused rather than halting. */
        char *buf = (char *) malloc_pool(allocated);
        if (!buf)
                return EFI_OUT_OF_RESOURCES;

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

EFI_STATUS list_directory(EFI_FILE_PROTOCOL *dir, DirEntryFilter wanted, void *data, char16_t ***ret_names,
                          size_t *ret_n_names, bool *ret_read_failed) {
        EFI_STATUS err;
        EFI_FILE_INFO *entry = nullptr;
        size_t entry_size = 0, n_names = 0, n_allocated = 0;
        char16_t **names = nullptr;

        assert_or_halt(dir);
        assert_or_halt(wanted);
        assert_or_halt(ret_names);
        assert_or_halt(ret_n_names);
        assert_or_halt(ret_read_failed);

        *ret_read_failed = false;
        for (;;) {
                err = readdir(dir, &entry, &entry_size);
                if (err != EFI_SUCCESS) {
                        *ret_read_failed = true;
                        goto finish;
                }
                if (!entry)
                        break;
                if (!wanted(entry, data))
                        continue;
                if (!name_list_append(&names, &n_names, &n_allocated, entry->FileName)) {
                        err = log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
                        goto finish;
                }
        }

        if (n_names > 0)
                sort_pointer_array((void **) names, n_names, (CompareFunc) strcmp16);

        *ret_names = names;
        *ret_n_names = n_names;
        names = nullptr;
        err = EFI_SUCCESS;

finish:
        string_list_free(names);
        free_pool(entry);
        return err;
}
