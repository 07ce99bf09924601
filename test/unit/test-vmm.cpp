/* The boot volume a hypervisor asks for, the direct-boot test, the virtual-machine test and the
 * shim retain variable. */
#include "fake-firmware.h"

#include "device-path-util.h"
#include "files.h"
#include "shim.h"
#include "smbios.h"
#include "util.h"
#include "vmm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The end-entire-path node: type 0x7f, subtype 0xff and a little-endian length of 4, which is just
// its header. A well-formed path finishes with it, so cases that leave it off or cut it short are
// malformed on purpose.
const Bytes END = { 0x7f, 0xff, 0x04, 0x00 };

Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes r;
        for (const Bytes &p : parts)
                r.insert(r.end(), p.begin(), p.end());
        return r;
}
/* A PCI node for a disk controller, and a hard-drive node for its n-th partition. */
Bytes pci(uint8_t device) {
        return fake::pci_node(device, 0);
}
// Builds a 42-byte hard-drive media node: type 4, subtype 1, the length in byte 2 with byte 3 as
// its zero high half, and n as the low byte of the 32-bit partition number. Start, size and
// signature stay zero, so two partitions of one disk differ by n alone.
Bytes partition(uint8_t n) {
        Bytes b(42, 0);
        b[0] = 0x04;
        b[1] = 0x01;
        b[2] = 42;
        b[4] = n;
        return b;
}

// Tests first describe the machine through volume() and boot_order(), then call open(), because
// vmm_open reads the volumes and variables as they stand at the time of the call.
class VmmTest : public FirmwareTest {
protected:
        // Tests hold the returned reference while adding further volumes, so the fake must not
        // move a volume once it has been added. Passing false for with_efi gives a readable volume
        // without "\EFI", which the search has to pass over.
        fake::Volume &volume(const Bytes &dp, bool with_efi = true) {
                fake::Volume &v = fw.files.add_volume(dp);
                if (with_efi)
                        v.add_dir(u"\\EFI\\BOOT");
                return v;
        }
        // The number is written as four lower-case hex digits, so n = 10 gives "VMMBootOrder000a".
        // The value is stored as given, with no check that it is a valid path.
        void boot_order(size_t n, const Bytes &dp) {
                char name[32];
                snprintf(name, sizeof(name), "VMMBootOrder%04zx", n);
                fw.variables.set(VmmBootOrderGuid, fake::to_u16(name), dp);
        }
        /* vmm_open's answer: the handle found, or nothing; the root is closed again here. */
        std::optional<EFI_HANDLE> open(EFI_STATUS expected) {
                // Both outputs start at 0x1, a value no successful call would leave there, so the
                // failure branch can prove that vmm_open did not touch them.
                EFI_HANDLE dev = (EFI_HANDLE) 0x1;
                EFI_FILE_PROTOCOL *dir = (EFI_FILE_PROTOCOL *) 0x1;
                EXPECT_EQ(vmm_open(&dev, &dir), expected);
                if (expected != EFI_SUCCESS) {
                        EXPECT_EQ(dev, (EFI_HANDLE) 0x1);
                        EXPECT_EQ(dir, (EFI_FILE_PROTOCOL *) 0x1);
                        return std::nullopt;
                }
                /* Only the root stays open: "\EFI" was closed. */
                EXPECT_EQ(fw.files.open_handles(), 1u);
                dir->Close(dir);
                return dev;
        }
};

TEST_F(VmmTest, WithoutBootOrderTheFirstVolumeWithEfi) {
        volume(cat({ pci(1), partition(1), END }), false);
        fake::Volume &second = volume(cat({ pci(1), partition(2), END }));
        volume(cat({ pci(2), partition(1), END }));
        EXPECT_EQ(open(EFI_SUCCESS), second.handle);
        /* All drivers were connected first. */
        EXPECT_FALSE(fw.disks.connect_calls.empty());
        // Number 0 is asked for once, and its absence ends the list, so number 1 is never
        // requested.
        EXPECT_EQ(fw.variables.count(fake::Variables::Op::Get, u"VMMBootOrder0000"), 1u);
        EXPECT_EQ(fw.variables.count(fake::Variables::Op::Get, u"VMMBootOrder0001"), 0u);
}

TEST_F(VmmTest, NoVolumeWithEfi) {
        volume(cat({ pci(1), partition(1), END }), false);
        open(EFI_NOT_FOUND);
}

