/* Addons: PE images in "\loader\addons" and in the image's drop-in directory, loaded through the
 * firmware's loader (so verified like any image), checked, and copied out section by section. */
#include "addons.h"

#include "cmdline.h"
#include "device-path-util.h"
#include "efi-string.h"
#include "files.h"
#include "log.h"
#include "paths.h"
#include "sections.h"
#include "shim.h"
#include "sort.h"

// Releases three levels: each record's name, its blob and then the array itself, so every pointer
// in a record must be a pool allocation of its own. A null array is accepted only with a count of
// 0. The caller's pointer dangles afterwards and has to be reset, as addons_free does.
void named_addon_free_many(NamedAddon *a, size_t n) {
        assert_or_halt(a || n == 0);
        for (size_t i = 0; i < n; i++) {
                free_pool(a[i].filename);
                free_pool(a[i].blob.iov_base);
                a[i] = {};
        }
        free_pool(a);
}

// Clearing the whole struct at the end leaves null lists with counts of 0, so the same object can
// be filled or freed again.
void addons_free(Addons *addons) {
        assert_or_halt(addons);
        named_addon_free_many(addons->ucode.items, addons->ucode.n);
        named_addon_free_many(addons->initrd.items, addons->initrd.n);
        named_addon_free_many(addons->devicetree.items, addons->devicetree.n);
        free_pool(addons->cmdline);
        *addons = {};
}

/* Like the initrd queue, an addon list grows by exactly one record per append. The list takes
 * over the copy. */
static void named_addon_append(AddonList *list, const char16_t *filename, iovec copy) {
        // The new array is filled before the old one goes. With two records, three slots are
        // allocated, records 0 and 1 are copied byte for byte and the new one lands at index 2.
        // There is no status to return, so addon_collect calls this only once nothing else can
        // fail.
        NamedAddon *grown = xnew<NamedAddon>(list->n + 1);
        if (list->n > 0)
                memcpy(grown, list->items, list->n * sizeof(NamedAddon));
        // The name is duplicated because the caller's string belongs to the directory listing,
        // which load_addons frees when it ends.
        grown[list->n] = { xstrdup16(filename), copy };
        // Only the array is freed: the names and blobs its records pointed to now belong to the
        // records in the new array.
        free_pool(list->items);
        list->items = grown;
        list->n++;
}

// The filter that load_addons_from_dir hands to list_directory, called with a null data pointer,
// which it does not use.
static bool addon_name_wanted(const EFI_FILE_INFO *entry, void *data) {
        const char16_t *name = entry->FileName;
        // Drops "." and ".." along with dot-prefixed names. An empty name passes here but fails
        // the suffix test below.
        if (name[0] == u'.')
                return false;
        if (entry->Attribute & EFI_FILE_DIRECTORY)
                return false;
        if (!all_chars_ascii16(name))
                return false;
        // The scan stops at 256 units, so a name of 255 passes while anything longer counts as 256
        // and is refused without being read to its end.
        if (strnlen16(name, 256) > 255)
                return false;
        return endswith_no_case(name, u".addon.efi");
}

// Both results are set to empty before anything can fail, so load_addons may free the list
// whatever status comes back.
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const char16_t *prefix, char16_t ***ret_files,
                                size_t *ret_n_files) {
        EFI_STATUS err;
        EFI_FILE_PROTOCOL *dir = nullptr;

        assert_or_halt(root);
        assert_or_halt(prefix);
        assert_or_halt(ret_files);
        assert_or_halt(ret_n_files);

        *ret_files = nullptr;
        *ret_n_files = 0;

        err = open_directory(root, prefix, &dir);
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open addons directory '%ls': %m", prefix);

        bool read_failed;
        err = list_directory(dir, addon_name_wanted, nullptr, ret_files, ret_n_files, &read_failed);
        if (err != EFI_SUCCESS && read_failed)
                log_error_status(err, "Failed to read addons directory of loaded image: %m");
        // The directory is closed whether or not the listing succeeded; the listing's own status
        // is what the caller gets.
        dir->Close(dir);
        return err;
}

/* A private copy of one section of an addon, whose size the addon's headers give: a size the pool
 * cannot hold fails instead of halting. */
static EFI_STATUS addon_section_copy(const EFI_LOADED_IMAGE_PROTOCOL *addon, const PeSectionLocation *s,
                                     iovec *ret) {
        // An absent section succeeds with a null base. addon_collect relies on that null to tell
        // "nothing to append" from a copy that was made.
        if (!section_present(s)) {
                *ret = {};
                return EFI_SUCCESS;
        }
        size_t size = (size_t) s->virtual_size;
        void *copy = malloc_pool(size);
        if (!copy)
                return EFI_OUT_OF_RESOURCES;
        // The bytes must leave the image here, because load_addons unloads it as soon as the addon
        // has been collected.
        memcpy(copy, section_data(addon, s), size);
        *ret = { copy, size };
        return EFI_SUCCESS;
}

