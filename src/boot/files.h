/* Volumes, files and directories. */
#pragma once

#include "efi.h"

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
 * serve as an 8-bit or a UTF-16 string; *ret_size excludes the zeros. EFI_BAD_BUFFER_SIZE for a
 * size above 16 GiB, EFI_OUT_OF_RESOURCES when the pool cannot hold it, else the firmware's status. */
EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, uint64_t offset, uint64_t size, char **ret, size_t *ret_size);
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, uint64_t offset, uint64_t size, char **ret,
                     size_t *ret_size);

/* Decides whether one entry of a listing is wanted; data is the caller's. */
typedef bool (*DirEntryFilter)(const EFI_FILE_INFO *entry, void *data);
/* The names of the entries of the open directory dir that wanted accepts, sorted in plain code-unit
 * order so that nothing depends on the firmware's order: a NULL-terminated pool list (NULL when
 * none) that the caller frees with string_list_free. EFI_SUCCESS, or the status of a failed read
 * of the directory (*ret_read_failed set: the caller words its message) or EFI_OUT_OF_RESOURCES
 * (logged) when the list cannot grow; on failure the outputs are not written. */
EFI_STATUS list_directory(EFI_FILE_PROTOCOL *dir, DirEntryFilter wanted, void *data, char16_t ***ret_names,
                          size_t *ret_n_names, bool *ret_read_failed);
