/* The whole boot road as the tests see it: a unified image built in memory and loaded as the
 * world's image, its volume with addon and sidecar files, a kernel the fake loader starts, and what
 * that kernel received. Every test of the road derives from RoadTest, so that a new step of the
 * road adds rows, not a fixture. */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-shell.h"
#include "pe-builder.h"

namespace fake {

using Sections = std::vector<PeBuilderSection>;

/* A kernel the fake loader takes and starts, laid out as in memory; its ".text", the first section
 * after one page of headers, is filled with marker, so that the kernel's entry can tell which
 * ".linux" it came from. */
inline constexpr size_t KERNEL_TEXT_OFFSET = 0x1000;
std::vector<uint8_t> kernel_image(uint8_t marker = 0x4b);
PeBuilderSection linux_section(uint8_t marker = 0x4b);

/* The unified image: the stub's own sections first, then the given ones in order. */
PeImage build_uki(const Sections &sections);

/* An addon file: sections aligned alike in the file and in memory, since the fake loader takes a
 * file's bytes as the loaded image. */
std::vector<uint8_t> addon_file(const Sections &sections);

/* What the kernel saw once started. */
struct KernelView {
        bool ran = false;
        uint8_t marker = 0;
        std::optional<std::u16string> load_options; /* unset: none given */
        EFI_STATUS initrd_lookup = EFI_NOT_STARTED;
        std::vector<uint8_t> initrd;
        const void *initrd_address = nullptr; /* where the initrd service reads from */
        std::map<EFI_PHYSICAL_ADDRESS, Memory::PageBlock> pages; /* page allocations held */
        std::vector<const void *> archives; /* pool blocks that hold a newc archive */
        std::string log;                    /* what the road had logged by then */
        std::vector<EFI_CONFIGURATION_TABLE> config_tables; /* the configuration tables in place */
        std::optional<std::vector<uint8_t>> devicetree; /* RoadTest::devicetree_table_bytes() */
};

} // namespace fake

class RoadTest : public FirmwareTest {
public:
        using FirmwareTest::fw;
        fake::PeImage image;
        fake::Sections image_sections;
        fake::Volume *volume = nullptr; /* the image's own volume, once installed on one */
        std::vector<uint8_t> image_path;
        fake::ShellParameters shell;
        fake::KernelView view;
        EFI_STATUS kernel_returns = EFI_SUCCESS;
        std::vector<EFI_HANDLE> addon_handles; /* every handle the loader gave an image loaded by path */

        static constexpr const char16_t *GLOBAL_ADDONS = u"\\loader\\addons";
        static constexpr const char16_t *GLOBAL_CREDENTIALS = u"\\loader\\credentials";

        void SetUp() override;
        /* A fresh world in place of this one, with the fixture's own state cleared: for tests that
         * boot many worlds in a row (each unchecked for leaks; the caller checks what it wants). */
        void reset_world();
        /* What the world's loader does with every image it loads: images loaded by device path are
         * addons (the kernel comes from memory), noted so that none may ever be started. */
        void note_addon(const fake::Images::Image &img);
        void TearDown() override;

        /* The image as the firmware loaded it. */
        void use_image(const fake::Sections &sections);
        /* The same with ".linux" first. */
        void use_kernel_image(const fake::Sections &extra);
        /* Puts the image on a volume of its own at path, so that the road finds addons and sidecar
         * files beside it; the drop-in directory is path without boot counter + ".extra.d". The
         * volume's device path, when given, replaces a plain hardware node. */
        void install_on_volume(const std::u16string &path, const std::vector<uint8_t> &device_path = {});
        /* The same on the writable file system of the only partition of a GPT disk, an EFI System
         * Partition, as an image is installed in the field: the road's ESP is the image's volume. */
        void install_on_esp(const std::u16string &path);
        /* Frees the random-seed table the road installed: it is the kernel's, which keeps it, and
         * no leak of the road. */
        void release_kernel_tables();
        /* Load options as a boot manager passes them: the text and its NUL, or a chosen size. */
        void set_load_options(const std::u16string &text, std::optional<uint32_t> size = std::nullopt);

        /* A file on the image's volume that the image loader can also load by its device path. */
        void add_addon(const std::u16string &dir, const std::u16string &name, const std::vector<uint8_t> &file);
        void add_file(const std::u16string &path, const std::vector<uint8_t> &data);
        void scramble(const std::u16string &dir);

        /* Where a section of the image lies as loaded (the first of that name), or null. */
        const uint8_t *section_address(const std::string &name) const;
        /* The last section of that name given to use_image, as loaded. */
        std::vector<uint8_t> loaded_section(const std::string &name) const;

        EFI_STATUS boot();
        std::string log() const { return fw.con_out.text(); }
        bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }

        /* Nothing of the road is left behind: no image, no initrd service, no page. */
        void expect_clean_world();

        /* The devicetree table's blob: its totalsize bytes when it carries the devicetree magic,
         * else its bytes up to the end of the pages it lies in; none without a table. */
        std::optional<std::vector<uint8_t>> devicetree_table_bytes() const;

        std::u16string options_buffer;

private:
        EFI_STATUS kernel_entry(EFI_HANDLE h);
};
