/* GPT partition discovery: the search for a partition type across the primary header, its
 * alternate and the last block, every header refusal, the entry array's bounds, and the unique
 * partition GUID of a device as text. */
#include "fake-firmware.h"
#include "gpt-builder.h"

#include <cstring>

#include "device-path-util.h"
#include "part-discovery.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// These stand at namespace scope so that the captureless lambdas of the assertion tests can take
// their address.
constexpr EFI_GUID esp_type = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
constexpr EFI_GUID linux_type = EFI_GUID_DEF(0x0fc63daf, 0x8483, 0x4772, 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4);
// The two unique GUIDs differ, so a hard-drive node built from the wrong entry would not lead to
// the expected handle.
constexpr EFI_GUID esp_unique = EFI_GUID_DEF(0x6a1d5e2b, 0x0c37, 0x4f51, 0x9a, 0x0e, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc);
constexpr EFI_GUID linux_unique = EFI_GUID_DEF(0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01);

/* 8192 blocks: the primary entries at 2 to 33, the backup entries at 8159 to 8190, the backup
 * header at 8191. The image boots from the Linux partition (entry 0); the ESP is entry 1. */
constexpr uint64_t N_BLOCKS = 8192, BACKUP_LBA = 8191, BACKUP_ENTRIES_LBA = 8159;
// The end blocks are inclusive, as in GPT entries: the ESP has 4095 - 2048 + 1 = 2048 blocks and
// the Linux partition 3905. Both stay clear of the backup entries at 8159.
constexpr uint64_t ESP_START = 2048, ESP_END = 4095, LINUX_START = 4096, LINUX_END = 8000;

// The order of the partition() calls fixes the entry indices. With the ESP second, a search that
// looked only at entry 0 would fail.
fake::GptBuilder standard_layout() {
        fake::GptBuilder b;
        b.n_blocks = N_BLOCKS;
        b.partition(linux_type, linux_unique, LINUX_START, LINUX_END);
        b.partition(esp_type, esp_unique, ESP_START, ESP_END);
        return b;
}

/* The disk and its two partitions in the active world. */
struct GptWorld {
        // Plain pointers to objects held by the fake firmware's disks. Nothing is freed through
        // them, and they must not be used after that firmware is gone.
        fake::Disk *disk = nullptr;
        fake::Partition *esp = nullptr, *boot = nullptr;
        // Needs boot to be set; the tests use this handle as the device the image was started
        // from.
        EFI_HANDLE boot_device() const { return boot->volume->handle; }
};

// Partition numbers count from 1, so entry 1 is number 2. The last block is inclusive, hence the +
// 1 in the size. The node must agree with the one partition_open builds from the table, or the
// lookup by device path does not arrive at this partition's handle.
Bytes esp_node(uint32_t number = 2) {
        return fake::hard_drive_node(number, ESP_START, ESP_END - ESP_START + 1, esp_unique);
}
Bytes linux_node() {
        return fake::hard_drive_node(1, LINUX_START, LINUX_END - LINUX_START + 1, linux_unique);
}

// The disk comes first because both partitions hang off it. The tests damage the image before this
// call, while read failures and media changes are set afterwards on the disk in the returned
// world.
GptWorld make_world(fake::Firmware &w, const fake::GptImage &img, bool partitions_wait = false) {
        GptWorld g;
        g.disk = &w.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), img.bytes);
        g.esp = &w.disks.add_partition(*g.disk, esp_node(), partitions_wait);
        g.esp->volume->add_file(u"\\loader\\random-seed", Bytes(64, 0x5a));
        g.boot = &w.disks.add_partition(*g.disk, linux_node(), partitions_wait);
        return g;
}

/* Runs partition_open for the ESP from the boot partition, closes what it opened. */
struct OpenResult {
        EFI_STATUS status;
        EFI_HANDLE device;
        // True when the call opened the ESP's volume exactly once; it is worked out for failed
        // opens too, where the tests expect false.
        bool root_is_esp;
};
// A null from stands for the boot partition. The device path tests pass handles of their own.
OpenResult open_esp(const GptWorld &g, EFI_HANDLE from = nullptr) {
        EFI_HANDLE device = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        // The counter runs on over several opens in one world, so the difference is what counts,
        // not the total.
        size_t opens_before = g.esp->volume->open_volume_calls;
        EFI_STATUS r = partition_open(&esp_type, from ? from : g.boot_device(), &device, &root);
        bool root_is_esp = g.esp->volume->open_volume_calls == opens_before + 1;
        // Only a successful open yields a root, and it has to be closed here: in_world checks at
        // the end that no file is left open.
        if (r == EFI_SUCCESS) {
                EXPECT_NE(root, nullptr);
                root->Close(root);
        }
        return { r, device, root_is_esp };
}

class PartitionTest : public FirmwareTest {
protected:
        /* Each row in a world of its own, so that reads and allocations are the row's alone. */
        void in_world(const std::function<void(fake::Firmware &)> &fn) {
                {
                        // The extra scope destroys this world before the fixture's own firmware
                        // becomes active again. The checks come after fn but before deactivate. An
                        // ASSERT that fails inside fn returns from that lambda only, so the checks
                        // and the switch back still take place.
                        fake::Firmware world;
                        world.activate();
                        fn(world);
                        world.memory.expect_no_leaks();
                        world.files.expect_all_closed();
                        world.deactivate();
                }
                // The fixture's firmware goes back in charge, both for the next row and for
                // whatever runs after the test body.
                fw.activate();
        }
};

