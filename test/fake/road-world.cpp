/* The whole-road fixture: the unified image, its volume, the kernel and its view. */
#include "road-world.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "device-path-util.h"
#include "fake-files.h"
#include "fake-kernel.h"
#include "fdt-builder.h"
#include "gpt-builder.h"
#include "initrd.h"
#include "secure-boot.h"
#include "stub.h"
#include "util.h"

namespace fake {

// The SizeOfImage of 0x10000 makes the returned vector 64 KiB long, zeros after the marker bytes.
// kernel_entry reads one of those bytes back at KERNEL_TEXT_OFFSET.
std::vector<uint8_t> kernel_image(uint8_t marker) {
        PeBuilder b;
        b.size_of_image = 0x10000;
        b.section(".text", std::vector<uint8_t>(64, marker));
        return build_pe(b).memory;
}

PeBuilderSection linux_section(uint8_t marker) {
        return { ".linux", kernel_image(marker) };
}

// The two leading sections take one page each, at 0x1000 and 0x2000, so the first given section
// lies at 0x3000 unless it sets its own address.
PeImage build_uki(const Sections &sections) {
        PeBuilder b;
        b.section(".text", std::vector<uint8_t>(256, 0xd5));
        b.section(".data", std::vector<uint8_t>(64, 0));
        for (const PeBuilderSection &s : sections)
                b.sections.push_back(s);
        return build_pe(b);
}

// Equal alignments make file and memory positions advance in step, but only while VirtualSize
// agrees with the data. A section whose VirtualSize cuts its data, or spans more pages than it
// while others follow, breaks the match, which the comparison below reports.
std::vector<uint8_t> addon_file(const Sections &sections) {
        PeBuilder b;
        b.file_alignment = b.section_alignment;
        b.sections = sections;
        PeImage img = build_pe(b);
        EXPECT_LE(img.file.size(), img.memory.size());
        // EXPECT_LE does not stop the function, so this keeps the iterator below from running past
        // the end of the memory layout.
        if (img.file.size() <= img.memory.size())
                EXPECT_EQ(img.file, std::vector<uint8_t>(img.memory.begin(),
                                                         img.memory.begin() + (ptrdiff_t) img.file.size()));
        return img.file;
}

} // namespace fake

void RoadTest::SetUp() {
        FirmwareTest::SetUp();
        security_override = {};
        fw.images.on_load = [this](fake::Images::Image &img) {
                note_addon(img);
                return EFI_SUCCESS;
        };
        fw.images.entry = [this](EFI_HANDLE h) { return kernel_entry(h); };
}

// The order matters: the shell is uninstalled and memory released while the old firmware still
// exists, and the buffers its loaded image points into are cleared only after it is gone. The new
// firmware is built at the same address, so references to fw stay good, but it has no hooks and
// needs them set again as in SetUp.
void RoadTest::reset_world() {
        if (shell.installed)
                shell.uninstall(fw);
        fw.memory.release_all();
        fw.deactivate();
        fw.~Firmware();
        new (&fw) fake::Firmware();
        fw.activate();
        image = {};
        image_sections.clear();
        volume = nullptr;
        image_path.clear();
        shell = {};
        view = {};
        kernel_returns = EFI_SUCCESS;
        addon_handles.clear();
        options_buffer.clear();
        security_override = {};
        fw.images.on_load = [this](fake::Images::Image &img) {
                note_addon(img);
                return EFI_SUCCESS;
        };
        fw.images.entry = [this](EFI_HANDLE h) { return kernel_entry(h); };
}

// A kernel loaded from memory has no file path and is passed over. Handles stay listed after their
// image is unloaded, so TearDown can compare them with every start call.
void RoadTest::note_addon(const fake::Images::Image &img) {
        if (!img.file.empty())
                addon_handles.push_back(img.handle);
}

void RoadTest::TearDown() {
        /* No addon image outlives its inspection, and none is ever started. */
        EXPECT_TRUE(fw.images.images.empty());
        for (const fake::Images::Call &s : fw.images.start_calls)
                EXPECT_EQ(std::count(addon_handles.begin(), addon_handles.end(), s.handle), 0);
        if (shell.installed)
                shell.uninstall(fw);
        fw.images.on_load = nullptr;
        fw.images.entry = nullptr;
        security_override = {};
        // Done before the base teardown, so that the table the kernel would have kept is no longer
        // allocated by then.
        if (!fw.halted)
                release_kernel_tables();
        FirmwareTest::TearDown();
}

