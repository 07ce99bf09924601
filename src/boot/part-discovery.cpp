#include "part-discovery.h"

#include "device-path-util.h"
#include "files.h"
#include "log.h"
#include "util.h"

/* Reads are sized in bytes of 512-byte blocks: a disk with larger blocks refuses them. */
static constexpr size_t GPT_HEADER_READ_SIZE = 512;
static constexpr uint32_t GPT_HEADER_SIZE_MIN = sizeof(EFI_PARTITION_TABLE_HEADER);
static constexpr uint32_t GPT_ENTRY_SIZE_UNIT = sizeof(EFI_PARTITION_ENTRY);
static constexpr uint32_t GPT_ENTRIES_MAX = 1024;

/* A node is taken for a hard-drive node only at the exact length of one: a shorter node would
 * be read past its end, a longer one is something else. */
static bool is_hard_drive_node(const EFI_DEVICE_PATH *node) {
        return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP &&
               device_path_node_length(node) == sizeof(HARDDRIVE_DEVICE_PATH);
}

/* A ReadBlocks buffer that starts on the media's IoAlign. Its size comes from the disk, so it is
 * allocated without halting: NULL when the pool cannot give it. */
struct BlockBuffer {
        void *pool;
        uint8_t *data;
};

static bool block_buffer_alloc(const EFI_BLOCK_IO_MEDIA *media, uint64_t size, BlockBuffer *ret) {
        /* 0 and 1 ask for no alignment; anything else is a power of two, and a value that is not
         * cannot be met and is not tried. */
        uint64_t align = media->IoAlign;
        if (align < 2 || (align & (align - 1)) != 0)
                align = 1;

        uint64_t total;
        if (!ADD_SAFE(&total, size, align - 1) || total > SIZE_MAX)
                return false;

        void *p = malloc_pool((size_t) total);
        if (!p)
                return false;
        uintptr_t start = ((uintptr_t) p + (uintptr_t) (align - 1)) & ~(uintptr_t) (align - 1);
        *ret = { p, (uint8_t *) start };
        return true;
}

static bool gpt_header_valid(uint8_t *buf, EFI_LBA lba, EFI_PARTITION_TABLE_HEADER *ret) {
        EFI_PARTITION_TABLE_HEADER h;
        memcpy(&h, buf, sizeof(h));

        if (h.Header.Signature != EFI_PTAB_HEADER_ID)
                return false;
        if (h.Header.HeaderSize < GPT_HEADER_SIZE_MIN || h.Header.HeaderSize > GPT_HEADER_READ_SIZE)
                return false;
        if (h.Header.Revision != GPT_HEADER_REVISION_V1)
                return false;

        /* The CRC covers the header with its own field taken as 0. */
        uint8_t *crc_field = buf + offsetof(EFI_PARTITION_TABLE_HEADER, Header.CRC32);
        memset(crc_field, 0, sizeof(h.Header.CRC32));
        uint32_t crc = 0;
        EFI_STATUS err = BS->CalculateCrc32(buf, h.Header.HeaderSize, &crc);
        memcpy(crc_field, &h.Header.CRC32, sizeof(h.Header.CRC32));
        if (err != EFI_SUCCESS || crc != h.Header.CRC32)
                return false;

        if (h.MyLBA != lba)
                return false;
        if (h.SizeOfPartitionEntry == 0 || h.SizeOfPartitionEntry % GPT_ENTRY_SIZE_UNIT != 0)
                return false;
        if (h.NumberOfPartitionEntries == 0 || h.NumberOfPartitionEntries > GPT_ENTRIES_MAX)
                return false;

        *ret = h;
        return true;
}

static void hard_drive_node_from_entry(const EFI_PARTITION_ENTRY *entry, uint32_t index, uint64_t n_blocks,
                                       HARDDRIVE_DEVICE_PATH *ret) {
        *ret = {
                .Header = { MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, { sizeof(HARDDRIVE_DEVICE_PATH), 0 } },
                .PartitionNumber = index + 1,
                .PartitionStart = entry->StartingLBA,
                .PartitionSize = n_blocks,
                .Signature = {},
                .MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                .SignatureType = SIGNATURE_TYPE_GUID,
        };
        memcpy(ret->Signature, &entry->UniquePartitionGUID, sizeof(ret->Signature));
}

