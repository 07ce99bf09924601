/* newc cpio archives built in memory: the record writers, one-blob archives and archives of the
 * files of one directory. */
#include "cpio.h"

#include "efi-string.h"
#include "files.h"
#include "log.h"
#include "measure.h"
#include "paths.h"
#include "sort.h"

/* The newc trailer. Its name size is spelled with an upper-case digit, unlike every computed
 * field; the kernel's unpacker reads hexadecimal in either case. */
static const char cpio_trailer[CPIO_TRAILER_SIZE + 1] =
        "070701"
        "00000000"  /* c_ino */
        "00000000"  /* c_mode */
        "00000000"  /* c_uid */
        "00000000"  /* c_gid */
        "00000001"  /* c_nlink */
        "00000000"  /* c_mtime */
        "00000000"  /* c_filesize */
        "00000000"  /* c_devmajor */
        "00000000"  /* c_devminor */
        "00000000"  /* c_rdevmajor */
        "00000000"  /* c_rdevminor */
        "0000000B"  /* c_namesize */
        "00000000"  /* c_check */
        "TRAILER!!!\0\0\0";

static constexpr size_t CPIO_HEADER_SIZE = 110;
static constexpr uint32_t CPIO_INODE_EXHAUSTED = UINT32_MAX;
static constexpr uint32_t CPIO_MODE_DIRECTORY = 0x4000;
static constexpr uint32_t CPIO_MODE_REGULAR = 0x8000;
static constexpr uint32_t CPIO_MODE_PREFIX_PARENT = 0555;

char *pad4(char *p, const char *start) {
        assert_or_halt(p);
        assert_or_halt(start);
        assert_or_halt(p >= start);

        while ((uintptr_t) (p - start) % 4 != 0)
                *(p++) = 0;
        return p;
}

char *write_cpio_word(char *p, uint32_t value) {
        static const char hex[] = "0123456789abcdef";

        assert_or_halt(p);

        for (size_t i = 0; i < 8; i++)
                p[7 - i] = hex[(value >> (4 * i)) & 0xF];
        return p + 8;
}

/* Makes room for a record of l bytes at the archive's end and returns where it starts. The buffer
 * at least doubles whenever it is replaced, so that packing many small files copies each byte a
 * bounded number of times; room for the trailer is taken along, so that closing an archive that
 * holds one large file copies nothing. The size itself is the caller's to advance. A file's record
 * is as large as the file, so a size the pool cannot hold gives NULL instead of halting. */
static char *cpio_grow(char **cpio_buffer, size_t cpio_buffer_size, size_t *cpio_buffer_allocated, size_t l) {
        size_t need;
        assert_or_halt(ADD_SAFE(&need, cpio_buffer_size, l));

        if (need > *cpio_buffer_allocated) {
                size_t want = need, doubled;
                if (!ADD_SAFE(&want, need, CPIO_TRAILER_SIZE))
                        want = need;
                if (MUL_SAFE(&doubled, *cpio_buffer_allocated, (size_t) 2) && doubled > want)
                        want = doubled;

                char *grown = (char *) malloc_pool(want);
                if (!grown)
                        return nullptr;
                if (cpio_buffer_size > 0)
                        memcpy(grown, *cpio_buffer, cpio_buffer_size);
                free_pool(*cpio_buffer);
                *cpio_buffer = grown;
                *cpio_buffer_allocated = want;
        }

        return *cpio_buffer + cpio_buffer_size;
}

/* Room for n more bytes in one allocation, so that records whose sizes are known ahead are then
 * appended without regrowing: a directory of several large files is copied into the archive once
 * and the archive holds no spare room. Only an optimisation: when the room cannot be had (the
 * sizes come from the directory listing), growth is left to the appends. */