/* The addon texts joined so far with this addon's one after a space, exactly as they are joined
 * (the space follows a non-empty text, an empty text adds nothing after it). The text's size is the
 * addon's: the pool's refusal is EFI_OUT_OF_RESOURCES, not a halt. */
static EFI_STATUS addon_cmdline_join(const EFI_LOADED_IMAGE_PROTOCOL *addon, const PeSectionLocation *s,
                                     const char16_t *old, char16_t **ret) {
        /* A present section is never empty: no text is the pool's refusal. */
        char16_t *text = tidy_command_line(pe_section_to_str16(addon, s));
        if (!text)
                return EFI_OUT_OF_RESOURCES;

        // With "quiet" so far and "debug" new, the lengths are 5, 1 and 5, which gives 12 units
        // with the terminator, or 24 bytes. With no earlier text, head and separator are both
        // empty and the result is the new text alone.
        const char16_t *head = old ? old : u"", *sep = cmdline_is_set(old) ? u" " : u"", *tail = text;
        size_t l_head = strlen16(head), l_sep = strlen16(sep), l_tail = strlen16(tail), units, size;
        char16_t *joined = nullptr;
        // A sum or product that overflows leaves joined null, so it takes the same exit as a
        // refused allocation.
        if (ADD_SAFE(&units, l_head, l_sep) && INC_SAFE(&units, l_tail) && INC_SAFE(&units, (size_t) 1) &&
            MUL_SAFE(&size, units, sizeof(char16_t)))
                joined = (char16_t *) malloc_pool(size);
        if (joined) {
                memcpy(joined, head, l_head * sizeof(char16_t));
                memcpy(joined + l_head, sep, l_sep * sizeof(char16_t));
                memcpy(joined + l_head + l_sep, tail, l_tail * sizeof(char16_t));
                joined[units - 1] = 0;
        }
        // The converted text is freed on both outcomes. The old text is left alone: addon_collect
        // still needs it if a later copy fails.
        free_pool(text);
        if (!joined)
                return EFI_OUT_OF_RESOURCES;
        *ret = joined;
        return EFI_SUCCESS;
}

/* Copies out what a checked addon carries, into the command-line text and the three lists: all of
 * it or, when a copy cannot be made, nothing (EFI_OUT_OF_RESOURCES). */
static EFI_STATUS addon_collect(const EFI_LOADED_IMAGE_PROTOCOL *addon, const PeSectionLocation sections[],
                                const char16_t *name, Addons *addons) {
        // An addon carrying both kinds of devicetree contributes only its .dtbauto. With neither,
        // this points at the absent .dtb and the copy comes out empty.
        const PeSectionLocation *dt = section_present(&sections[UKI_SECTION_DTBAUTO]) ?
                                              &sections[UKI_SECTION_DTBAUTO] :
                                              &sections[UKI_SECTION_DTB];
        char16_t *cmdline = nullptr;
        iovec dt_copy = {}, initrd_copy = {}, ucode_copy = {};
        // Every copy is made before the Addons struct is touched, which is what makes the result
        // all or nothing. The chain stops at the first failure, and copies not yet attempted are
        // still null. The microcode comes last, so the failure branch has no such copy to free; a
        // copy added after it would change that.
        if ((section_present(&sections[UKI_SECTION_CMDLINE]) &&
             addon_cmdline_join(addon, &sections[UKI_SECTION_CMDLINE], addons->cmdline, &cmdline) != EFI_SUCCESS) ||
            addon_section_copy(addon, dt, &dt_copy) != EFI_SUCCESS ||
            addon_section_copy(addon, &sections[UKI_SECTION_INITRD], &initrd_copy) != EFI_SUCCESS ||
            addon_section_copy(addon, &sections[UKI_SECTION_UCODE], &ucode_copy) != EFI_SUCCESS) {
                free_pool(cmdline);
                free_pool(dt_copy.iov_base);
                free_pool(initrd_copy.iov_base);
                return EFI_OUT_OF_RESOURCES;
        }

        // The joined text already contains the old one, so it replaces it rather than being
        // appended.
        if (cmdline) {
                free_pool(addons->cmdline);
                addons->cmdline = cmdline;
        }
        // From here each copy belongs to its list, and the lists free it through addons_free.
        if (dt_copy.iov_base)
                named_addon_append(&addons->devicetree, name, dt_copy);
        if (initrd_copy.iov_base)
                named_addon_append(&addons->initrd, name, initrd_copy);
        if (ucode_copy.iov_base)
                named_addon_append(&addons->ucode, name, ucode_copy);
        return EFI_SUCCESS;
}

// A .uname or .linux section alone does not count as content. This test runs before the UKI test
// in load_addons, so an image with only .linux is reported as having no addon sections.
static bool addon_has_content(const PeSectionLocation sections[]) {
        return section_present(&sections[UKI_SECTION_CMDLINE]) || section_present(&sections[UKI_SECTION_DTB]) ||
               section_present(&sections[UKI_SECTION_DTBAUTO]) || section_present(&sections[UKI_SECTION_INITRD]) ||
               section_present(&sections[UKI_SECTION_UCODE]);
}