EFI_STATUS try_gpt(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, EFI_LBA *ret_alternate_lba, const EFI_GUID *type,
                   HARDDRIVE_DEVICE_PATH *ret_hd) {
        assert_or_halt(block_io);
        assert_or_halt(type);
        assert_or_halt(ret_hd);

        const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
        BlockBuffer header_buf;
        if (!block_buffer_alloc(media, GPT_HEADER_READ_SIZE, &header_buf))
                return EFI_OUT_OF_RESOURCES;

        EFI_STATUS err = block_io->ReadBlocks(block_io, media->MediaId, lba, GPT_HEADER_READ_SIZE, header_buf.data);
        if (err != EFI_SUCCESS) {
                free_pool(header_buf.pool);
                return err;
        }

        /* Remembered before any check: a primary header that is damaged still names its backup. */
        if (ret_alternate_lba)
                memcpy(ret_alternate_lba, header_buf.data + offsetof(EFI_PARTITION_TABLE_HEADER, AlternateLBA),
                       sizeof(EFI_LBA));

        EFI_PARTITION_TABLE_HEADER h;
        bool valid = gpt_header_valid(header_buf.data, lba, &h);
        free_pool(header_buf.pool);
        if (!valid)
                return EFI_NOT_FOUND;

        /* Up to 1024 entries of up to 4 GiB each: the sizes are 64-bit, and the array's last
         * block must be one that an LBA can name. */
        uint64_t array_size, read_size, last_lba;
        if (!MUL_SAFE(&array_size, (uint64_t) h.NumberOfPartitionEntries, (uint64_t) h.SizeOfPartitionEntry) ||
            !align_up_safe(&read_size, array_size, (uint64_t) GPT_HEADER_READ_SIZE) ||
            !ADD_SAFE(&last_lba, h.PartitionEntryLBA, read_size / GPT_HEADER_READ_SIZE - 1) || read_size > SIZE_MAX)
                return EFI_INVALID_PARAMETER;

        BlockBuffer array_buf;
        if (!block_buffer_alloc(media, read_size, &array_buf))
                return EFI_OUT_OF_RESOURCES;

        err = block_io->ReadBlocks(block_io, media->MediaId, h.PartitionEntryLBA, (size_t) read_size, array_buf.data);
        if (err != EFI_SUCCESS) {
                free_pool(array_buf.pool);
                return err;
        }

        uint32_t crc = 0;
        if (BS->CalculateCrc32(array_buf.data, (size_t) array_size, &crc) != EFI_SUCCESS ||
            crc != h.PartitionEntryArrayCRC32) {
                free_pool(array_buf.pool);
                return EFI_CRC_ERROR;
        }

        err = EFI_NOT_FOUND;
        for (uint32_t i = 0; i < h.NumberOfPartitionEntries; i++) {
                /* Entries are at least 128 bytes apart: every field read lies inside the array. */
                const EFI_PARTITION_ENTRY *entry =
                        (const EFI_PARTITION_ENTRY *) (array_buf.data + (uint64_t) i * h.SizeOfPartitionEntry);
                if (!efi_guid_equal(&entry->PartitionTypeGUID, type))
                        continue;

                /* An inverted range, or one of 2^64 blocks whose count does not fit, describes no
                 * partition. */
                uint64_t n_blocks;
                if (entry->EndingLBA < entry->StartingLBA ||
                    !ADD_SAFE(&n_blocks, entry->EndingLBA - entry->StartingLBA, (uint64_t) 1))
                        continue;

                hard_drive_node_from_entry(entry, i, n_blocks, ret_hd);
                err = EFI_SUCCESS;
                break;
        }

        free_pool(array_buf.pool);
        return err;
}

/* A failed read or a damaged entry array sends the search to the next header; a read answered
 * with EFI_NOT_FOUND, a failed header check or a table without the type ends it. */
static bool gpt_search_goes_on(EFI_STATUS err) {
        return err != EFI_SUCCESS && err != EFI_NOT_FOUND;
}

