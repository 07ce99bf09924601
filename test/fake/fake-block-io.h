#pragma once
/* Disks: the Block I/O protocol over an in-memory image, on a handle with the disk's device path,
 * and the partitions the firmware's partition driver makes of it, each a handle with the disk's
 * path and a hard-drive node, its own Block I/O (a logical partition) and, when the test gives it
 * files, a volume. ConnectController is the driver connection that creates the partition handles
 * of a disk whose partitions wait for it.
 *
 * ReadBlocks answers as the standard describes and EDK2's drivers do: a foreign MediaId gives
 * EFI_MEDIA_CHANGED, absent media EFI_NO_MEDIA, a size that is not a multiple of the block size
 * EFI_BAD_BUFFER_SIZE, blocks past LastBlock or a buffer off the media's IoAlign
 * EFI_INVALID_PARAMETER. Blocks past the image's bytes read as zeros, so a large disk needs no
 * large image. Every read is recorded. */
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;
struct Volume;

struct Disk {
        EFI_BLOCK_IO_PROTOCOL proto{};
        EFI_BLOCK_IO_MEDIA media{};
        EFI_HANDLE handle = nullptr;
        std::vector<uint8_t> device_path;
        std::vector<uint8_t> image;
        EFI_LBA first_block = 0; /* where the image starts on the whole disk (a partition's offset) */

        /* Failure injection: a read that starts at one of these LBAs answers the status. */
        std::map<EFI_LBA, EFI_STATUS> read_failures;

        struct Read {
                EFI_LBA lba;
                size_t size;
                uintptr_t buffer;
                EFI_STATUS result;
        };
        std::vector<Read> reads;
        std::vector<EFI_LBA> read_lbas() const;
};

struct Partition {
        Disk block;               /* the partition's own Block I/O, a logical partition */
        Volume *volume = nullptr; /* its file system and handle */
        Disk *disk = nullptr;     /* the disk it is a partition of */
        bool waits_for_connect = false;
};

struct Disks {
        std::vector<std::unique_ptr<Disk>> disks;
        std::vector<std::unique_ptr<Partition>> partitions;

        struct ConnectCall {
                EFI_HANDLE controller;
                bool driver, remaining_path, recursive;
        };
        std::vector<ConnectCall> connect_calls;
        EFI_STATUS connect_status = EFI_SUCCESS; /* what ConnectController answers */

        void install(Firmware &fw);
        /* A disk on a handle of its own with Block I/O and the device path (needs an active
         * world). LastBlock follows the image's size; change media afterwards for other shapes. */
        Disk &add_disk(const std::vector<uint8_t> &device_path, std::vector<uint8_t> image, uint32_t block_size = 512);
        /* A partition of the disk under the disk's path and this hard-drive node (the node's bytes,
         * any length): a volume with Block I/O over the node's blocks of the disk's image. With
         * waits_for_connect its handle appears only when the disk is connected. */
        Partition &add_partition(Disk &disk, const std::vector<uint8_t> &hd_node, bool waits_for_connect = false);
};

/* Device path nodes of a disk's path. */
std::vector<uint8_t> pci_node(uint8_t device, uint8_t function);
/* A hard-drive media node of 42 bytes. */
std::vector<uint8_t> hard_drive_node(uint32_t number, uint64_t start, uint64_t size, const EFI_GUID &signature,
                                     uint8_t mbr_type = MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                                     uint8_t signature_type = SIGNATURE_TYPE_GUID);
/* Nodes joined, and the end node after them. */
std::vector<uint8_t> device_path_of(std::initializer_list<std::vector<uint8_t>> nodes);

} // namespace fake