/* Compared over the addon's section only: an addon naming just the start of the release, without
 * its NUL, matches. Without a release on either side there is nothing to check. */
static bool addon_uname_matches(const EFI_LOADED_IMAGE_PROTOCOL *addon, const PeSectionLocation sections[],
                                const char *uname) {
        const PeSectionLocation *u = &sections[UKI_SECTION_UNAME];
        // For a running release "6.1.0", a section of the 3 bytes "6.1" matches. With its NUL the
        // section is 4 bytes, the comparison reaches "." against NUL, and the addon is refused.
        return !uname || !section_present(u) ||
               strncmp8(uname, (const char *) section_data(addon, u), (size_t) u->virtual_size) == 0;
}

EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *prefix,
                       const char *uname, Addons *addons) {
        EFI_STATUS err;
        EFI_FILE_PROTOCOL *root = nullptr;
        char16_t **files = nullptr;
        size_t n_files = 0;

        assert_or_halt(stub_image);
        assert_or_halt(loaded_image);
        assert_or_halt(prefix);
        assert_or_halt(addons);

        // An image that was not loaded from a device has no volume to search, which counts as
        // having no addons.
        if (!loaded_image->DeviceHandle)
                return EFI_SUCCESS;

        err = open_volume(loaded_image->DeviceHandle, &root);
        if (err == EFI_UNSUPPORTED)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to open root directory: %m");

        err = load_addons_from_dir(root, prefix, &files, &n_files);
        // The root is open from this point on, so later failures leave through finish; the earlier
        // returns had nothing to release.
        if (err != EFI_SUCCESS)
                goto finish;

        // The names come sorted, and this order decides the order of the command-line texts and of
        // the list records.
        for (size_t i = 0; i < n_files; i++) {
                char16_t *path = xasprintf("%ls\\%ls", prefix, files[i]);
                EFI_DEVICE_PATH *dp = nullptr;
                EFI_HANDLE addon = nullptr;
                EFI_LOADED_IMAGE_PROTOCOL *addon_image = nullptr;

                err = make_file_device_path(loaded_image->DeviceHandle, path, &dp);
                // This failure ends the walk, unlike a failed load, which skips one file. What
                // earlier addons contributed stays in place either way.
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Error making device path for %ls: %m", path);
                        free_pool(path);
                        goto finish;
                }

                /* The firmware's loader (and shim, when present) verifies the addon like any image. */
                err = shim_load_image(stub_image, dp, &addon);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", files[i], path);
                        free_pool(dp);
                        free_pool(path);
                        continue;
                }

                err = BS->HandleProtocol(addon, &LoadedImageProtocolGuid, (void **) &addon_image);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to find protocol in %ls: %m", files[i]);
                        // The image is already loaded here, so leaving without this call would
                        // keep it in memory.
                        BS->UnloadImage(addon);
                        free_pool(dp);
                        free_pool(path);
                        goto finish;
                }

                // Declared inside the loop so that each addon starts with all sections absent and
                // inherits nothing from the one before.
                PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
                err = pe_memory_locate_sections(addon_image->ImageBase, addon_image->ImageSize, uki_section_names,
                                                sections);
                if (err == EFI_SUCCESS && !addon_has_content(sections))
                        err = EFI_NOT_FOUND;
                // The checks form one chain, so collecting happens only when all of them passed,
                // and every outcome reaches the shared cleanup below.
                if (err != EFI_SUCCESS)
                        log_error_status(err,
                                         "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m",
                                         files[i]);
                else if (section_present(&sections[UKI_SECTION_LINUX]))
                        log_error("%ls is a UKI, not an addon, ignoring.", files[i]);
                else if (!addon_uname_matches(addon_image, sections, uname))
                        log_error(".uname mismatch between %ls and UKI, ignoring", files[i]);
                else if ((err = addon_collect(addon_image, sections, files[i], addons)) != EFI_SUCCESS)
                        log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", files[i], path);

                /* Only the copies stay; the addon is never started. */
                free_pool(path);
                // This must follow the collecting and the release check, since both read section
                // bytes inside the loaded image.
                BS->UnloadImage(addon);
                free_pool(dp);
        }
        // A skipped addon can leave its error in err; the directory was still walked to its end,
        // so that error is dropped.
        err = EFI_SUCCESS;

finish:
        string_list_free(files);
        root->Close(root);
        return err;
}

void load_all_addons(EFI_HANDLE image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     Addons *addons) {
        assert_or_halt(loaded_image);

        // The global texts and records go in first, so the drop-in ones follow them. A failure
        // here is logged and does not keep the drop-in directory from being tried.
        EFI_STATUS err = load_addons(image, loaded_image, u"\\loader\\addons", uname, addons);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading global addons, ignoring: %m");

        char16_t *dropin = image_extra_dir_path(loaded_image->FilePath);
        if (!dropin)
                return;
        err = load_addons(image, loaded_image, dropin, uname, addons);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading UKI-specific addons, ignoring: %m");
        free_pool(dropin);
}
