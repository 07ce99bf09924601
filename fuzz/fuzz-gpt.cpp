/* GPT discovery on arbitrary disks: whatever the headers and entries say, the search never halts,
 * leaks or reads outside what it allocated, and a partition it reports is one of the wanted type
 * with a sane hard-drive node.
 *
 * Input: one byte of switches, then the disk's first blocks. Switch bits 0 and 1 make the header
 * CRC and then the entry-array CRC of the header at LBA 1 match again (so that the fuzzer reaches
 * past them), bit 2 makes the disk far larger than its bytes (a sparse tail of zeros), bit 3 asks
 * for 4096-byte buffer alignment. */
#include <cstring>

#include "fake-crc32.h"
#include "fuzz-world.h"
#include "part-discovery.h"

namespace {

constexpr EFI_GUID esp_type = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;

void fix_crcs(std::vector<uint8_t> &disk, uint8_t switches) {
        if (disk.size() < 1024)
                return;
        EFI_PARTITION_TABLE_HEADER h;
        std::memcpy(&h, disk.data() + 512, sizeof(h));
        if (switches & 2) {
                uint64_t size = (uint64_t) h.NumberOfPartitionEntries * h.SizeOfPartitionEntry;
                if (h.PartitionEntryLBA < disk.size() / 512 && size <= disk.size() - h.PartitionEntryLBA * 512)
                        h.PartitionEntryArrayCRC32 = fake::crc32_of(disk.data() + h.PartitionEntryLBA * 512, size);
        }
        if (switches & 1) {
                h.Header.CRC32 = 0;
                std::memcpy(disk.data() + 512, &h, sizeof(h));
                uint32_t n = h.Header.HeaderSize >= sizeof(h) && h.Header.HeaderSize <= 512 ? h.Header.HeaderSize : 92;
                h.Header.CRC32 = fake::crc32_of(disk.data() + 512, n);
        }
        std::memcpy(disk.data() + 512, &h, sizeof(h));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 || size > (1u << 20))
                return 0;
        uint8_t switches = data[0];
        std::vector<uint8_t> image(data + 1, data + size);
        image.resize((image.size() + 511) / 512 * 512);
        fix_crcs(image, switches);

        FuzzWorld world;
        fake::Firmware &fw = world.fw;
        /* A firmware with a few MiB of pool: the tables may ask for terabytes. */
        fw.memory.pool_limit = 4u << 20;
        /* One disk and its partition for the whole run; each input is the disk's new image. */
        static fake::Disk &disk = fw.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), {});
        static fake::Partition &boot = fw.disks.add_partition(disk, fake::hard_drive_node(1, 34, 100, esp_type));
        static const EFI_BLOCK_IO_MEDIA media = disk.media;
        disk.image = image;
        disk.media = media;
        disk.media.LastBlock = image.size() / 512 > 0 ? image.size() / 512 - 1 : 0;
        disk.reads.clear();
        boot.block.image = image;
        boot.block.reads.clear();
        if (switches & 4)
                disk.media.LastBlock = (1ULL << 40) - 1;
        if (switches & 8)
                disk.media.IoAlign = 4096;

        HARDDRIVE_DEVICE_PATH hd;
        EFI_LBA alternate = 0;
        if (try_gpt(&disk.proto, 1, &alternate, &esp_type, &hd) == EFI_SUCCESS) {
                FUZZ_CHECK(hd.Header.Type == 4 && hd.Header.SubType == 1);
                FUZZ_CHECK(hd.Header.Length[0] == 42 && hd.Header.Length[1] == 0);
                FUZZ_CHECK(hd.PartitionNumber >= 1 && hd.PartitionNumber <= 1024);
                FUZZ_CHECK(hd.PartitionSize >= 1);
                FUZZ_CHECK(hd.MBRType == 2 && hd.SignatureType == 2);
        }

        /* The whole search from a partition of the disk; no handle carries the ESP's path, so
         * at best the disk itself answers, without a file system. */
        size_t reads_before = disk.reads.size();
        EFI_FILE_PROTOCOL *root = nullptr;
        EFI_STATUS err = partition_open(&esp_type, boot.volume->handle, nullptr, &root);
        FUZZ_CHECK(err != EFI_SUCCESS || root);
        if (root)
                root->Close(root);
        /* At most three headers and three entry arrays. */
        FUZZ_CHECK(disk.reads.size() - reads_before <= 6);
        return 0;
}
