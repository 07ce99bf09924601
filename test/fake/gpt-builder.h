/* An in-memory GPT disk image for tests: a protective MBR, the primary header at LBA 1 with its
 * entry array from LBA 2, and the backup entry array and header at the end of the disk, every CRC
 * computed with zlib. Headers and entries can be changed afterwards, with or without their CRCs
 * made to match again, to stage damaged tables. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

struct GptPartitionSpec {
        EFI_GUID type;
        EFI_GUID unique;
        uint64_t start, end; /* LBAs, end inclusive */
        std::u16string name;
};

struct GptBuilder {
        uint64_t n_blocks = 4096; /* 512-byte blocks */
        uint32_t n_entries = 128, entry_size = 128;
        EFI_GUID disk_guid = EFI_GUID_DEF(0x8f1e2d3c, 0x4b5a, 0x4697, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff);
        std::vector<GptPartitionSpec> partitions; /* in entry order from index 0 */

        GptBuilder &partition(const EFI_GUID &type, const EFI_GUID &unique, uint64_t start, uint64_t end) {
                partitions.push_back({ type, unique, start, end, u"" });
                return *this;
        }
};

struct GptImage {
        std::vector<uint8_t> bytes;
        uint64_t primary_lba = 1, backup_lba = 0;
        uint64_t primary_entries_lba = 2, backup_entries_lba = 0;

        /* The header at an LBA, as stored. */
        EFI_PARTITION_TABLE_HEADER header(uint64_t lba) const;
        /* Writes a header back; with recrc its HeaderCRC32 is computed anew over HeaderSize bytes. */
        void set_header(uint64_t lba, const EFI_PARTITION_TABLE_HEADER &h, bool recrc = true);
        /* Makes the header's entry-array CRC match the entries it points to, then its own CRC. */
        void rehash_entries(uint64_t header_lba);
        uint8_t *block(uint64_t lba) { return bytes.data() + lba * 512; }
};

GptImage build_gpt(const GptBuilder &b);

} // namespace fake