TEST_F(VmmTest, BootOrderChoosesTheSecondDisk) {
        volume(cat({ pci(1), partition(1), END }));
        volume(cat({ pci(2), partition(1), END }), false);
        fake::Volume &b2 = volume(cat({ pci(2), partition(2), END }));
        // The entry names only the controller, which is a prefix of the paths of both volumes on
        // disk 2. The first of them has no "\EFI", so the second is expected. Without the boot
        // order, the volume on disk 1 would win, as it was added first and has "\EFI".
        boot_order(0, cat({ pci(2), END }));
        EXPECT_EQ(open(EFI_SUCCESS), b2.handle);
}

TEST_F(VmmTest, UnusableListedDeviceFallsBackToAnyVolume) {
        fake::Volume &a = volume(cat({ pci(1), partition(1), END }));
        volume(cat({ pci(2), partition(1), END }), false);
        boot_order(0, cat({ pci(2), END }));
        EXPECT_EQ(open(EFI_SUCCESS), a.handle);
        // Number 0 is valid but leads to no usable volume, so number 1 is tried. It is absent, and
        // only then does the search accept any volume.
        EXPECT_EQ(fw.variables.count(fake::Variables::Op::Get, u"VMMBootOrder0001"), 1u);
}

TEST_F(VmmTest, AGapEndsTheList) {
        fake::Volume &a = volume(cat({ pci(1), partition(1), END }));
        volume(cat({ pci(3), partition(1), END }));
        boot_order(0, cat({ pci(2), END }));
        // Number 2 would select the volume on disk 3, but number 1 is missing, so this entry must
        // never be read.
        boot_order(2, cat({ pci(3), END }));
        EXPECT_EQ(open(EFI_SUCCESS), a.handle);
        EXPECT_EQ(fw.variables.count(fake::Variables::Op::Get, u"VMMBootOrder0002"), 0u);
}

TEST_F(VmmTest, EleventhNumberIsLowerCaseHex) {
        volume(cat({ pci(1), partition(1), END }));
        fake::Volume &b = volume(cat({ pci(2), partition(1), END }));
        // Entries 0 to 9 name a controller that has no volume, which forces the search on to entry
        // 10. The counts below then tell the spellings apart: "000a" is asked for, while
        // upper-case "000A" and decimal "0010" are not.
        for (size_t n = 0; n < 10; n++)
                boot_order(n, cat({ pci(9), END }));
        boot_order(10, cat({ pci(2), END }));
        EXPECT_EQ(open(EFI_SUCCESS), b.handle);
        EXPECT_GE(fw.variables.count(fake::Variables::Op::Get, u"VMMBootOrder000a"), 1u);
        EXPECT_EQ(fw.variables.count(fake::Variables::Op::Get, u"VMMBootOrder000A"), 0u);
        EXPECT_EQ(fw.variables.count(fake::Variables::Op::Get, u"VMMBootOrder0010"), 0u);
}

// Rows cover an empty value, node lengths below the 4-byte header (a walk could not advance over
// length 0), a node claiming 0x40 bytes in a 6-byte value, and a missing or truncated end node.
// Several rows begin with the node of disk 2, so finding the volume on disk 1 shows that a partly
// readable path is not used either.
TEST_F(VmmTest, MalformedBootOrderCountsAsAbsent) {
        struct Row {
                const char *name;
                Bytes value;
        } rows[] = {
                { "empty", {} },
                { "shorter than a header", { 0x01, 0x01 } },
                { "length 0", { 0x01, 0x01, 0x00, 0x00, 0x7f, 0xff, 0x04, 0x00 } },
                { "length 3", { 0x01, 0x01, 0x03, 0x00, 0x7f, 0xff, 0x04, 0x00 } },
                { "node past the value", { 0x01, 0x01, 0x40, 0x00, 0x00, 0x02 } },
                { "no end node", pci(2) },
                { "end node cut short", cat({ pci(2), { 0x7f, 0xff, 0x04 } }) },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Each row sets up its volumes and variables in the world handed to it, not in the
                // fixture's fw, so the read counts belong to that row alone.
                in_world([&](fake::Firmware &world) {
                        fake::Volume &a = world.files.add_volume(cat({ pci(1), partition(1), END }));
                        a.add_dir(u"\\EFI");
                        world.files.add_volume(cat({ pci(2), partition(1), END })).add_dir(u"\\EFI");
                        world.variables.set(VmmBootOrderGuid, u"VMMBootOrder0000", r.value);
                        /* A second number would be read only if the malformed one counted as present. */
                        world.variables.set(VmmBootOrderGuid, u"VMMBootOrder0001", cat({ pci(2), END }));
                        EFI_HANDLE dev = nullptr;
                        EFI_FILE_PROTOCOL *dir = nullptr;
                        EXPECT_EQ(vmm_open(&dev, &dir), EFI_SUCCESS);
                        EXPECT_EQ(dev, a.handle);
                        EXPECT_EQ(world.variables.count(fake::Variables::Op::Get, u"VMMBootOrder0001"), 0u);
                        // A failed EXPECT does not stop the test, so dir may still be null here.
                        // The root must be closed before the leak check that follows.
                        if (dir)
                                dir->Close(dir);
                        world.memory.expect_no_leaks();
                });
        }
}

