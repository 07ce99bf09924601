/* Addons: PE images in "\loader\addons" and in the image's drop-in directory whose sections add
 * command-line text, devicetrees, initrds and microcode. */
#pragma once

#include "efi.h"
#include "pe.h"
#include "util.h"

/* One section copied out of one addon file, named by that file. */
struct NamedAddon {
        char16_t *filename;
        iovec blob;
};
/* A list is a pool array with its count, null while the count is 0. */
struct AddonList {
        NamedAddon *items;
        size_t n;
};
/* What the addons of a boot contribute, in load order. */
struct Addons {
        char16_t *cmdline; /* their command-line texts joined by spaces, or null */
        AddonList devicetree, initrd, ucode;
};

void named_addon_free_many(NamedAddon *a, size_t n);
void addons_free(Addons *addons);

/* The sorted names of the addon files in one directory; a missing directory has none.
 * EFI_SUCCESS also when there are none; any other status was logged. */
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const char16_t *prefix, char16_t ***ret_files,
                                size_t *ret_n_files);
/* Loads, checks and copies out the addons of one directory on the image's volume, appending to
 * the lists and the command-line text. An addon that fails a check, or whose sections cannot be
 * copied, is logged and skipped. EFI_SUCCESS when the directory was walked (or is not there); a
 * failure to open the volume or list the directory, or a device path that cannot be made, is
 * logged and returned. */
EFI_STATUS load_addons(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *prefix,
                       const char *uname, Addons *addons);
/* The global addons, then those of the image's drop-in directory. */
void load_all_addons(EFI_HANDLE image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     Addons *addons);