static void cpio_reserve(char **cpio_buffer, size_t cpio_buffer_size, size_t *cpio_buffer_allocated, size_t n) {
        size_t want;
        if (!ADD_SAFE(&want, cpio_buffer_size, n) || want <= *cpio_buffer_allocated)
                return;

        void *grown = nullptr;
        if (BS->AllocatePool(EfiLoaderData, want, &grown) != EFI_SUCCESS || !grown)
                return;
        if (cpio_buffer_size > 0)
                memcpy(grown, *cpio_buffer, cpio_buffer_size);
        free_pool(*cpio_buffer);
        *cpio_buffer = (char *) grown;
        *cpio_buffer_allocated = want;
}

/* What a file record of a name of name_len units and size bytes adds to an archive under a prefix
 * of prefix_len bytes; false when that does not fit a size_t or the size not the record's 32 bits. */
static bool cpio_file_record_size(size_t prefix_len, size_t name_len, uint64_t size, size_t *ret) {
        size_t l, data_l;
        if (size > UINT32_MAX || !ADD_SAFE(&l, CPIO_HEADER_SIZE, prefix_len) || !INC_SAFE(&l, name_len) ||
            !INC_SAFE(&l, (size_t) 2) || !align_up_safe(&l, l, (size_t) 4) ||
            !align_up_safe(&data_l, (size_t) size, (size_t) 4) || !INC_SAFE(&l, data_l))
                return false;
        *ret = l;
        return true;
}

/* The 13 words after the magic; only the inode, mode, size and name size vary. */
static char *write_cpio_header(char *p, uint32_t inode, uint32_t mode, uint32_t filesize, uint32_t namesize) {
        memcpy(p, "070701", 6);
        p += 6;
        p = write_cpio_word(p, inode);
        p = write_cpio_word(p, mode);
        p = write_cpio_word(p, 0);        /* c_uid */
        p = write_cpio_word(p, 0);        /* c_gid */
        p = write_cpio_word(p, 1);        /* c_nlink */
        p = write_cpio_word(p, 0);        /* c_mtime */
        p = write_cpio_word(p, filesize);
        for (size_t i = 0; i < 4; i++)    /* c_devmajor, c_devminor, c_rdevmajor, c_rdevminor */
                p = write_cpio_word(p, 0);
        p = write_cpio_word(p, namesize);
        p = write_cpio_word(p, 0);        /* c_check */
        return p;
}

EFI_STATUS pack_cpio_dir(const char *path, uint32_t mode, uint32_t *inode_counter, char **cpio_buffer,
                         size_t *cpio_buffer_size, size_t *cpio_buffer_allocated) {
        assert_or_halt(path);
        assert_or_halt(inode_counter);
        assert_or_halt(cpio_buffer);
        assert_or_halt(cpio_buffer_size);
        assert_or_halt(cpio_buffer_allocated);

        if (*inode_counter == CPIO_INODE_EXHAUSTED)
                return EFI_OUT_OF_RESOURCES;

        size_t namesize, l, total;
        if (!ADD_SAFE(&namesize, strlen8(path), (size_t) 1) || namesize > UINT32_MAX ||
            !ADD_SAFE(&l, CPIO_HEADER_SIZE, namesize) || !align_up_safe(&l, l, (size_t) 4) ||
            !ADD_SAFE(&total, *cpio_buffer_size, l))
                return EFI_OUT_OF_RESOURCES;

        char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, cpio_buffer_allocated, l);
        if (!a)
                return EFI_OUT_OF_RESOURCES;
        a = write_cpio_header(a, (*inode_counter)++, mode | CPIO_MODE_DIRECTORY, 0, (uint32_t) namesize);
        memcpy(a, path, namesize);
        a = pad4(a + namesize, *cpio_buffer);

        assert_or_halt(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
        *cpio_buffer_size = total;
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, char **cpio_buffer,
                            size_t *cpio_buffer_size, size_t *cpio_buffer_allocated) {
        assert_or_halt(path);

        /* Each leading part is the prefix's own text up to a slash, so "/a//b" gives "/a" and then
         * "/a//b"; a slash that ends an empty component adds nothing. */
        for (const char *p = path;;) {
                const char *slash = strchr8(p, '/');
                if (!slash)
                        break;
                if (slash > p) {
                        char *t = xstrndup8(path, (size_t) (slash - path));
                        EFI_STATUS err = pack_cpio_dir(t, CPIO_MODE_PREFIX_PARENT, inode_counter, cpio_buffer,
                                                       cpio_buffer_size, cpio_buffer_allocated);
                        free_pool(t);
                        if (err != EFI_SUCCESS)
                                return EFI_OUT_OF_RESOURCES;
                }
                p = slash + 1;
        }

        return pack_cpio_dir(path, dir_mode, inode_counter, cpio_buffer, cpio_buffer_size, cpio_buffer_allocated);
}