TEST_F(VmmTest, Failures) {
        /* A volume that cannot be opened is skipped. */
        fake::Volume &broken = volume(cat({ pci(1), partition(1), END }));
        broken.open_volume_status = EFI_DEVICE_ERROR;
        fake::Volume &good = volume(cat({ pci(1), partition(2), END }));
        EXPECT_EQ(open(EFI_SUCCESS), good.handle);
        EXPECT_EQ(broken.handles_opened, 0u);

        /* A file system without a device path ends the search. */
        fw.files.add_volume();
        // Moves the new handle, which has no device path, to the front. Left at the end, it would
        // not be reached, since the good volume would be found first.
        std::swap(fw.handles.handles[fw.handles.handles.size() - 1], fw.handles.handles[0]);
        open(EFI_UNSUPPORTED);
}

TEST_F(VmmTest, NoFileSystems) {
        open(EFI_NOT_FOUND);
        // An error from the handle lookup is passed on unchanged, unlike the plain absence of file
        // systems, which gives EFI_NOT_FOUND.
        fw.locate_handle_buffer_status = EFI_OUT_OF_RESOURCES;
        open(EFI_OUT_OF_RESOURCES);
}

TEST_F(VmmTest, NullOutputsHalt) {
        // Each call nulls one output and passes a valid address for the other, so the expected
        // assertion text identifies which parameter was checked.
        expect_assertion("ret_vmm_dev", "vmm_open", [] { EFI_FILE_PROTOCOL *d; vmm_open(nullptr, &d); });
        expect_assertion("ret_vmm_dir", "vmm_open", [] { EFI_HANDLE h; vmm_open(&h, nullptr); });
}

TEST_F(VmmTest, DirectBoot) {
        auto guid_bytes = [](const EFI_GUID &g) {
                return Bytes((const uint8_t *) &g, (const uint8_t *) &g + sizeof(g));
        };
        // Media type 4, vendor subtype 3, length 20: the 4-byte header plus the 16-byte GUID that
        // the rows append. In the short row the length is 4, so the matching GUID lies outside the
        // node and must not count.
        Bytes vendor_hdr = { 0x04, 0x03, 20, 0x00 };
        struct Row {
                const char *name;
                std::optional<Bytes> path;
                bool direct;
        } rows[] = {
                { "no device path", std::nullopt, false },
                { "hard drive first", cat({ partition(1), END }), false },
                { "firmware volume", cat({ { 0x04, 0x07, 20, 0x00 }, Bytes(16, 0xab), END }), true },
                { "direct-boot vendor media", cat({ vendor_hdr, guid_bytes(FirmwareDirectBootMediaGuid), END }), true },
                { "other vendor media", cat({ vendor_hdr, guid_bytes(KernelVendorMediaGuid), END }), false },
                /* A vendor node too short to hold the GUID that follows it in the buffer. */
                { "short vendor node", cat({ { 0x04, 0x03, 0x04, 0x00 }, guid_bytes(FirmwareDirectBootMediaGuid), END }),
                  false },
                { "vendor media not first", cat({ pci(1), vendor_hdr, guid_bytes(FirmwareDirectBootMediaGuid), END }),
                  false },
        };
        // The installed protocol points into these bytes, so they must outlive the handles' use.
        // Growing the outer vector moves the inner ones, which keeps their buffers, so earlier
        // pointers stay valid.
        std::vector<Bytes> keep;
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                EFI_HANDLE h = fw.handles.create();
                if (r.path) {
                        keep.push_back(*r.path);
                        fw.handles.install(h, DevicePathProtocolGuid, keep.back().data());
                }
                EXPECT_EQ(is_firmware_direct_boot(h), r.direct);
        }
}

