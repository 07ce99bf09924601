/* In-memory cpio archives in the newc format ("070701", no checksums): the form in which the
 * kernel unpacks extra files from an initrd. An archive is built record by record into one pool
 * buffer; every record, and so the archive, stays a multiple of 4 bytes long. */
#pragma once

#include "measure.h"
#include "util.h"

/* The trailer record that closes every archive. */
inline constexpr size_t CPIO_TRAILER_SIZE = 124;

/* Zero bytes from p until the distance from start is a multiple of 4; returns the new position. */
char *pad4(char *p, const char *start);
/* value as 8 lower-case hexadecimal digits, most significant first; returns p + 8. */
char *write_cpio_word(char *p, uint32_t value);

/* The record writers append to the archive at *cpio_buffer (NULL while empty), *cpio_buffer_size
 * bytes long, in a pool allocation of *cpio_buffer_allocated bytes. Growth is geometric, so
 * appending n records copies O(total) bytes. A writer that fails leaves the archive unchanged.
 * Each directory or file record takes *inode_counter as its inode number and increments it; at
 * 0xFFFFFFFF nothing more is written. */
EFI_STATUS pack_cpio_dir(const char *path, uint32_t mode, uint32_t *inode_counter, char **cpio_buffer,
                         size_t *cpio_buffer_size, size_t *cpio_buffer_allocated);
/* A directory record for every leading non-empty component of path (mode 0555), then for path
 * itself with dir_mode. */
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, char **cpio_buffer,
                            size_t *cpio_buffer_size, size_t *cpio_buffer_allocated);
/* A regular file named target_dir_prefix "/" fname; fname must be ASCII. */
EFI_STATUS pack_cpio_one(const char16_t *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, uint32_t *inode_counter,
                         char **cpio_buffer, size_t *cpio_buffer_size, size_t *cpio_buffer_allocated);
void pack_cpio_trailer(char **cpio_buffer, size_t *cpio_buffer_size, size_t *cpio_buffer_allocated);

/* A whole archive holding data as target_dir_prefix/target_filename, measured into tpm_pcr
 * (UINT32_MAX: not measured). On success *ret_buffer is a pool buffer the caller frees; on
 * failure it is not written. */
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const char16_t *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             TpmPcrIndex tpm_pcr, const char16_t *tpm_description, iovec *ret_buffer,
                             bool *ret_measured);

/* One directory of sidecar files and the archive made of it. */
struct CpioDirSpec {
        const char16_t *dropin_dir; /* on the image's volume; NULL: the image's drop-in directory */
        const char16_t *match_suffix, *exclude_suffix; /* either NULL for no test */
        const char *target_dir_prefix;
        uint32_t dir_mode, access_mode;
        TpmPcrIndex tpm_pcr;
        const char16_t *tpm_description;
};

/* An archive of the regular files of one directory on the image's volume whose names end in
 * match_suffix and not in exclude_suffix, packed in code-unit order under target_dir_prefix and
 * measured. A file that cannot be read, or is too large for a record, is logged and left out.
 * Nothing to pack is success with an empty span and *ret_measured false; a failure is logged and
 * writes neither output. */
EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CpioDirSpec *spec, iovec *ret_buffer,
                     bool *ret_measured);
