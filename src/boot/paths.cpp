/* Paths in the firmware's form, the boot counter and the image's drop-in directory name. */
#include "paths.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"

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