static EFI_STATUS find_gpt_partition(EFI_BLOCK_IO_PROTOCOL *block_io, const EFI_GUID *type,
                                     HARDDRIVE_DEVICE_PATH *ret_hd) {
        const EFI_BLOCK_IO_MEDIA *media = block_io->Media;
        if (media->LogicalPartition || !media->MediaPresent || media->LastBlock <= 1)
                return EFI_NOT_FOUND;

        EFI_LBA alternate_lba = 0;
        EFI_STATUS err = try_gpt(block_io, 1, &alternate_lba, type, ret_hd);
        if (gpt_search_goes_on(err) && alternate_lba != 0)
                err = try_gpt(block_io, alternate_lba, NULL, type, ret_hd);
        if (gpt_search_goes_on(err) && media->LastBlock != alternate_lba)
                err = try_gpt(block_io, media->LastBlock, NULL, type, ret_hd);

        return err == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_HANDLE *ret_device,
                          EFI_FILE_PROTOCOL **ret_root_dir) {
        EFI_STATUS err;

        assert_or_halt(type);
        assert_or_halt(device);
        assert_or_halt(ret_root_dir);

        EFI_DEVICE_PATH *dp = NULL;
        err = BS->HandleProtocol(device, &DevicePathProtocolGuid, (void **) &dp);
        if (err != EFI_SUCCESS)
                return err;
        assert_or_halt(dp);

        const EFI_DEVICE_PATH *hd_node = NULL;
        for (const EFI_DEVICE_PATH *node = dp; !device_path_walk_ends(node); node = device_path_next_node(node))
                if (is_hard_drive_node(node))
                        hd_node = node;
        if (!hd_node)
                return EFI_NOT_FOUND;

        /* The disk: the device's path without its partition. */
        EFI_DEVICE_PATH *disk_path = device_path_replace_node(dp, hd_node, NULL);
        EFI_DEVICE_PATH *remaining = disk_path;
        EFI_HANDLE disk = NULL;
        err = BS->LocateDevicePath(&BlockIoProtocolGuid, &remaining, &disk);
        if (err != EFI_SUCCESS) {
                free_pool(disk_path);
                return err;
        }

        /* Partition handles exist only once the disk's drivers are connected; the firmware may
         * not have done it for a disk it did not boot from. */
        (void) BS->ConnectController(disk, NULL, NULL, /* Recursive= */ true);

        EFI_BLOCK_IO_PROTOCOL *block_io = NULL;
        err = BS->HandleProtocol(disk, &BlockIoProtocolGuid, (void **) &block_io);
        free_pool(disk_path);
        if (err != EFI_SUCCESS)
                return err;

        HARDDRIVE_DEVICE_PATH hd;
        err = find_gpt_partition(block_io, type, &hd);
        if (err != EFI_SUCCESS)
                return err;

        /* The partition found, named as the firmware names partitions: the disk's path and its
         * hard-drive node. The handle whose path is the longest prefix answers. */
        EFI_DEVICE_PATH *partition_path = device_path_replace_node(dp, hd_node, &hd.Header);
        remaining = partition_path;
        EFI_HANDLE partition = NULL;
        err = BS->LocateDevicePath(&BlockIoProtocolGuid, &remaining, &partition);
        free_pool(partition_path);
        if (err != EFI_SUCCESS)
                return err;

        EFI_FILE_PROTOCOL *root = NULL;
        err = open_volume(partition, &root);
        if (err != EFI_SUCCESS)
                return err;

        if (ret_device)
                *ret_device = partition;
        *ret_root_dir = root;
        return EFI_SUCCESS;
}

char16_t *device_partition_uuid_string(EFI_HANDLE device) {
        if (!device)
                return NULL;

        EFI_DEVICE_PATH *dp = NULL;
        if (BS->HandleProtocol(device, &DevicePathProtocolGuid, (void **) &dp) != EFI_SUCCESS)
                return NULL;
        assert_or_halt(dp);

        for (const EFI_DEVICE_PATH *node = dp; !device_path_walk_ends(node); node = device_path_next_node(node)) {
                if (!is_hard_drive_node(node))
                        continue;
                /* Nodes are packed: copied out rather than read in place. */
                HARDDRIVE_DEVICE_PATH hd;
                memcpy(&hd, node, sizeof(hd));
                if (hd.SignatureType != SIGNATURE_TYPE_GUID)
                        continue;

                const uint8_t *s = hd.Signature;
                return xasprintf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                                 (unsigned) (s[0] | s[1] << 8 | s[2] << 16 | (uint32_t) s[3] << 24),
                                 (unsigned) (s[4] | s[5] << 8), (unsigned) (s[6] | s[7] << 8), s[8], s[9], s[10],
                                 s[11], s[12], s[13], s[14], s[15]);
        }
        return NULL;
}