// Everything is copied into view here because the road may free or uninstall it once the kernel
// returns. The status returned is the test's choice, so a kernel that fails can be played too.
EFI_STATUS RoadTest::kernel_entry(EFI_HANDLE h) {
        /* The kernel is not the code under test: its own calls are not swept. */
        bool sweeping = fw.failure_points.armed;
        fw.failure_points.armed = false;
        view.ran = true;
        view.log = fw.con_out.text();
        // Taken before the kernel's own calls below, so that the snapshot shows just what the road
        // held at the start.
        view.pages = fw.memory.pages;
        view.config_tables = fw.config_tables;
        // Blocks shorter than the six-character archive magic are skipped, which keeps the
        // comparison in bounds. The addresses are for comparing; the blocks may be freed later.
        for (const auto &[p, b] : fw.memory.pool)
                if (b.size >= 6 && std::memcmp(p, "070701", 6) == 0)
                        view.archives.push_back(p);

        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
        EXPECT_EQ(BS->HandleProtocol(h, &LoadedImageProtocolGuid, (void **) &li), EFI_SUCCESS);
        if (li) {
                if (li->ImageSize > fake::KERNEL_TEXT_OFFSET)
                        view.marker = ((const uint8_t *) li->ImageBase)[fake::KERNEL_TEXT_OFFSET];
                if (li->LoadOptions) {
                        /* The road hands the text with its NUL, sized in bytes. */
                        EXPECT_GE(li->LoadOptionsSize, 2u);
                        EXPECT_EQ(li->LoadOptionsSize % 2, 0u);
                        const char16_t *o = (const char16_t *) li->LoadOptions;
                        EXPECT_EQ(o[li->LoadOptionsSize / 2 - 1], 0);
                        // For "abc" the size is 8 bytes: 8 / 2 - 1 = 3 characters are kept and the
                        // one at index 3 is the NUL.
                        view.load_options = std::u16string(o, li->LoadOptionsSize / 2 - 1);
                }
        }

        EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
        view.initrd_lookup = fake::kernel_fetch_initrd(&view.initrd, &lf);
        // The cast treats the protocol interface as the start of an InitrdRegistration, so it
        // holds only for an initrd that the road itself registered.
        if (lf)
                view.initrd_address = ((const InitrdRegistration *) lf)->address;

        view.devicetree = devicetree_table_bytes();
        // Restored before returning, so that the road's cleanup after a returning kernel is swept
        // again.
        fw.failure_points.armed = sweeping;
        return kernel_returns;
}

// Three results are kept apart: nullopt when no table is installed, an empty vector when there is
// one with neither the magic nor known pages to bound it, and otherwise its bytes.
std::optional<std::vector<uint8_t>> RoadTest::devicetree_table_bytes() const {
        const uint8_t *dt = (const uint8_t *) lookup_config_table(&DtbTableGuid);
        if (!dt)
                return std::nullopt;

        /* A copy the road installed lies in pages, which bound what can be read of it. */
        const uint8_t *end = nullptr;
        for (const auto &[addr, block] : fw.memory.pages) {
                const uint8_t *start = (const uint8_t *) (uintptr_t) addr;
                if (dt >= start && dt < start + block.n_pages * EFI_PAGE_SIZE)
                        end = start + block.n_pages * EFI_PAGE_SIZE;
        }
        // The first 8 bytes hold the magic and the total size, enough to decide how much to copy.
        std::vector<uint8_t> header(dt, dt + 8);
        if (fake::fdt_get(header, fake::FDT_MAGIC_AT) == 0xd00dfeed) {
                const uint8_t *blob_end = dt + fake::fdt_get(header, fake::FDT_TOTALSIZE_AT);
                // A total size larger than the pages is cut at their end, so a damaged header
                // cannot cause a read beyond them. Outside known pages the total size is the only
                // bound.
                return std::vector<uint8_t>(dt, end ? std::min(end, blob_end) : blob_end);
        }
        if (!end)
                return std::vector<uint8_t>{};
        return std::vector<uint8_t>(dt, end);
}

// The firmware's loaded image points straight into image.memory, so that vector must not be
// resized or replaced except through here. The given sections are kept for loaded_section.
void RoadTest::use_image(const fake::Sections &sections) {
        image_sections = sections;
        image = fake::build_uki(sections);
        fw.loaded_image.ImageBase = image.memory.data();
        fw.loaded_image.ImageSize = image.memory.size();
}

void RoadTest::use_kernel_image(const fake::Sections &extra) {
        fake::Sections s = { fake::linux_section() };
        s.insert(s.end(), extra.begin(), extra.end());
        use_image(s);
}

// image_path is a member because FilePath points into it and must stay valid through the boot.
// Call this or install_on_esp before adding files, which need the volume.
void RoadTest::install_on_volume(const std::u16string &path, const std::vector<uint8_t> &device_path) {
        volume = &fw.files.add_volume(device_path.empty()
                                              ? std::vector<uint8_t>{ 0x01, 0x05, 0x05, 0x00, 0x01, 0x7f, 0xff, 0x04, 0x00 }
                                              : device_path);
        image_path = fake::file_path_device_path(path);
        fw.loaded_image.DeviceHandle = volume->handle;
        fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
}

