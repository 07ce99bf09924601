/* Device path node types, the records the system builds paths from, and the small helpers that
 * walk them. */
#pragma once

#include "efi.h"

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

static inline bool device_path_is_end(const EFI_DEVICE_PATH *dp) {
        return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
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
