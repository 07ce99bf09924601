/*
 * Builds a GPT disk image in memory from 512-byte blocks: protective MBR, primary header and
 * entries, then at the end the backup entries and the backup header. build_gpt lays out both
 * copies and lets set_header compute each header's checksum. A test can then edit a copy from
 * header and write it back with set_header, or change entry bytes and call rehash_entries, which
 * renews the array checksum before the header checksum that covers it.
 */
#include "gpt-builder.h"

#include <cstring>

#include "fake-crc32.h"

namespace fake {

EFI_PARTITION_TABLE_HEADER GptImage::header(uint64_t lba) const {
        EFI_PARTITION_TABLE_HEADER h;
        std::memcpy(&h, bytes.data() + lba * 512, sizeof(h));
        return h;
}

void GptImage::set_header(uint64_t lba, const EFI_PARTITION_TABLE_HEADER &h, bool recrc) {
        uint8_t *p = block(lba);
        std::memcpy(p, &h, sizeof(h));
        // Without recrc the header's own CRC32 field is kept as given, so a wrong checksum can be
        // staged.
        if (!recrc)
                return;
        // The checksum is taken with its own field zeroed, and the cap keeps a corrupted
        // HeaderSize from reading past the block.
        uint32_t zero = 0, size = std::min<uint32_t>(h.Header.HeaderSize, 512);
        std::memcpy(p + offsetof(EFI_PARTITION_TABLE_HEADER, Header.CRC32), &zero, 4);
        uint32_t crc = crc32_of(p, size);
        std::memcpy(p + offsetof(EFI_PARTITION_TABLE_HEADER, Header.CRC32), &crc, 4);
}

void GptImage::rehash_entries(uint64_t header_lba) {
        EFI_PARTITION_TABLE_HEADER h = header(header_lba);
        uint64_t size = (uint64_t) h.NumberOfPartitionEntries * h.SizeOfPartitionEntry;
        uint64_t offset = h.PartitionEntryLBA * 512;
        // If the array does not fit in the image, the old array checksum stays, but the header is
        // still rewritten.
        if (offset + size <= bytes.size())
                h.PartitionEntryArrayCRC32 = crc32_of(bytes.data() + offset, size);
        set_header(header_lba, h);
}

GptImage build_gpt(const GptBuilder &b) {
        GptImage img;
        img.bytes.assign(b.n_blocks * 512, 0);

        /* Protective MBR: one partition of type 0xEE over the disk. */
        uint8_t *mbr = img.block(0);
        mbr[446 + 4] = 0xEE;
        uint32_t one = 1, n = (uint32_t) std::min<uint64_t>(b.n_blocks - 1, UINT32_MAX);
        std::memcpy(mbr + 446 + 8, &one, 4);
        std::memcpy(mbr + 446 + 12, &n, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;

        uint64_t array_size = (uint64_t) b.n_entries * b.entry_size;
        // Rounded up to whole blocks: 128 entries of 128 bytes take 32. On a 2048-block disk the
        // backup header is then at 2047, its entries start at 2015, and the last usable block is
        // 2014.
        uint64_t array_blocks = (array_size + 511) / 512;
        img.backup_lba = b.n_blocks - 1;
        img.backup_entries_lba = img.backup_lba - array_blocks;

        std::vector<uint8_t> array(array_blocks * 512, 0);
        for (size_t i = 0; i < b.partitions.size() && i < b.n_entries; i++) {
                const GptPartitionSpec &s = b.partitions[i];
                EFI_PARTITION_ENTRY e{};
                e.PartitionTypeGUID = s.type;
                e.UniquePartitionGUID = s.unique;
                e.StartingLBA = s.start;
                e.EndingLBA = s.end;
                for (size_t k = 0; k < s.name.size() && k < 36; k++)
                        e.PartitionName[k] = s.name[k];
                // Entries are entry_size apart; what a larger size adds after each one stays zero.
                std::memcpy(array.data() + i * b.entry_size, &e, sizeof(e));
        }
        uint32_t array_crc = crc32_of(array.data(), array_size);
        std::memcpy(img.block(img.primary_entries_lba), array.data(), array.size());
        std::memcpy(img.block(img.backup_entries_lba), array.data(), array.size());

        EFI_PARTITION_TABLE_HEADER h{};
        h.Header.Signature = EFI_PTAB_HEADER_ID;
        h.Header.Revision = GPT_HEADER_REVISION_V1;
        h.Header.HeaderSize = sizeof(EFI_PARTITION_TABLE_HEADER);
        h.FirstUsableLBA = img.primary_entries_lba + array_blocks;
        h.LastUsableLBA = img.backup_entries_lba - 1;
        h.DiskGUID = b.disk_guid;
        h.NumberOfPartitionEntries = b.n_entries;
        h.SizeOfPartitionEntry = b.entry_size;
        h.PartitionEntryArrayCRC32 = array_crc;

        h.MyLBA = img.primary_lba;
        h.AlternateLBA = img.backup_lba;
        h.PartitionEntryLBA = img.primary_entries_lba;
        img.set_header(img.primary_lba, h);

        // set_header puts the checksum into the image only, so `h` can be reused with just these
        // three fields changed.
        h.MyLBA = img.backup_lba;
        h.AlternateLBA = img.primary_lba;
        h.PartitionEntryLBA = img.backup_entries_lba;
        img.set_header(img.backup_lba, h);
        return img;
}

} // namespace fake
