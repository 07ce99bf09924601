#include "device-path-util.h"

#include "util.h"
#include "efi-string.h"
#include "log.h"

/* Bytes of the path before the node where a walk ends. */
static size_t device_path_size_before_end(const EFI_DEVICE_PATH *dp) {
        const uint8_t *start = (const uint8_t *) dp;
        while (!device_path_walk_ends(dp))
                dp = device_path_next_node(dp);
        return (size_t) ((const uint8_t *) dp - start);
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t *file, EFI_DEVICE_PATH **ret_dp) {
        assert_or_halt(file);
        assert_or_halt(ret_dp);

        /* Refused rather than cut: a node whose Length does not cover its text would make the
         * firmware read a different file, or past the path. */
        size_t n_chars = strlen16(file);
        if (n_chars > FILE_DEVICE_PATH_MAX_CHARS)
                return EFI_INVALID_PARAMETER;

        EFI_DEVICE_PATH *dp = NULL;
        EFI_STATUS err = BS->HandleProtocol(device, &DevicePathProtocolGuid, (void **) &dp);
        if (err != EFI_SUCCESS)
                return err;
        assert_or_halt(dp);

        /* End-of-instance nodes are part of the prefix like any other node. */
        size_t prefix = device_path_size_before_end(dp);
        size_t text_size = (n_chars + 1) * sizeof(char16_t);
        size_t node_size = sizeof(EFI_DEVICE_PATH) + text_size;

        uint8_t *buf = (uint8_t *) xmalloc(prefix + node_size + sizeof(EFI_DEVICE_PATH));
        memcpy(buf, dp, prefix);

        EFI_DEVICE_PATH *node = (EFI_DEVICE_PATH *) (buf + prefix);
        node->Type = MEDIA_DEVICE_PATH;
        node->SubType = MEDIA_FILEPATH_DP;
        device_path_set_node_length(node, (uint16_t) node_size);
        memcpy(buf + prefix + sizeof(EFI_DEVICE_PATH), file, text_size);
        memcpy(buf + prefix + node_size, &device_path_end_node, sizeof(EFI_DEVICE_PATH));

        *ret_dp = (EFI_DEVICE_PATH *) buf;
        return EFI_SUCCESS;
}

/* The text so far followed by one node's part; text is NULL before the first node. */
static char16_t *device_path_node_append_str(const char16_t *text, const EFI_DEVICE_PATH *node) {
        const char16_t *so_far = text ? text : u"";
        size_t data_size = device_path_node_length(node) - sizeof(EFI_DEVICE_PATH);

        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
                /* Copied out: nodes are packed, so the text may sit at an odd address after an
                 * odd-length node; and the node's Length bounds it, whether or not a NUL ends it
                 * inside the node. */
                size_t units = data_size / sizeof(char16_t);
                char16_t *name = xnew<char16_t>(units + 1);
                memcpy(name, (const uint8_t *) node + offsetof(FILEPATH_DEVICE_PATH, PathName), units * sizeof(char16_t));
                name[units] = 0;
                char16_t *str = xasprintf("%ls%s%ls", so_far, text ? "\\" : "", name);
                free_pool(name);
                return str;
        }

        if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE)
                return xasprintf("%ls%s,", so_far, text ? "\\" : "");

        char16_t *hex = data_size > 0 ? hexdump((const uint8_t *) node + sizeof(EFI_DEVICE_PATH), data_size) : NULL;
        char16_t *str = xasprintf("%ls%sPath(%u,%u%s%ls)", so_far, text ? "/" : "", (unsigned) node->Type,
                                  (unsigned) node->SubType, hex ? "," : "", hex ? hex : u"");
        free_pool(hex);
        return str;
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, char16_t **ret) {
        assert_or_halt(dp);
        assert_or_halt(ret);

        /* Once the firmware has a converter its answer is final, a failed one included. */
        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text = NULL;
        if (BS->LocateProtocol(&DevicePathToTextProtocolGuid, NULL, (void **) &to_text) == EFI_SUCCESS && to_text) {
                char16_t *str = to_text->ConvertDevicePathToText(dp, /* DisplayOnly= */ false,
                                                                 /* AllowShortcuts= */ false);
                if (!str)
                        return EFI_OUT_OF_RESOURCES;
                *ret = str;
                return EFI_SUCCESS;
        }

        char16_t *str = NULL;
        for (const EFI_DEVICE_PATH *node = dp; !device_path_walk_ends(node); node = device_path_next_node(node)) {
                char16_t *longer = device_path_node_append_str(str, node);
                free_pool(str);
                str = longer;
        }

        /* Callers rely on a string, also for a path without nodes. */
        *ret = str ? str : xstrdup16(u"");
        return EFI_SUCCESS;
}

bool device_path_startswith(const EFI_DEVICE_PATH *dp, const EFI_DEVICE_PATH *start) {
        if (!start)
                return true;
        if (!dp)
                return false;

        for (;;) {
                if (device_path_walk_ends(start))
                        return true;
                if (device_path_walk_ends(dp))
                        return false;

                size_t length = device_path_node_length(start);
                if (length != device_path_node_length(dp) || memcmp(dp, start, length) != 0)
                        return false;

                dp = device_path_next_node(dp);
                start = device_path_next_node(start);
        }
}

EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path, const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *new_node) {
        assert_or_halt(path);
        assert_or_halt(node);

        size_t prefix = (size_t) ((const uint8_t *) node - (const uint8_t *) path);
        /* A replacement too short for its own header would end the new path right there; it is
         * left out, as one of Length 0 is. */
        size_t new_size = new_node ? device_path_node_length(new_node) : 0;
        if (new_size < sizeof(EFI_DEVICE_PATH))
                new_size = 0;

        uint8_t *buf = (uint8_t *) xmalloc(prefix + new_size + sizeof(EFI_DEVICE_PATH));
        memcpy(buf, path, prefix);
        if (new_size > 0)
                memcpy(buf + prefix, new_node, new_size);
        memcpy(buf + prefix + new_size, &device_path_end_node, sizeof(EFI_DEVICE_PATH));
        return (EFI_DEVICE_PATH *) buf;
}
