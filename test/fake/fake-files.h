#pragma once
/* In-memory volumes: the Simple File System protocol on a handle of its own (with a device path
 * when the test gives one), and File protocol handles over a tree of directories and files.
 *
 * The behaviour follows the FAT driver that firmware ships: names are matched ignoring ASCII
 * case, a leading backslash starts at the root, "." and ".." are understood in paths and listed
 * first in every directory but the root, a directory entry or information record that does not
 * fit is answered with EFI_BUFFER_TOO_SMALL and the size it needs (the listing does not advance),
 * and the end of a listing is a read of 0 bytes. A volume is write-protected unless the test makes
 * it writable; then a handle opened for writing writes at its position (growing the file, with
 * zeros over a gap, when it writes beyond the end), Create makes a missing file, and a read-only
 * file or a handle opened for reading refuses writes and flushes with EFI_ACCESS_DENIED.
 *
 * Each node carries switches for what real media and drivers do wrong: short and over-long reads,
 * a read that fails part way, a FileSize that lies, an information size that is never enough,
 * failing Open, GetInfo and SetPosition, short and failing writes and failing flushes. Every Open
 * and Read is recorded, and every Write, Flush and SetPosition on a node; open handles are
 * counted: the fixture fails a test that leaves one open. */
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct FileNode {
        std::u16string name;
        bool directory = false;
        std::vector<uint8_t> data;                      /* a file's contents */
        std::vector<std::unique_ptr<FileNode>> children; /* a directory's entries, in creation order */
        FileNode *parent = nullptr;
        uint64_t attributes = 0; /* besides EFI_FILE_DIRECTORY, which follows `directory` */

        /* Failure injection and misbehaviour. */
        EFI_STATUS open_status = EFI_SUCCESS;         /* what Open of this node answers */
        EFI_STATUS info_status = EFI_SUCCESS;         /* what GetInfo on it answers */
        EFI_STATUS set_position_status = EFI_SUCCESS; /* what SetPosition on it answers */
        std::optional<uint64_t> reported_size;        /* the FileSize its record claims */
        size_t name_padding = 0;  /* extra units of NUL after the name in its record (a longer record) */
        size_t size_shortfall = 0; /* EFI_BUFFER_TOO_SMALL asks for this many bytes too few */
        size_t max_read = 0;      /* at most this many bytes per Read (0: as many as asked) */
        size_t over_read = 0;     /* Read claims this many bytes more than it was asked for */
        int64_t fail_read_at = -1; /* the Read call (counted from 0 for this node) that fails */
        EFI_STATUS read_status = EFI_DEVICE_ERROR;
        /* For a directory: the entry order of a listing, a permutation of the children's
         * indexes; empty lists them in creation order. */
        std::vector<size_t> listing_order;

        /* Every Read on this node: the size asked for, in order. */
        std::vector<uint64_t> read_requests;
        size_t read_calls() const { return read_requests.size(); }

        /* Writing. fail_*_at counts the calls of that kind on this node from 0. */
        size_t max_write = 0;         /* at most this many bytes per Write (0: as many as asked) */
        int64_t fail_write_at = -1;
        EFI_STATUS write_status = EFI_DEVICE_ERROR;
        int64_t fail_flush_at = -1;
        EFI_STATUS flush_status = EFI_DEVICE_ERROR;
        int64_t fail_set_position_at = -1; /* beside set_position_status, which fails every call */
        EFI_STATUS set_position_fail_status = EFI_DEVICE_ERROR;

        /* Every Write, Flush and SetPosition on this node, in order, with what it answered. */
        struct Op {
                enum Kind { Write, Flush, SetPosition } kind;
                uint64_t position; /* where a write started; the position a seek asked for */
                uint64_t size;     /* the bytes a write wrote */
                EFI_STATUS result;
        };
        std::vector<Op> ops;
        size_t count_ops(Op::Kind k) const {
                size_t n = 0;
                for (const Op &o : ops)
                        n += o.kind == k;
                return n;
        }

        FileNode *child(const std::u16string &n) const;
        /* Lists a directory in an order that follows neither names nor creation: reversed,
         * neighbours swapped, then rotated by a third. */
        void scramble_listing();
        /* Where child() last saw each name (ASCII case folded) among the children. A large
         * directory is then searched in constant time, as the FAT driver's name hash does. */
        mutable std::unordered_map<std::u16string, size_t> name_hints;
        /* The record GetInfo or a directory Read answers with. */
        std::vector<uint8_t> info_record() const;
};

struct Volume {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto{};
        EFI_HANDLE handle = nullptr;
        std::vector<uint8_t> device_path; /* installed on the handle when not empty */
        FileNode root;
        EFI_STATUS open_volume_status = EFI_SUCCESS;
        bool writable = false; /* false: every Open for writing answers EFI_WRITE_PROTECTED */

        struct OpenCall {
                std::u16string name;
                uint64_t mode, attributes;
                EFI_STATUS result;
        };
        std::vector<OpenCall> opens; /* every File.Open on the volume */
        size_t open_volume_calls = 0;

        /* Creates the file (and the directories on its path); path components are separated
         * by backslashes, a leading one is optional. */
        FileNode &add_file(const std::u16string &path, const std::vector<uint8_t> &data = {});
        FileNode &add_file(const std::u16string &path, const std::string &text);
        FileNode &add_dir(const std::u16string &path);
        FileNode *find(const std::u16string &path);

        size_t open_handles() const;
        size_t handles_opened = 0, handles_closed = 0;
};

/* One open File protocol handle. */
struct OpenFile {
        EFI_FILE_PROTOCOL proto{};
        Volume *volume = nullptr;
        FileNode *node = nullptr;
        uint64_t position = 0; /* byte offset, or entry index in a directory */
        uint64_t mode = EFI_FILE_MODE_READ; /* the open mode */
        bool open = true;
};

struct Files {
        std::vector<std::unique_ptr<Volume>> volumes;
        /* Handles live until the world ends, also once closed, so that a call on a closed
         * handle is caught rather than landing in freed memory. */
        std::map<const EFI_FILE_PROTOCOL *, std::unique_ptr<OpenFile>> handles;

        void install(Firmware &fw);
        /* A new empty volume on a handle of its own (needs an active world); the device path,
         * when given, is copied and installed beside it. */
        Volume &add_volume(const std::vector<uint8_t> &device_path = {});
        size_t open_handles() const;
        /* Adds a test failure naming every handle still open. */
        void expect_all_closed() const;
};

/* A device path of one file-path node holding path, then the end node: how the firmware names an
 * image loaded from a volume. */
std::vector<uint8_t> file_path_device_path(const std::u16string &path);

} // namespace fake
