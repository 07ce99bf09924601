/* Device path node types, the records the system builds paths from, and the small helpers that
 * walk them. */
#pragma once

#include "efi.h"
#include "log.h"

/* Node types and subtypes */
enum : UINT8 {
        HARDWARE_DEVICE_PATH = 0x01,
        ACPI_DEVICE_PATH = 0x02,
        MESSAGING_DEVICE_PATH = 0x03,
        MEDIA_DEVICE_PATH = 0x04,
        BBS_DEVICE_PATH = 0x05,
        END_DEVICE_PATH_TYPE = 0x7f,
};

enum : UINT8 {
        MEDIA_HARDDRIVE_DP = 0x01,
        MEDIA_CDROM_DP = 0x02,
        MEDIA_VENDOR_DP = 0x03,
        MEDIA_FILEPATH_DP = 0x04,
};

enum : UINT8 {
        END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01,
        END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff,
};

struct VENDOR_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

/* A path of one vendor media node and the end node: how images and the initrd held in memory are
 * named to the firmware. */
struct VendorMediaDevicePath {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH end;
};
static_assert(sizeof(VendorMediaDevicePath) == 24);
static_assert(offsetof(VendorMediaDevicePath, end) == 20);

static constexpr VendorMediaDevicePath vendor_media_device_path(const EFI_GUID &guid) {
        return {
                .vendor = {
                        .Header = { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, { sizeof(VENDOR_DEVICE_PATH), 0 } },
                        .Guid = guid,
                },
                .end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH), 0 } },
        };
}

static inline size_t device_path_node_length(const EFI_DEVICE_PATH *dp) {
        return (size_t) dp->Length[0] | ((size_t) dp->Length[1] << 8);
}

static inline void device_path_set_node_length(EFI_DEVICE_PATH *dp, uint16_t length) {
        dp->Length[0] = (UINT8) length;
        dp->Length[1] = (UINT8) (length >> 8);
}

static constexpr EFI_DEVICE_PATH device_path_end_node = {
        END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH), 0 }
};

static inline bool device_path_is_end(const EFI_DEVICE_PATH *dp) {
        assert_or_halt(dp);
        return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

/* Where every walk stops: the end-of-path node, or a node too short to hold its own header. The
 * latter would make a walk stand still (Length 0) or step into the middle of a header, so a
 * malformed path is taken to end there rather than be read past. */
static inline bool device_path_walk_ends(const EFI_DEVICE_PATH *dp) {
        return device_path_is_end(dp) || device_path_node_length(dp) < sizeof(EFI_DEVICE_PATH);
}

static inline const EFI_DEVICE_PATH *device_path_next_node(const EFI_DEVICE_PATH *dp) {
        return (const EFI_DEVICE_PATH *) ((const uint8_t *) dp + device_path_node_length(dp));
}
static inline EFI_DEVICE_PATH *device_path_next_node(EFI_DEVICE_PATH *dp) {
        return (EFI_DEVICE_PATH *) ((uint8_t *) dp + device_path_node_length(dp));
}

/* File path media node: the header, then a NUL-terminated UTF-16 path that fills the rest of the
 * node's length. */
struct FILEPATH_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        char16_t PathName[];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == sizeof(EFI_DEVICE_PATH));

/* A node's Length is 16 bits: 4 header bytes and the text with its NUL fit up to 32764
 * characters. */
static constexpr size_t FILE_DEVICE_PATH_MAX_CHARS = (UINT16_MAX - sizeof(EFI_DEVICE_PATH)) / sizeof(char16_t) - 1;
static_assert(FILE_DEVICE_PATH_MAX_CHARS == 32764);

/* The device's own path with a file node for `file` (a path on that device, beginning with a
 * backslash) in place of its end: a new pool buffer that the caller frees. A longer file path than
 * one node can hold gives EFI_INVALID_PARAMETER. */
EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t *file, EFI_DEVICE_PATH **ret_dp);

/* The path as text: the firmware's rendering when it has one, else the system's own. On success
 * *ret is always a new string (empty for a path of only the end node) that the caller frees. */
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, char16_t **ret);

/* Whether dp begins with every node of start, byte for byte. A NULL start begins every path; a
 * NULL dp begins with nothing else. */
bool device_path_startswith(const EFI_DEVICE_PATH *dp, const EFI_DEVICE_PATH *start);

/* A new path: the nodes of path before node, then new_node when given, then the end node. */
EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path, const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *new_node);