static char *mangle_filename(char *p, const char16_t *f) {
        for (; *f; f++) {
                assert_or_halt(*f <= 0x7fu);
                *(p++) = (char) *f;
        }
        *(p++) = 0;
        return p;
}

EFI_STATUS pack_cpio_one(const char16_t *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, uint32_t *inode_counter,
                         char **cpio_buffer, size_t *cpio_buffer_size, size_t *cpio_buffer_allocated) {
        assert_or_halt(fname);
        assert_or_halt(contents || contents_size == 0);
        assert_or_halt(target_dir_prefix);
        assert_or_halt(inode_counter);
        assert_or_halt(cpio_buffer);
        assert_or_halt(cpio_buffer_size);
        assert_or_halt(cpio_buffer_allocated);

        /* c_filesize has 32 bits. */
        if (contents_size > UINT32_MAX)
                return EFI_LOAD_ERROR;
        if (*inode_counter == CPIO_INODE_EXHAUSTED)
                return EFI_OUT_OF_RESOURCES;

        /* The name is the prefix, a slash, the file name and a NUL. */
        size_t prefix_len = strlen8(target_dir_prefix), name_len = strlen16(fname), namesize, l, total;
        if (!ADD_SAFE(&namesize, prefix_len, name_len) || !INC_SAFE(&namesize, (size_t) 2) || namesize > UINT32_MAX ||
            !cpio_file_record_size(prefix_len, name_len, contents_size, &l) ||
            !ADD_SAFE(&total, *cpio_buffer_size, l))
                return EFI_OUT_OF_RESOURCES;

        char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, cpio_buffer_allocated, l);
        if (!a)
                return EFI_OUT_OF_RESOURCES;
        a = write_cpio_header(a, (*inode_counter)++, access_mode | CPIO_MODE_REGULAR, (uint32_t) contents_size,
                              (uint32_t) namesize);
        memcpy(a, target_dir_prefix, prefix_len);
        a += prefix_len;
        *(a++) = '/';
        a = mangle_filename(a, fname);
        a = pad4(a, *cpio_buffer);
        if (contents && contents_size > 0) {
                memcpy(a, contents, contents_size);
                a += contents_size;
        }
        a = pad4(a, *cpio_buffer);

        assert_or_halt(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
        *cpio_buffer_size = total;
        return EFI_SUCCESS;
}

void pack_cpio_trailer(char **cpio_buffer, size_t *cpio_buffer_size, size_t *cpio_buffer_allocated) {
        assert_or_halt(cpio_buffer);
        assert_or_halt(cpio_buffer_size);
        assert_or_halt(cpio_buffer_allocated);

        char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, cpio_buffer_allocated, CPIO_TRAILER_SIZE);
        assert_or_halt(a);
        memcpy(a, cpio_trailer, CPIO_TRAILER_SIZE);
        *cpio_buffer_size += CPIO_TRAILER_SIZE;
}