// Changes one header in the image through a copy. With recrc the header's CRC is made to fit
// again, so a refusal is due to the changed field alone; without it the old CRC stays and is
// itself what no longer fits.
void set_field(fake::GptImage &img, uint64_t lba, const std::function<void(EFI_PARTITION_TABLE_HEADER &)> &change,
               bool recrc = true) {
        EFI_PARTITION_TABLE_HEADER h = img.header(lba);
        change(h);
        img.set_header(lba, h, recrc);
}

/* Flips a byte of an entry array: its CRC no longer matches. */
void damage_entries(fake::GptImage &img, uint64_t entries_lba) {
        // Byte 100 lies in the name field of entry 0, which covers bytes 56 to 127. Types, GUIDs
        // and block numbers stay intact, so only the array's CRC can give the damage away; the
        // header remains valid.
        img.block(entries_lba)[100] ^= 0xff;
}

} // namespace

TEST_F(PartitionTest, FindsTheEspThroughThePrimaryHeader) {
        fake::GptImage img = fake::build_gpt(standard_layout());
        GptWorld g = make_world(fw, img);

        // The whole path in one call: the boot partition's device path leads to the disk, the
        // header and the entries are read from there, and the matching entry becomes a hard-drive
        // node whose handle is located and opened.
        OpenResult r = open_esp(g);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.device, g.esp->volume->handle);
        EXPECT_TRUE(r.root_is_esp);
        /* The header, then 128 entries of 128 bytes read as 16384 bytes. */
        ASSERT_EQ(g.disk->reads.size(), 2u);
        // The ASSERT above guards these indices. Reads are recorded in order, so this also fixes
        // that the header is fetched before the array it describes.
        EXPECT_EQ(g.disk->reads[0].lba, 1u);
        EXPECT_EQ(g.disk->reads[0].size, 512u);
        EXPECT_EQ(g.disk->reads[1].lba, 2u);
        EXPECT_EQ(g.disk->reads[1].size, 16384u);
        /* The header's CRC over its 92 bytes, the array's over 16384. */
        EXPECT_EQ(fw.crc32.call_sizes, (std::vector<size_t>{ 92, 16384 }));
        /* The disk was connected so that its partitions exist, with no driver and no path given. */
        ASSERT_EQ(fw.disks.connect_calls.size(), 1u);
        // Connecting the boot partition's handle instead would not do: it is the disk whose
        // partitions have to appear.
        EXPECT_EQ(fw.disks.connect_calls[0].controller, g.disk->handle);
        EXPECT_FALSE(fw.disks.connect_calls[0].driver);
        EXPECT_FALSE(fw.disks.connect_calls[0].remaining_path);
        EXPECT_TRUE(fw.disks.connect_calls[0].recursive);
}

// The device is an optional result and may be null; the root directory is not, as the Assertions
// test shows.
TEST_F(PartitionTest, ReturnsTheRootWithoutTheDeviceWhenNotAsked) {
        fake::GptImage img = fake::build_gpt(standard_layout());
        GptWorld g = make_world(fw, img);
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(partition_open(&esp_type, g.boot_device(), nullptr, &root), EFI_SUCCESS);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(g.esp->volume->open_volume_calls, 1u);
        root->Close(root);
}

TEST_F(PartitionTest, PartitionHandlesThatAppearOnConnect) {
        fake::GptImage img = fake::build_gpt(standard_layout());
        /* The boot partition exists; the ESP's handle is made only when the disk is connected. */
        GptWorld g;
        g.disk = &fw.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), img.bytes);
        // Until the connect there is no handle for the ESP's path, so the lookup can succeed only
        // if partition_open connects the disk first.
        g.esp = &fw.disks.add_partition(*g.disk, esp_node(), /* waits_for_connect= */ true);
        g.boot = &fw.disks.add_partition(*g.disk, linux_node());
        OpenResult r = open_esp(g);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.device, g.esp->volume->handle);

        /* A failing connection is not a failure of the search. */
        fake::Firmware &w = fw;
        // The ESP's handle already exists from the first open, so the lookup works although this
        // connect reports an error. Only the status of the connect is ignored, not a missing
        // partition.
        w.disks.connect_status = EFI_NOT_FOUND;
        r = open_esp(g);
        EXPECT_EQ(r.status, EFI_SUCCESS);
}