void RoadTest::install_on_esp(const std::u16string &path) {
        constexpr EFI_GUID unique = EFI_GUID_DEF(0x2b7a1e9d, 0x4c5f, 0x4e8a, 0x9b, 0x1d, 0x0f, 0x3e, 0x5a, 0x7c, 0x9e, 0x21);
        fake::GptBuilder b;
        // The default of 4096 blocks would end before the partition does. With 8192, the backup
        // header sits in block 8191 and its 32 blocks of entries before it, clear of the
        // partition's end at 8000.
        b.n_blocks = 8192;
        b.partition(EspPartitionTypeGuid, unique, 2048, 8000);
        fake::Disk &disk = fw.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), fake::build_gpt(b).bytes);
        // The node repeats the start, length and unique GUID of the table entry. Ends are
        // inclusive, so the length is 8000 - 2048 + 1 = 5953 blocks; change both places together.
        volume = fw.disks.add_partition(disk, fake::hard_drive_node(1, 2048, 8000 - 2048 + 1, unique)).volume;
        volume->writable = true;
        image_path = fake::file_path_device_path(path);
        fw.loaded_image.DeviceHandle = volume->handle;
        fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
}

void RoadTest::release_kernel_tables() {
        // Loops over a copy, since removing a table changes the firmware's own list. The table is
        // removed before its memory is freed, so no entry points at freed pool.
        for (const EFI_CONFIGURATION_TABLE &t : std::vector<EFI_CONFIGURATION_TABLE>(fw.config_tables))
                if (efi_guid_equal(&t.VendorGuid, &LinuxRandomSeedTableGuid) && fw.memory.is_pool(t.VendorTable)) {
                        BS->InstallConfigurationTable(&LinuxRandomSeedTableGuid, nullptr);
                        BS->FreePool(t.VendorTable);
                }
}

// The text is kept in options_buffer because the firmware holds just a pointer to it. By default
// "abc" gives (3 + 1) * 2 = 8 bytes; a chosen size can cut the text, drop the NUL or be odd.
void RoadTest::set_load_options(const std::u16string &text, std::optional<uint32_t> size) {
        options_buffer = text;
        fw.loaded_image.LoadOptions = options_buffer.data();
        fw.loaded_image.LoadOptionsSize = size ? *size : (uint32_t) ((text.size() + 1) * 2);
}

// The file is registered twice: on the volume, where a directory listing finds it, and with the
// image loader under the device path built from the same volume and path. Without the second, it
// could be found but not loaded by path.
void RoadTest::add_addon(const std::u16string &dir, const std::u16string &name, const std::vector<uint8_t> &file) {
        ASSERT_NE(volume, nullptr);
        std::u16string path = dir + u"\\" + name;
        volume->add_file(path, file);
        EFI_DEVICE_PATH *dp = nullptr;
        ASSERT_EQ(make_file_device_path(volume->handle, path.c_str(), &dp), EFI_SUCCESS);
        fw.images.add_file(dp, file);
        free_pool(dp);
}

void RoadTest::add_file(const std::u16string &path, const std::vector<uint8_t> &data) {
        ASSERT_NE(volume, nullptr);
        volume->add_file(path, data);
}

// Add the files first: a directory that is not found fails the test.
void RoadTest::scramble(const std::u16string &dir) {
        ASSERT_NE(volume, nullptr);
        fake::FileNode *d = volume->find(dir);
        ASSERT_NE(d, nullptr);
        d->scramble_listing();
}

// The pointer goes stale with the next use_image or reset_world. Names here are already cut to 8
// bytes, so a longer name finds nothing.
const uint8_t *RoadTest::section_address(const std::string &name) const {
        for (const auto &s : image.sections)
                if (s.name == name)
                        return image.memory.data() + s.virtual_address;
        return nullptr;
}

// Searches just the sections handed to use_image, so the ".text" and ".data" that build_uki adds
// are not found. A missing name fails the test and gives an empty vector.
std::vector<uint8_t> RoadTest::loaded_section(const std::string &name) const {
        std::optional<std::vector<uint8_t>> found;
        for (const fake::PeBuilderSection &s : image_sections)
                if (s.name == name)
                        found = fake::loaded_bytes(s);
        EXPECT_TRUE(found.has_value()) << name;
        return found.value_or(std::vector<uint8_t>{});
}

// The status alone does not tell whether the kernel started, since kernel_returns may be an error
// as well; view.ran does.
EFI_STATUS RoadTest::boot() {
        return stub_entry(fw.image_handle, &fw.st);
}

// Pool memory is not checked here, so a random-seed table left for the kernel does not count
// against the road.
void RoadTest::expect_clean_world() {
        EXPECT_TRUE(fw.images.images.empty());
        EXPECT_TRUE(fw.handles.with(LoadFile2ProtocolGuid).empty());
        EXPECT_EQ(fw.memory.page_allocations, fw.memory.page_frees);
        EXPECT_EQ(log_count, 0u);
}