/* An SMBIOS 3 entry point and a structure table with a BIOS Information structure. */
struct SmbiosWorld {
        // The entry point holds the raw address of table, and the firmware is given the address of
        // entry. After build(), bytes may be changed in place, but neither vector may be resized,
        // and the object must outlive its use.
        Bytes table, entry;
        // bios_ext2 becomes the second characteristics extension byte, at offset 0x13, whose bit 4
        // (0x10) marks a virtual machine. Without a value, the BIOS Information structure is left
        // out altogether and bios_length has no effect.
        void build(std::optional<uint8_t> bios_ext2, uint8_t bios_length = 0x1A, bool smbios3 = true) {
                table.clear();
                if (bios_ext2) {
                        Bytes t0(bios_length, 0);
                        t0[0] = 0;
                        t0[1] = bios_length;
                        // A structure of length 0x13 ends at offset 0x12, so it has no such byte
                        // to set. The "too short" row relies on this.
                        if (bios_length > 0x13)
                                t0[0x13] = *bios_ext2;
                        table.insert(table.end(), t0.begin(), t0.end());
                        // Two zero bytes close the empty string area that follows a structure.
                        // They are not counted in its length: a length of 0x1A takes up 28 bytes
                        // in the table.
                        table.insert(table.end(), { 0, 0 });
                }
                Bytes t1 = { 1, 4, 1, 0, 0, 0 }; /* system information, no strings */
                table.insert(table.end(), t1.begin(), t1.end());
                Bytes tend = { 127, 4, 2, 0, 0, 0 };
                table.insert(table.end(), tend.begin(), tend.end());
                // Taken only after the last insert, because growing the vector can move its
                // storage.
                uint64_t addr = (uint64_t) (uintptr_t) table.data();
                if (smbios3) {
                        entry = Bytes(24, 0);
                        memcpy(entry.data(), "_SM3_", 5);
                        // An SMBIOS 3 entry point keeps the table size as 32 bits at 0x0C and the
                        // table address as 64 bits at 0x10.
                        uint32_t size = table.size();
                        memcpy(entry.data() + 0x0C, &size, 4);
                        memcpy(entry.data() + 0x10, &addr, 8);
                } else {
                        entry = Bytes(31, 0);
                        memcpy(entry.data(), "_SM_", 4);
                        uint16_t size = table.size();
                        uint32_t addr32 = (uint32_t) addr;
                        memcpy(entry.data() + 0x16, &size, 2);
                        memcpy(entry.data() + 0x18, &addr32, 4);
                }
        }
};

TEST_F(VmmTest, VirtualMachineBitOfSmbios) {
        constexpr EFI_GUID smbios3 = { 0xf2fd1544, 0x9794, 0x4a2c, { 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94 } };
        // 0x18 has bit 0x10 set and 0x08 does not. The short row also passes 0x18, so its negative
        // answer can come only from the structure's length.
        struct Row {
                const char *name;
                std::optional<uint8_t> ext2;
                uint8_t length;
                bool vm;
        } rows[] = {
                { "vm bit", 0x18, 0x1A, true },
                { "no vm bit", 0x08, 0x1A, false },
                { "bios information too short", 0x18, 0x13, false },
                { "no bios information", std::nullopt, 0, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                SmbiosWorld s;
                s.build(r.ext2, r.length);
                // Drops the previous row's entry point, whose SmbiosWorld was destroyed at the end
                // of that iteration.
                fw.config_tables.clear();
                fw.add_config_table(smbios3, s.entry.data());
                EXPECT_EQ(smbios_describes_vm(), r.vm);
        }
        fw.config_tables.clear();
        fw.sync_config_tables();
        EXPECT_FALSE(smbios_describes_vm());
}

TEST_F(VmmTest, InVirtualMachineAsksOnce) {
        constexpr EFI_GUID smbios3 = { 0xf2fd1544, 0x9794, 0x4a2c, { 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94 } };
        SmbiosWorld s;
        // Sets the virtual-machine bit alone. The answer is cached by in_virtual_machine(), while
        // smbios_describes_vm() follows the tables on each call, as the row test above depends on.
        s.build(0x10);
        fw.add_config_table(smbios3, s.entry.data());
        EXPECT_TRUE(in_virtual_machine());
        /* The tables change; the answer does not. */
        s.table[0x13] = 0;
        EXPECT_TRUE(in_virtual_machine());
        // The cache holds 1 for a positive answer.
        EXPECT_EQ(vmm_cache, 1);
}

TEST_F(VmmTest, ShimRetainProtocol) {
        set_shim_retain_protocol();
        auto v = fw.variables.get(ShimLockGuid, u"ShimRetainProtocol");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->data, Bytes{ 1 });
        // EFI_VARIABLE_NON_VOLATILE is absent, so the variable does not survive a reset.
        EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
        /* A refused write is not reported. */
        fw.variables.remove(ShimLockGuid, u"ShimRetainProtocol");
        // The earlier copy was removed first, so finding no variable afterwards proves that this
        // write failed. The empty console shows that the failure stays silent.
        fw.variables.fail(fake::Variables::Op::Set, u"ShimRetainProtocol", EFI_WRITE_PROTECTED);
        set_shim_retain_protocol();
        EXPECT_FALSE(fw.variables.has(ShimLockGuid, u"ShimRetainProtocol"));
        EXPECT_EQ(fw.con_out.text(), "");
}

} // namespace