TEST_F(PartitionTest, HeaderLocationsAndOutcomes) {
        // damage edits the image before the disk is made from it; setup changes the finished
        // world, mostly to make single blocks unreadable. Either may be null. reads lists the
        // blocks in the exact order they are requested.
        struct Row {
                const char *name;
                std::function<void(fake::GptImage &)> damage;
                std::function<void(GptWorld &)> setup;
                // The order is LBA 1, then the alternate, then the last block. EFI_NOT_FOUND from
                // one location ends the search, while an I/O or array CRC error moves it on. That
                // is why damaged entries reach the backup but a bad header CRC does not.
                EFI_STATUS expected;
                std::vector<EFI_LBA> reads;
        } rows[] = {
                { "intact primary", nullptr, nullptr, EFI_SUCCESS, { 1, 2 } },
                { "no GPT at all",
                  [](fake::GptImage &img) { std::memset(img.block(1), 0, 512); std::memset(img.block(BACKUP_LBA), 0, 512); },
                  nullptr, EFI_NOT_FOUND, { 1 } },
                { "primary header CRC wrong, backup intact",
                  [](fake::GptImage &img) { img.block(1)[16] ^= 1; }, nullptr, EFI_NOT_FOUND, { 1 } },
                { "primary entries damaged: the alternate header",
                  [](fake::GptImage &img) { damage_entries(img, 2); }, nullptr, EFI_SUCCESS,
                  { 1, 2, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                { "primary entries damaged, no alternate named: the last block",
                  [](fake::GptImage &img) {
                          // The header itself must stay valid in this row: the search goes on
                          // because of the array's CRC, and finds no alternate to try.
                          damage_entries(img, 2);
                          // An alternate of 0 counts as none, so block 8191 is reached here as the
                          // last block and not through the header.
                          set_field(img, 1, [](EFI_PARTITION_TABLE_HEADER &h) { h.AlternateLBA = 0; });
                  },
                  nullptr, EFI_SUCCESS, { 1, 2, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                { "primary entries damaged, alternate elsewhere and empty: the search ends there",
                  [](fake::GptImage &img) {
                          damage_entries(img, 2);
                          // Block 5000 lies inside the Linux partition and holds no header.
                          // Reading it works, so the answer is EFI_NOT_FOUND and the intact backup
                          // at 8191 is never looked at.
                          set_field(img, 1, [](EFI_PARTITION_TABLE_HEADER &h) { h.AlternateLBA = 5000; });
                  },
                  nullptr, EFI_NOT_FOUND, { 1, 2, 5000 } },
                { "primary entries damaged, alternate elsewhere unreadable: then the last block",
                  [](fake::GptImage &img) {
                          damage_entries(img, 2);
                          // The same header as in the row before; the difference is the read error
                          // that setup puts on block 5000, which sends the search on to the last
                          // block.
                          set_field(img, 1, [](EFI_PARTITION_TABLE_HEADER &h) { h.AlternateLBA = 5000; });
                  },
                  [](GptWorld &g) { g.disk->read_failures[5000] = EFI_DEVICE_ERROR; }, EFI_SUCCESS,
                  { 1, 2, 5000, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                { "both entry arrays damaged: the last block is the alternate and not read twice",
                  [](fake::GptImage &img) { damage_entries(img, 2); damage_entries(img, BACKUP_ENTRIES_LBA); },
                  nullptr, EFI_NOT_FOUND, { 1, 2, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                { "read error at LBA 1: no alternate known, the last block",
                  nullptr, [](GptWorld &g) { g.disk->read_failures[1] = EFI_DEVICE_ERROR; }, EFI_SUCCESS,
                  { 1, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                { "LBA 1 answers EFI_NOT_FOUND: the search ends",
                  nullptr, [](GptWorld &g) { g.disk->read_failures[1] = EFI_NOT_FOUND; }, EFI_NOT_FOUND, { 1 } },
                { "primary entry array unreadable: the alternate",
                  nullptr, [](GptWorld &g) { g.disk->read_failures[2] = EFI_DEVICE_ERROR; }, EFI_SUCCESS,
                  { 1, 2, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                { "primary entry array answers EFI_NOT_FOUND: the search ends",
                  nullptr, [](GptWorld &g) { g.disk->read_failures[2] = EFI_NOT_FOUND; }, EFI_NOT_FOUND, { 1, 2 } },
                { "every location unreadable",
                  nullptr,
                  [](GptWorld &g) {
                          // With LBA 1 unreadable no alternate is ever learned, so two reads are
                          // all there is. The caller sees EFI_NOT_FOUND and not the device error.
                          g.disk->read_failures[1] = EFI_DEVICE_ERROR;
                          g.disk->read_failures[BACKUP_LBA] = EFI_DEVICE_ERROR;
                  },
                  EFI_NOT_FOUND, { 1, BACKUP_LBA } },
                { "no ESP in the table",
                  [](fake::GptImage &img) {
                          // Replaces the whole image by a valid table without an ESP. A sound
                          // table that has no match is a final answer, so the backup is not read.
                          fake::GptBuilder b;
                          b.n_blocks = N_BLOCKS;
                          b.partition(linux_type, linux_unique, LINUX_START, LINUX_END);
                          img = fake::build_gpt(b);
                  },
                  nullptr, EFI_NOT_FOUND, { 1, 2 } },
        };
        for (const Row &row : rows)
                in_world([&](fake::Firmware &w) {
                        // Built afresh for each row, as damage works on the image in place.
                        fake::GptImage img = fake::build_gpt(standard_layout());
                        if (row.damage)
                                row.damage(img);
                        GptWorld g = make_world(w, img);
                        if (row.setup)
                                row.setup(g);
                        OpenResult r = open_esp(g);
                        EXPECT_EQ(r.status, row.expected) << row.name;
                        // Comparing the full list catches both a skipped location and one that is
                        // read twice.
                        EXPECT_EQ(g.disk->read_lbas(), row.reads) << row.name;
                        if (row.expected == EFI_SUCCESS) {
                                EXPECT_EQ(r.device, g.esp->volume->handle) << row.name;
                                EXPECT_TRUE(r.root_is_esp) << row.name;
                        } else
                                EXPECT_FALSE(r.root_is_esp) << row.name;
                });
}

TEST_F(PartitionTest, EveryHeaderRefusalEndsTheSearch) {
        using H = EFI_PARTITION_TABLE_HEADER;
        struct Row {
                const char *name;
                // The bounds are tested from both sides where it matters: a header size of 91 is
                // too small, the 92 of the standard layout passes, 512 fills the block and passes,
                // and 513 is too large. An entry size of 192 fails as it is not a multiple of 128.
                std::function<void(H &)> change;
                // False in one row only: there a harmless field changes and the old CRC stays, so
                // the checksum is the sole reason for the refusal.
                bool recrc;
                EFI_STATUS expected;
        } rows[] = {
                { "signature", [](H &h) { h.Header.Signature ^= 1; }, true, EFI_NOT_FOUND },
                { "header size 91", [](H &h) { h.Header.HeaderSize = 91; }, true, EFI_NOT_FOUND },
                { "header size 513", [](H &h) { h.Header.HeaderSize = 513; }, true, EFI_NOT_FOUND },
                { "header size 512", [](H &h) { h.Header.HeaderSize = 512; }, true, EFI_SUCCESS },
                { "revision 1.1", [](H &h) { h.Header.Revision = 0x00010001; }, true, EFI_NOT_FOUND },
                { "revision 0.9", [](H &h) { h.Header.Revision = 0x00000009; }, true, EFI_NOT_FOUND },
                { "header CRC", [](H &h) { h.FirstUsableLBA++; }, false, EFI_NOT_FOUND },
                { "MyLBA", [](H &h) { h.MyLBA = 2; }, true, EFI_NOT_FOUND },
                { "entry size 0", [](H &h) { h.SizeOfPartitionEntry = 0; }, true, EFI_NOT_FOUND },
                { "entry size 192", [](H &h) { h.SizeOfPartitionEntry = 192; }, true, EFI_NOT_FOUND },
                { "0 entries", [](H &h) { h.NumberOfPartitionEntries = 0; }, true, EFI_NOT_FOUND },
                { "1025 entries", [](H &h) { h.NumberOfPartitionEntries = 1025; }, true, EFI_NOT_FOUND },
        };
        for (const Row &row : rows)
                in_world([&](fake::Firmware &w) {
                        fake::GptImage img = fake::build_gpt(standard_layout());
                        // Only the primary header is changed. The backup stays good, so a search
                        // that wrongly went on would succeed and show up in the status.
                        set_field(img, 1, row.change, row.recrc);
                        GptWorld g = make_world(w, img);
                        OpenResult r = open_esp(g);
                        EXPECT_EQ(r.status, row.expected) << row.name;
                        /* A refused header is final: neither the alternate nor the last block. */
                        if (row.expected != EFI_SUCCESS)
                                EXPECT_EQ(g.disk->read_lbas(), (std::vector<EFI_LBA>{ 1 })) << row.name;
                });
}

TEST_F(PartitionTest, EntryArrayShapesAndBounds) {
        struct Row {
                const char *name;
                uint32_t n_entries, entry_size;
                size_t esp_index; /* where the ESP entry sits */
                // Reads cover whole 512-byte blocks, but the CRC covers the entries alone: 5 * 128
                // = 640 bytes are read as 1024, and 3 * 256 = 768 also as 1024. A CRC over the
                // padding would not match the header's.
                size_t read_size, crc_size;
        } rows[] = {
                { "5 entries of 128 bytes", 5, 128, 1, 1024, 640 },
                { "128 entries of 128 bytes", 128, 128, 1, 16384, 16384 },
                { "3 entries of 256 bytes", 3, 256, 2, 1024, 768 },
                { "1024 entries, the ESP last", 1024, 128, 1023, 131072, 131072 },
        };
        for (const Row &row : rows)
                in_world([&](fake::Firmware &w) {
                        fake::GptBuilder b;
                        b.n_blocks = N_BLOCKS;
                        b.n_entries = row.n_entries;
                        b.entry_size = row.entry_size;
                        // Fills the entries in front with Linux ones so that the ESP lands at
                        // esp_index; in the last row it is entry 1023, the final one of the
                        // largest array accepted.
                        for (size_t i = 0; i < row.esp_index; i++)
                                b.partition(linux_type, linux_unique, LINUX_START, LINUX_END);
                        b.partition(esp_type, esp_unique, ESP_START, ESP_END);
                        fake::GptImage img = fake::build_gpt(b);

                        GptWorld g;
                        g.disk = &w.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), img.bytes);
                        // The node's number has to follow the entry: index 1023 is partition 1024.
                        // With the default of 2 the handle would not be found.
                        g.esp = &w.disks.add_partition(*g.disk, esp_node((uint32_t) row.esp_index + 1));
                        g.boot = &w.disks.add_partition(*g.disk, linux_node());

                        OpenResult r = open_esp(g);
                        EXPECT_EQ(r.status, EFI_SUCCESS) << row.name;
                        EXPECT_EQ(r.device, g.esp->volume->handle) << row.name;
                        ASSERT_EQ(g.disk->reads.size(), 2u) << row.name;
                        // Read 0 and CRC call 0 belong to the header, number 1 of each to the
                        // entry array.
                        EXPECT_EQ(g.disk->reads[1].size, row.read_size) << row.name;
                        ASSERT_EQ(w.crc32.call_sizes.size(), 2u) << row.name;
                        EXPECT_EQ(w.crc32.call_sizes[1], row.crc_size) << row.name;
                });
}

TEST_F(PartitionTest, EntryArraysThatCannotBeReadSendTheSearchOn) {
        using H = EFI_PARTITION_TABLE_HEADER;
        struct Row {
                const char *name;
                std::function<void(H &)> change;
                // SIZE_MAX means no limit in practice. The limited rows allow 1 MiB, which is
                // refused to the oversized array but leaves ample room for the 16384 bytes of the
                // backup's.
                size_t pool_limit;
                // The array starting at 8184 would need 32 blocks but the disk ends at 8191, so
                // the read is tried and refused. Starting at UINT64_MAX - 10, adding 31 wraps
                // around to block 20, and no read is made.
                std::vector<EFI_LBA> reads;
        } rows[] = {
                /* The firmware refuses blocks past the disk's end. */
                { "array past the last block", [](H &h) { h.PartitionEntryLBA = N_BLOCKS - 8; }, SIZE_MAX,
                  { 1, N_BLOCKS - 8, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                /* Its last block would wrap: not read at all. */
                { "array whose last block wraps", [](H &h) { h.PartitionEntryLBA = UINT64_MAX - 10; }, SIZE_MAX,
                  { 1, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                /* One entry of almost 4 GiB: a pool that cannot give it is no halt. */
                { "array too large for the pool",
                  [](H &h) {
                          h.NumberOfPartitionEntries = 1;
                          // 0xFFFFFF80 is 4294967168, the largest 32-bit multiple of 128, so it
                          // passes the size check that refuses 192. A refusal there would end the
                          // search at LBA 1, but the backup is still read.
                          h.SizeOfPartitionEntry = 0xFFFFFF80;
                  },
                  1u << 20, { 1, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
                /* 1024 entries of almost 4 GiB: 64-bit sizes, and a request the pool refuses. */
                { "1024 entries of 4 GiB",
                  [](H &h) {
                          h.NumberOfPartitionEntries = 1024;
                          // 1024 * 4294967168 is 4398046380032 bytes. In 32 bits the product would
                          // shrink to 4294836224, which is also over the pool's limit, so only the
                          // size asked for tells the two apart.
                          h.SizeOfPartitionEntry = 0xFFFFFF80;
                  },
                  1u << 20, { 1, BACKUP_LBA, BACKUP_ENTRIES_LBA } },
        };
        for (const Row &row : rows)
                in_world([&](fake::Firmware &w) {
                        fake::GptImage img = fake::build_gpt(standard_layout());
                        set_field(img, 1, row.change);
                        GptWorld g = make_world(w, img);
                        // Set after the world is built, so the limit bears on the search and not
                        // on the setup.
                        w.memory.pool_limit = row.pool_limit;
                        OpenResult r = open_esp(g);
                        EXPECT_EQ(r.status, EFI_SUCCESS) << row.name;
                        EXPECT_EQ(g.disk->read_lbas(), row.reads) << row.name;
                        if (row.pool_limit != SIZE_MAX) {
                                EFI_PARTITION_TABLE_HEADER h = img.header(1);
                                // The cast comes before the multiplication; without it the test
                                // would compute the truncated product itself and accept a request
                                // that is too small.
                                uint64_t want = (uint64_t) h.NumberOfPartitionEntries * h.SizeOfPartitionEntry;
                                bool asked = false;
                                // The search makes other allocations as well, so one request of at
                                // least this size is enough. A refused request has to be in the
                                // record too.
                                for (size_t s : w.memory.pool_sizes)
                                        asked |= s >= want;
                                EXPECT_TRUE(asked) << row.name << ": the whole array was asked for";
                        }
                });
}

TEST_F(PartitionTest, EntriesThatMatch) {
        struct Row {
                const char *name;
                std::vector<fake::GptPartitionSpec> entries;
                uint32_t number;
                // size is the block count the node must carry, end - start + 1: 4095 - 2048 + 1 =
                // 2048, and 1 for an entry from 40 to 40. From 0 to UINT64_MAX the count would
                // wrap to 0, and so it would for 300 to 299.
                uint64_t start, size;
                EFI_GUID unique;
        };
        // Marks the entries that must not be chosen, so a wrong pick shows in the node's
        // signature. An entry passed over still takes up its number: the match behind it is
        // partition 2.
        constexpr EFI_GUID other_unique = EFI_GUID_DEF(0x99999999, 0x8888, 0x7777, 1, 2, 3, 4, 5, 6, 7, 8);
        Row rows[] = {
                { "first entry", { { esp_type, esp_unique, ESP_START, ESP_END, u"" } }, 1, ESP_START, 2048, esp_unique },
                { "two of the type: the lower index",
                  { { linux_type, linux_unique, LINUX_START, LINUX_END, u"" },
                    { esp_type, esp_unique, ESP_START, ESP_END, u"" },
                    { esp_type, other_unique, 100, 200, u"" } },
                  2, ESP_START, 2048, esp_unique },
                { "an inverted one is passed over",
                  { { esp_type, other_unique, 300, 299, u"" }, { esp_type, esp_unique, ESP_START, ESP_END, u"" } },
                  2, ESP_START, 2048, esp_unique },
                { "one block",
                  { { esp_type, esp_unique, 40, 40, u"" } }, 1, 40, 1, esp_unique },
                { "2^64 blocks cannot be counted and are passed over",
                  { { esp_type, other_unique, 0, UINT64_MAX, u"" }, { esp_type, esp_unique, ESP_START, ESP_END, u"" } },
                  2, ESP_START, 2048, esp_unique },
        };
        for (const Row &row : rows)
                in_world([&](fake::Firmware &w) {
                        fake::GptBuilder b;
                        b.n_blocks = N_BLOCKS;
                        b.partitions = row.entries;
                        fake::GptImage img = fake::build_gpt(b);
                        fake::Disk &disk = w.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), img.bytes);

                        HARDDRIVE_DEVICE_PATH hd;
                        // The filler makes any byte that try_gpt leaves unset differ from the
                        // expected node, as the comparison below covers the whole structure.
                        std::memset(&hd, 0xcc, sizeof(hd));
                        EFI_LBA alternate = 0;
                        // Called directly, with no handles or partitions, since only the node
                        // built from the entry matters here.
                        ASSERT_EQ(try_gpt(&disk.proto, 1, &alternate, &esp_type, &hd), EFI_SUCCESS) << row.name;
                        EXPECT_EQ(alternate, BACKUP_LBA) << row.name;
                        Bytes expected = fake::hard_drive_node(row.number, row.start, row.size, row.unique);
                        EXPECT_EQ(Bytes((uint8_t *) &hd, (uint8_t *) &hd + sizeof(hd)), expected) << row.name;
                });
}

TEST_F(PartitionTest, AlternateIsRememberedBeforeAnyCheck) {
        fake::GptImage img = fake::build_gpt(standard_layout());
        // The CRC is made to fit again, so the signature is the only thing wrong. The alternate
        // must come back even from a header that is refused.
        set_field(img, 1, [](EFI_PARTITION_TABLE_HEADER &h) {
                h.Header.Signature = 0;
                h.AlternateLBA = 1234;
        });
        fake::Disk &disk = fw.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), img.bytes);
        HARDDRIVE_DEVICE_PATH hd;
        EFI_LBA alternate = 0;
        EXPECT_EQ(try_gpt(&disk.proto, 1, &alternate, &esp_type, &hd), EFI_NOT_FOUND);
        EXPECT_EQ(alternate, 1234u);

        /* A damaged array is its own outcome, for the caller to go on elsewhere. */
        img = fake::build_gpt(standard_layout());
        // The first part refused the header with EFI_NOT_FOUND; here the header is good and the
        // array is not, which gives EFI_CRC_ERROR. The null pointer shows that the alternate is an
        // optional result.
        damage_entries(img, 2);
        disk.image = img.bytes;
        EXPECT_EQ(try_gpt(&disk.proto, 1, nullptr, &esp_type, &hd), EFI_CRC_ERROR);
        /* So is a CRC the firmware cannot compute: the header's (call 0) fails the header check,
         * the array's (call 1) sends the search on. */
        disk.image = fake::build_gpt(standard_layout()).bytes;
        // Earlier calls are still on record. Clearing them restarts the numbering, so that call 0
        // is the header's CRC in the next try_gpt and call 1 the array's.
        fw.crc32.call_sizes.clear();
        fw.crc32.fail_from_call = 1;
        EXPECT_EQ(try_gpt(&disk.proto, 1, nullptr, &esp_type, &hd), EFI_CRC_ERROR);
        fw.crc32.call_sizes.clear();
        fw.crc32.fail_from_call = 0;
        EXPECT_EQ(try_gpt(&disk.proto, 1, nullptr, &esp_type, &hd), EFI_NOT_FOUND);
}

TEST_F(PartitionTest, MediaThatIsNotSearched) {
        struct Row {
                const char *name;
                std::function<void(EFI_BLOCK_IO_MEDIA &)> change;
        } rows[] = {
                { "logical partition", [](EFI_BLOCK_IO_MEDIA &m) { m.LogicalPartition = true; } },
                { "no media", [](EFI_BLOCK_IO_MEDIA &m) { m.MediaPresent = false; } },
                { "LastBlock 1", [](EFI_BLOCK_IO_MEDIA &m) { m.LastBlock = 1; } },
                { "LastBlock 0", [](EFI_BLOCK_IO_MEDIA &m) { m.LastBlock = 0; } },
        };
        for (const Row &row : rows)
                in_world([&](fake::Firmware &w) {
                        GptWorld g = make_world(w, fake::build_gpt(standard_layout()));
                        // The medium is changed after the disk and its partitions exist, so the
                        // device path lookup still works and the media check alone decides.
                        row.change(g.disk->media);
                        EXPECT_EQ(open_esp(g).status, EFI_NOT_FOUND) << row.name;
                        // The refusal has to come before the first read, not from a read that
                        // fails.
                        EXPECT_TRUE(g.disk->reads.empty()) << row.name;
                });
}

TEST_F(PartitionTest, LargeBlocksAreRefusedByTheFirmware) {
        /* The same table on a disk of 4096-byte blocks: every 512-byte read is refused. */
        fake::GptImage img = fake::build_gpt(standard_layout());
        GptWorld g;
        // The last argument is the block size. The image is unchanged, so a valid table is there
        // but cannot be fetched with reads of 512 bytes.
        g.disk = &fw.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), img.bytes, 4096);
        g.esp = &fw.disks.add_partition(*g.disk, esp_node());
        g.boot = &fw.disks.add_partition(*g.disk, linux_node());
        EXPECT_EQ(open_esp(g).status, EFI_NOT_FOUND);
        // EFI_BAD_BUFFER_SIZE is not EFI_NOT_FOUND, so the search goes on to the last block. No
        // header was read, hence there is no alternate in between. The last block's number comes
        // from the medium, as BACKUP_LBA counts in 512-byte blocks.
        EXPECT_EQ(g.disk->read_lbas(), (std::vector<EFI_LBA>{ 1, g.disk->media.LastBlock }));
        for (const fake::Disk::Read &r : g.disk->reads)
                EXPECT_EQ(r.result, EFI_BAD_BUFFER_SIZE);
}

TEST_F(PartitionTest, BuffersFollowTheMediaAlignment) {
        // 0 and 1 both ask for no alignment, and 4096 is more than the size of a block, so a
        // buffer aligned merely to its block would not pass.
        for (uint32_t align : { 0u, 1u, 8u, 64u, 512u, 4096u })
                in_world([&](fake::Firmware &w) {
                        fake::GptImage img = fake::build_gpt(standard_layout());
                        damage_entries(img, 2); /* four reads: both headers, both arrays */
                        GptWorld g = make_world(w, img);
                        g.disk->media.IoAlign = align;
                        EXPECT_EQ(open_esp(g).status, EFI_SUCCESS) << "IoAlign " << align;
                        ASSERT_EQ(g.disk->reads.size(), 4u) << "IoAlign " << align;
                        for (const fake::Disk::Read &r : g.disk->reads) {
                                EXPECT_EQ(r.result, EFI_SUCCESS) << "IoAlign " << align;
                                // Leaves out 1, where nothing can go wrong, and above all 0, where
                                // the remainder would divide by zero.
                                if (align > 1)
                                        EXPECT_EQ(r.buffer % align, 0u) << "IoAlign " << align;
                        }
                });
}

TEST_F(PartitionTest, DevicePaths) {
        fake::GptImage img = fake::build_gpt(standard_layout());
        GptWorld g = make_world(fw, img);
        Bytes disk_nodes = fake::pci_node(2, 0);
        // Installing a protocol stores a pointer to the path's bytes, so they must outlive the
        // lambda; the static vector holds them for the rest of the run.
        auto handle_with_path = [&](const Bytes &path) {
                static std::vector<std::unique_ptr<Bytes>> keep;
                keep.push_back(std::make_unique<Bytes>(path));
                EFI_HANDLE h = fw.handles.create();
                fw.handles.install(h, DevicePathProtocolGuid, keep.back()->data());
                return h;
        };

        /* Nodes after the hard-drive node are dropped from the partition's path; the last of two
         * hard-drive nodes is the one replaced. */
        Bytes file_node = { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 8, 0, 'a', 0, 0, 0 };
        // The file node behind the partition's node must not end up in the path that is looked up,
        // or the ESP's handle would not match it.
        EXPECT_EQ(open_esp(g, handle_with_path(fake::device_path_of({ disk_nodes, linux_node(), file_node }))).status,
                  EFI_SUCCESS);

        /* Without a hard-drive node of exactly 42 bytes there is no disk to search. */
        Bytes short_hd = linux_node();
        // The byte is removed and the length field, whose low byte is at offset 2, lowered with
        // it. The path stays well formed and the end node can be reached, so only the size is at
        // odds with 42.
        short_hd.pop_back();
        short_hd[2] = 41;
        Bytes long_hd = linux_node();
        long_hd.push_back(0);
        long_hd[2] = 43;
        for (const Bytes &path : { fake::device_path_of({ disk_nodes }), fake::device_path_of({ disk_nodes, short_hd }),
                                   fake::device_path_of({ disk_nodes, long_hd }) })
                EXPECT_EQ(open_esp(g, handle_with_path(path)).status, EFI_NOT_FOUND);
        // These opens share one disk, so the count proves that the malformed paths were turned
        // away before any read.
        EXPECT_TRUE(g.disk->reads.size() == 2u); /* only the first, successful open read the disk */

        /* A device without a device path: the firmware's answer. */
        EXPECT_EQ(open_esp(g, fw.handles.create()).status, EFI_UNSUPPORTED);

        /* A disk that is not there: LocateDevicePath's answer. */
        Bytes other_disk = fake::pci_node(3, 0);
        // The hard-drive node is fine here, but no handle carries the PCI node in front of it, so
        // there is no disk to read from.
        EXPECT_EQ(open_esp(g, handle_with_path(fake::device_path_of({ other_disk, linux_node() }))).status,
                  EFI_NOT_FOUND);
}

TEST_F(PartitionTest, TheLocatedHandleIsTakenAsItComes) {
        /* No handle carries the ESP's path: the longest prefix is the disk itself, which has no
         * file system; open_volume's answer is returned. */
        fake::GptImage img = fake::build_gpt(standard_layout());
        GptWorld g;
        g.disk = &fw.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), img.bytes);
        g.boot = &fw.disks.add_partition(*g.disk, linux_node());
        EFI_HANDLE device = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        EXPECT_EQ(partition_open(&esp_type, g.boot_device(), &device, &root), EFI_UNSUPPORTED);
        // Neither result is touched on failure, so a caller can rely on the values it set
        // beforehand.
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(root, nullptr);

        /* A file system that fails to open. */
        g.esp = &fw.disks.add_partition(*g.disk, esp_node());
        g.esp->volume->open_volume_status = EFI_VOLUME_CORRUPTED;
        EXPECT_EQ(partition_open(&esp_type, g.boot_device(), &device, &root), EFI_VOLUME_CORRUPTED);
        EXPECT_EQ(device, nullptr);
}

TEST_F(PartitionTest, Assertions) {
        // Each call gets valid values for all but one argument, so the expected expression is the
        // first check that can fail. The lambdas capture nothing and reach the active firmware
        // through fake::current.
        expect_assertion("type", "partition_open", [] {
                EFI_FILE_PROTOCOL *root;
                partition_open(nullptr, fake::current->image_handle, nullptr, &root);
        });
        expect_assertion("device", "partition_open", [] {
                EFI_FILE_PROTOCOL *root;
                partition_open(&esp_type, nullptr, nullptr, &root);
        });
        expect_assertion("ret_root_dir", "partition_open",
                         [] { partition_open(&esp_type, fake::current->image_handle, nullptr, nullptr); });
        expect_assertion("dp", "partition_open", [] {
                EFI_HANDLE h = fake::current->handles.create();
                // The protocol is installed with a null interface, so the lookup succeeds and
                // yields a null path. That is an assertion, unlike a handle without the protocol,
                // for which partition_open returns EFI_UNSUPPORTED.
                fake::current->handles.install(h, DevicePathProtocolGuid, nullptr);
                EFI_FILE_PROTOCOL *root;
                partition_open(&esp_type, h, nullptr, &root);
        });
        expect_assertion("dp", "device_partition_uuid_string", [] {
                EFI_HANDLE h = fake::current->handles.create();
                // The same broken handle for the other function, which quietly returns null when
                // the protocol is missing altogether.
                fake::current->handles.install(h, DevicePathProtocolGuid, nullptr);
                device_partition_uuid_string(h);
        });
        expect_assertion("block_io", "try_gpt", [] {
                HARDDRIVE_DEVICE_PATH hd;
                try_gpt(nullptr, 1, nullptr, &esp_type, &hd);
        });
}

TEST_F(PartitionTest, PartitionGuidText) {
        // Chosen for its leading zeros: 0x0a0b0c0d must print as 0A0B0C0D and 0x00ef as 00EF, so a
        // missing zero pad shortens the text. The digits A to F must come out in upper case.
        constexpr EFI_GUID random_unique = EFI_GUID_DEF(0x0a0b0c0d, 0x00ef, 0xf00d, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                                       0xcd, 0xef);
        Bytes mbr_hd = fake::hard_drive_node(1, 63, 1000, esp_type, 1, SIGNATURE_TYPE_MBR);
        // Dropping the last byte and setting the length to 41 gives a consistent node that no
        // longer has room for the complete structure.
        Bytes short_hd = fake::hard_drive_node(1, 63, 1000, esp_type);
        short_hd.pop_back();
        short_hd[2] = 41;
        Bytes pci = fake::pci_node(1, 0);
        struct Row {
                const char *name;
                // An empty optional means that no protocol is installed at all, which is different
                // from an empty path.
                std::optional<Bytes> path; /* none: a handle without a device path */
                const char *expected;      /* NULL: no string */
        } rows[] = {
                /* The ESP type GUID as stored on disk: 28 73 2a c1 1f f8 d2 11 ba 4b 00 a0 c9 3e c9 3b. */
                { "GUID signature", fake::device_path_of({ pci, fake::hard_drive_node(1, 34, 100, esp_type) }),
                  "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" },
                { "mixed digits", fake::device_path_of({ pci, fake::hard_drive_node(3, 34, 100, random_unique) }),
                  "0A0B0C0D-00EF-F00D-0123-456789ABCDEF" },
                { "MBR signature", fake::device_path_of({ pci, mbr_hd }), nullptr },
                { "MBR node, then a GUID one",
                  fake::device_path_of({ pci, mbr_hd, fake::hard_drive_node(1, 34, 100, random_unique) }),
                  "0A0B0C0D-00EF-F00D-0123-456789ABCDEF" },
                { "two GUID nodes: the first",
                  fake::device_path_of({ pci, fake::hard_drive_node(1, 34, 100, esp_type),
                                         fake::hard_drive_node(1, 34, 100, random_unique) }),
                  "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" },
                { "a node too short for a signature", fake::device_path_of({ pci, short_hd }), nullptr },
                { "no hard-drive node", fake::device_path_of({ pci }), nullptr },
                { "no device path", std::nullopt, nullptr },
        };
        for (const Row &row : rows) {
                EFI_HANDLE h = fw.handles.create();
                // The handle keeps a pointer to these bytes, so this copy has to live until the
                // string has been made.
                Bytes path = row.path.value_or(Bytes{});
                if (row.path)
                        fw.handles.install(h, DevicePathProtocolGuid, path.data());
                // The first node with a GUID signature decides: an MBR node in front of it is
                // skipped, and a second GUID node is not looked at.
                char16_t *s = device_partition_uuid_string(h);
                if (row.expected) {
                        ASSERT_NE(s, nullptr) << row.name;
                        EXPECT_EQ(fake::to_utf8(s), row.expected) << row.name;
                } else
                        EXPECT_EQ(s, nullptr) << row.name;
                // Runs for the rows without a string too, so free_pool gets null there.
                free_pool(s);
        }
        // A null handle is simply a device without a GUID here, whereas partition_open asserts on
        // it.
        EXPECT_EQ(device_partition_uuid_string(nullptr), nullptr);
}