/* Closes, measures and hands over an archive; a failed measurement discards it. */
static EFI_STATUS cpio_finish(char *buffer, size_t size, size_t allocated, TpmPcrIndex tpm_pcr,
                              const char16_t *tpm_description, iovec *ret_buffer, bool *ret_measured) {
        pack_cpio_trailer(&buffer, &size, &allocated);

        EFI_STATUS err = tpm_log_ipl_event(tpm_pcr, POINTER_TO_PHYSICAL_ADDRESS(buffer), size, tpm_description,
                                           ret_measured);
        if (err != EFI_SUCCESS) {
                free_pool(buffer);
                return log_error_status(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m",
                                        tpm_pcr, tpm_description);
        }

        *ret_buffer = { buffer, size };
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const char16_t *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             TpmPcrIndex tpm_pcr, const char16_t *tpm_description, iovec *ret_buffer,
                             bool *ret_measured) {
        EFI_STATUS err;
        char *buffer = nullptr;
        size_t buffer_size = 0, allocated = 0;
        uint32_t inode = 1;

        assert_or_halt(data || data_size == 0);
        assert_or_halt(target_dir_prefix);
        assert_or_halt(target_filename);
        assert_or_halt(ret_buffer);

        err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, &buffer, &buffer_size, &allocated);
        if (err != EFI_SUCCESS) {
                free_pool(buffer);
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");
        }

        err = pack_cpio_one(target_filename, data, data_size, target_dir_prefix, access_mode, &inode, &buffer,
                            &buffer_size, &allocated);
        if (err != EFI_SUCCESS) {
                free_pool(buffer);
                return log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);
        }

        return cpio_finish(buffer, buffer_size, allocated, tpm_pcr, tpm_description, ret_buffer, ret_measured);
}

/* The listing's filter, which also sums the records the accepted names will take, so that the
 * archive is allocated once. A size that the listing gets wrong only costs a regrowth. */
struct SidecarListing {
        const CpioDirSpec *spec;
        size_t prefix_len, expected_size;
        bool expected_size_known;
};

static bool sidecar_name_wanted(const EFI_FILE_INFO *entry, void *data) {
        SidecarListing *l = (SidecarListing *) data;
        const char16_t *name = entry->FileName;
        if (name[0] == u'.')
                return false;
        if (entry->Attribute & EFI_FILE_DIRECTORY)
                return false;
        if (l->spec->match_suffix && !endswith_no_case(name, l->spec->match_suffix))
                return false;
        if (l->spec->exclude_suffix && endswith_no_case(name, l->spec->exclude_suffix))
                return false;
        if (!all_chars_ascii16(name))
                return false;
        if (strnlen16(name, 256) > 255)
                return false;
        /* A name is outside input: a separator in it would let the kernel unpack the file outside
         * the archive's directory. FAT cannot hold such names; other file systems can. */
        if (strchr16(name, u'/') || strchr16(name, u'\\'))
                return false;

        size_t record;
        l->expected_size_known = l->expected_size_known &&
                                 cpio_file_record_size(l->prefix_len, strlen16(name), entry->FileSize, &record) &&
                                 INC_SAFE(&l->expected_size, record);
        return true;
}

static void empty_result(iovec *ret_buffer, bool *ret_measured) {
        *ret_buffer = {};
        if (ret_measured)
                *ret_measured = false;
}

/* One sidecar file's contents. Its size comes from the disk: one that no record can hold is
 * refused before anything is allocated, and one the pool cannot hold fails instead of halting. */
static EFI_STATUS sidecar_file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, size_t prefix_len, char **ret,
                                    size_t *ret_size) {
        EFI_FILE_PROTOCOL *handle = nullptr;
        EFI_STATUS err = dir->Open(dir, &handle, name, EFI_FILE_MODE_READ, 0);
        if (err != EFI_SUCCESS)
                return err;

        EFI_FILE_INFO *info = nullptr;
        err = get_file_info(handle, &info, nullptr);
        if (err == EFI_SUCCESS) {
                size_t record;
                uint64_t size = info->FileSize;
                free_pool(info);
                if (!cpio_file_record_size(prefix_len, strlen16(name), size, &record))
                        err = EFI_BAD_BUFFER_SIZE;
                else if (size > 0)
                        err = file_handle_read(handle, 0, size, ret, ret_size);
                else {
                        *ret = nullptr;
                        *ret_size = 0;
                }
        }
        handle->Close(handle);
        return err;
}

EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CpioDirSpec *spec, iovec *ret_buffer,
                     bool *ret_measured) {
        EFI_STATUS err;
        EFI_FILE_PROTOCOL *root = nullptr, *dir = nullptr;
        size_t n_items = 0, buffer_size = 0, buffer_allocated = 0;
        char16_t **items = nullptr, *computed_dir = nullptr;
        const char16_t *dropin_dir;
        char *buffer = nullptr;
        uint32_t inode = 1;
        bool read_failed;

        assert_or_halt(loaded_image);
        assert_or_halt(spec);
        const char *target_dir_prefix = spec->target_dir_prefix;
        assert_or_halt(target_dir_prefix);
        assert_or_halt(ret_buffer);

        SidecarListing listing = { spec, strlen8(target_dir_prefix), CPIO_TRAILER_SIZE, true };

        if (!loaded_image->DeviceHandle) {
                empty_result(ret_buffer, ret_measured);
                return EFI_SUCCESS;
        }

        err = open_volume(loaded_image->DeviceHandle, &root);
        if (err == EFI_UNSUPPORTED) {
                empty_result(ret_buffer, ret_measured);
                return EFI_SUCCESS;
        }
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to open root directory: %m");

        dropin_dir = spec->dropin_dir;
        if (!dropin_dir) {
                dropin_dir = computed_dir = image_extra_dir_path(loaded_image->FilePath);
                if (!dropin_dir)
                        goto nothing;
        }

        err = open_directory(root, dropin_dir, &dir);
        if (err == EFI_NOT_FOUND)
                goto nothing;
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Failed to open extra directory of loaded image: %m");
                goto finish;
        }

        /* Code-unit order, whatever order the firmware lists the directory in: the archive's bytes,
         * and so the measurement, depend only on the files. */
        err = list_directory(dir, sidecar_name_wanted, &listing, &items, &n_items, &read_failed);
        if (err != EFI_SUCCESS) {
                if (read_failed)
                        log_error_status(err, "Failed to read extra directory of loaded image: %m");
                goto finish;
        }
        if (n_items == 0)
                goto nothing;

        err = pack_cpio_prefix(spec->target_dir_prefix, spec->dir_mode, &inode, &buffer, &buffer_size,
                               &buffer_allocated);
        if (err != EFI_SUCCESS) {
                err = log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");
                goto finish;
        }
        if (listing.expected_size_known)
                cpio_reserve(&buffer, buffer_size, &buffer_allocated, listing.expected_size);

        for (size_t i = 0; i < n_items; i++) {
                char *content = nullptr;
                size_t contentsize = 0;

                err = sidecar_file_read(dir, items[i], listing.prefix_len, &content, &contentsize);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read %ls, ignoring: %m", items[i]);
                        continue;
                }

                err = pack_cpio_one(items[i], content, contentsize, spec->target_dir_prefix, spec->access_mode,
                                    &inode, &buffer, &buffer_size, &buffer_allocated);
                free_pool(content);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to pack cpio file %ls: %m", items[i]);
                        goto finish;
                }
        }

        err = cpio_finish(buffer, buffer_size, buffer_allocated, spec->tpm_pcr, spec->tpm_description, ret_buffer,
                          ret_measured);
        buffer = nullptr;
        goto finish;

nothing:
        empty_result(ret_buffer, ret_measured);
        err = EFI_SUCCESS;

finish:
        free_pool(buffer);
        string_list_free(items);
        free_pool(computed_dir);
        if (dir)
                dir->Close(dir);
        root->Close(root);
        return err;
}
