/* The boot road from the entry point to the kernel, and the arguments, profile and command line it
 * settles on the way. The world's loaded image is a unified image built in memory; its ".linux"
 * is a small kernel that the fake loader starts, and the kernel's entry records what it was given. */
#include "fake-firmware.h"
#include "bmp-builder.h"
#include "road-world.h"
#include "fake-kernel.h"
#include "fake-shell.h"
#include "fdt-builder.h"
#include "pe-builder.h"
#include "tpm-events.h"

#include <optional>

#include "initrd.h"
#include "secure-boot.h"
#include "stub.h"
#include "util.h"
#include "efi-string.h"
#include "log.h"
#include "cmdline.h"
#include "sections.h"
#include "initrd-assembly.h"
#include "measure.h"

namespace {

using fake::PeBuilderSection;
using Sections = std::vector<PeBuilderSection>;

using fake::bytes;

// Byte i is i × 13 + seed, cut to 8 bits. As 13 is odd, the values repeat only after 256 bytes, so
// shifted or lost bytes show up, and the seed tells two parts apart. pattern(5, 3) is 3, 16, 29,
// 42, 55, the numbers initrd_rows writes out.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (i * 13 + seed);
        return v;
}

using fake::KERNEL_TEXT_OFFSET;
using fake::build_uki;
using fake::kernel_image;
using fake::section;
// The marker is the byte at KERNEL_TEXT_OFFSET of the small kernel. An image can hold several
// .linux sections of the same size, and the tests read this byte to learn which of them was chosen
// or started.
PeBuilderSection linux_sec(uint8_t marker = 0x4b) {
        return fake::linux_section(marker);
}

// Off is stored as a variable with the value 0, not as a missing variable, and a later call
// overwrites an earlier one. Rows that run in one world therefore set it each time.
void set_secure_boot(fake::Firmware &fw, bool on) {
        fw.variables.set(EfiGlobalVariableGuid, u"SecureBoot", { (uint8_t) on });
}

using fake::TpmEvent;
using fake::tpm_events;
using fake::utf16z;

// A section's name is measured as 8-bit characters with the closing NUL, so ".linux" gives 7
// bytes.
std::vector<uint8_t> name_bytes(const std::string &name) {
        std::vector<uint8_t> v(name.begin(), name.end());
        v.push_back(0);
        return v;
}

// The form shared by the section and command line events. The zero is the field in which
// profile_event carries its number.
TpmEvent ipl(uint32_t pcr, const std::u16string &description, std::vector<uint8_t> data) {
        return { pcr, EV_IPL, 0, description, std::move(data) };
}
// The command line goes into PCR 12 with the same text as description and as data, so one argument
// is enough to build the expected event.
TpmEvent cmdline_event(const std::u16string &text) {
        return ipl(12, text, utf16z(text));
}
// The number is the selected profile as decimal text: u"1", or u"4294967295" for the base sections
// alone. It has another event type than the command line, though both go into PCR 12.
TpmEvent profile_event(const std::u16string &number) {
        return { 12, EV_EVENT_TAG, 0x13AED6DB, number, utf16z(number) };
}

// Keeps a null string apart from an empty one. The road treats the two differently, and a
// std::u16string cannot be built from null.
std::optional<std::u16string> str16(const char16_t *s) {
        if (!s)
                return std::nullopt;
        return std::u16string(s);
}

// The fixture for the road. RoadTest brings the image, the world and boot(), and the kernel's
// entry leaves what it saw in view. The one addition is the address of a section in the loaded
// image, by which a test can tell bytes handed over in place from a copy.
class StubTest : public RoadTest {
public:
        const uint8_t *section_bytes(const std::string &name) {
                return section_address(name);
        }
};

/* ---- The road ---- */

struct EarlyEndRow {
        const char *name;
        Sections sections;
        // Null when the image alone brings the early end. Otherwise it patches the built image,
        // shortens its reported size or passes arguments, so it has to run after use_image.
        std::function<void(StubTest &)> setup;
        EFI_STATUS status;
        // The text expected on the console. The status name at its end belongs to it, so a row
        // also checks which error was reported.
        const char *message;
};
void PrintTo(const EarlyEndRow &r, std::ostream *os) {
        *os << r.name;
}
class StubEarlyEndTest : public StubTest, public testing::WithParamInterface<EarlyEndRow> {};

// The base group is everything before the first .profile: kernel 0x10 and "base". Profile 0 brings
// only a command line and keeps the base kernel; profile 1 brings both, "second" and kernel 0x22.
// So @0 gives "first" with 0x10, @1 gives "second" with 0x22, and 4294967295 gives "base" with
// 0x10. Many tests below depend on these values.
const Sections two_profiles = {
        linux_sec(0x10), section(".cmdline", "base"),
        section(".profile", "ID=first"), section(".cmdline", "first"),
        section(".profile", "ID=second"), linux_sec(0x22), section(".cmdline", "second"),
};

// Profiles count from 0, so @2 asks two_profiles for a third one, and @1 asks for a second in an
// image that has none. The number 4294967295 stands for the base group alone and is not looked up
// as a profile, which is why its row gets past that search and fails for want of a kernel.
const EarlyEndRow early_end_rows[] = {
        { "no .linux", { section(".cmdline", "quiet"), section(".initrd", pattern(100, 1)) }, nullptr, EFI_NOT_FOUND,
          "Image lacks .linux section." },
        { "bad DOS magic", { linux_sec() }, [](StubTest &t) { t.image.patch16(0, 0x1234); }, EFI_LOAD_ERROR,
          "Unable to locate PE section table: Load error" },
        { "image cut before its section table", { linux_sec() },
          [](StubTest &t) { t.fw.loaded_image.ImageSize = t.image.section_table_offset; }, EFI_LOAD_ERROR,
          "Unable to locate PE section table: Load error" },
        { "profile 2 of two", two_profiles, [](StubTest &t) { t.set_load_options(u"@2 quiet"); }, EFI_NOT_FOUND,
          "Unable to locate embedded per-profile PE sections: Not found" },
        { "profile 1 of none", { linux_sec(), section(".cmdline", "base") },
          [](StubTest &t) { t.set_load_options(u"@1"); }, EFI_NOT_FOUND,
          "Unable to locate embedded per-profile PE sections: Not found" },
        { "profile 3 from the shell", two_profiles,
          [](StubTest &t) { t.shell.install(t.fw, { u"uki.efi", u"@3", u"quiet" }); }, EFI_NOT_FOUND,
          "Unable to locate embedded per-profile PE sections: Not found" },
        /* The base sections alone, and the kernel lives only in the profile. */
        { "base only, .linux in a profile", { section(".cmdline", "base"), section(".profile", "ID=a"), linux_sec() },
          [](StubTest &t) { t.set_load_options(u"@4294967295"); }, EFI_NOT_FOUND, "Image lacks .linux section." },
};

TEST_P(StubEarlyEndTest, ReturnsWithNothingLoaded) {
        const EarlyEndRow &r = GetParam();
        // The image has to exist before the row's setup, which may patch its bytes or cut its
        // size.
        use_image(r.sections);
        if (r.setup)
                r.setup(*this);

        EXPECT_EQ(boot(), r.status);
        EXPECT_TRUE(logged(r.message)) << fw.con_out.text();
        // The road gives up before it loads a kernel or allocates a page, so there is nothing to
        // undo beyond its pool buffers.
        EXPECT_TRUE(fw.images.load_calls.empty());
        EXPECT_FALSE(view.ran);
        EXPECT_EQ(fw.memory.page_allocations, 0u);
        /* The one message was given its time to be read before control went back. */
        EXPECT_EQ(fw.stalls, (std::vector<uint64_t>{ 2500000 }));
        expect_clean_world();
        // Done for each row, although only one of them installs the shell.
        shell.uninstall(fw);
}

INSTANTIATE_TEST_SUITE_P(Rows, StubEarlyEndTest, testing::ValuesIn(early_end_rows));

TEST_F(StubTest, NoLoadedImageProtocol) {
        /* The handle keeps another protocol, so that it outlives the removal. */
        fw.handles.install(fw.image_handle, DevicePathProtocolGuid, (void *) fake::initrd_media_path);
        ASSERT_TRUE(fw.handles.uninstall(fw.image_handle, LoadedImageProtocolGuid, &fw.loaded_image));
        // The handle is still known and merely lacks the protocol, which the firmware answers with
        // Unsupported. A handle that had vanished with its last protocol would be an invalid
        // parameter and a different message.
        EXPECT_EQ(boot(), EFI_UNSUPPORTED);
        EXPECT_TRUE(logged("Error getting a LoadedImageProtocol handle: Unsupported")) << fw.con_out.text();
        EXPECT_TRUE(fw.images.load_calls.empty());
        expect_clean_world();
}

/* The initrd as the kernel fetches it: none, one handed over in place, or several joined. */
struct InitrdRow {
        const char *name;
        std::vector<uint8_t> ucode, initrd; /* empty: no such section */
        std::vector<uint8_t> expected;      /* what the kernel reads */
        bool in_place;                      /* the bytes are the section itself, no pages */
};
void PrintTo(const InitrdRow &r, std::ostream *os) {
        *os << r.name;
}
class StubInitrdTest : public StubTest, public testing::WithParamInterface<InitrdRow> {};

// Appends each part and pads the total to a multiple of 4 with zeros. The total was a multiple
// before, so this equals padding each part by itself: 5 bytes become 8, and 6 more make 14, which
// become 16.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto &p : parts) {
                v.insert(v.end(), p.begin(), p.end());
                v.resize((v.size() + 3) / 4 * 4, 0);
        }
        return v;
}

// A single part is handed over as it is, with no padding: 1001 bytes stay 1001. Only joining
// copies and pads, and .ucode then comes before .initrd, although both would fit in the other
// order. Two parts of 4096 bytes need no padding and give 8192.
const InitrdRow initrd_rows[] = {
        { "none", {}, {}, {}, false },
        { "only .initrd", {}, pattern(1001, 7), pattern(1001, 7), true },
        { "only .ucode", pattern(5, 3), {}, pattern(5, 3), true },
        /* ucode, three zero bytes, the initrd at offset 8, two zero bytes: 16 in all. */
        { ".ucode of 5 and .initrd of 6", pattern(5, 3), pattern(6, 9),
          { 3, 16, 29, 42, 55, 0, 0, 0, 9, 22, 35, 48, 61, 74, 0, 0 }, false },
        { "page-sized parts", pattern(4096, 1), pattern(4096, 2), joined({ pattern(4096, 1), pattern(4096, 2) }),
          false },
};

TEST_P(StubInitrdTest, WhatTheKernelFetches) {
        const InitrdRow &r = GetParam();
        // A section is added only for bytes that are there. An empty vector means that the image
        // lacks the section, not that it has one of length 0.
        Sections s = { linux_sec() };
        if (!r.ucode.empty())
                s.push_back(section(".ucode", r.ucode));
        if (!r.initrd.empty())
                s.push_back(section(".initrd", r.initrd));
        use_image(s);

        EXPECT_EQ(boot(), EFI_SUCCESS);
        ASSERT_TRUE(view.ran);
        // Without any part no initrd is offered at all: the kernel's lookup fails with Not found
        // instead of yielding one of length 0.
        if (r.expected.empty()) {
                EXPECT_EQ(view.initrd_lookup, EFI_NOT_FOUND);
        } else {
                EXPECT_EQ(view.initrd_lookup, EFI_SUCCESS);
                EXPECT_EQ(view.initrd, r.expected);
        }
        if (r.in_place) {
                // Equal contents would not tell a copy from the section itself; the address does.
                // The .ucode section is asked for when the row has one, as an in-place row has
                // exactly one of the two.
                EXPECT_EQ(view.initrd_address, section_bytes(r.ucode.empty() ? ".initrd" : ".ucode"));
                EXPECT_EQ(fw.memory.page_allocations, 0u);
        } else if (!r.expected.empty()) {
                /* One run of whole pages, held while the kernel ran and freed when it came back. */
                EXPECT_EQ(fw.memory.page_allocations, 1u);
                EXPECT_EQ(view.pages.size(), 1u);
        } else
                EXPECT_EQ(fw.memory.page_allocations, 0u);
        expect_clean_world();
}

INSTANTIATE_TEST_SUITE_P(Rows, StubInitrdTest, testing::ValuesIn(initrd_rows));

TEST_F(StubTest, CombinePageCounts) {
        // Each length is rounded up to 4, then the sum is rounded up to pages of 4096. One part of
        // 12289 bytes becomes 12292, which needs 4 pages. For 4093, 1 and 2 the sum is 4096 + 4 +
        // 4 = 8 bytes into the second page. The length reported is the padded sum and not the size
        // of the pages.
        struct Row {
                std::vector<size_t> lengths;
                size_t n_pages, length;
        } rows[] = {
                { { 4096, 4096 }, 2, 8192 },
                { { 3 * 4096 + 1 }, 4, 3 * 4096 + 4 },
                { { 5, 6 }, 1, 16 },
                { { 4093, 1, 2 }, 2, 4096 + 4 + 4 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(testing::Message() << r.lengths.size() << " parts, first " << r.lengths[0]);
                std::vector<std::vector<uint8_t>> parts;
                std::vector<iovec> spans;
                std::vector<uint8_t> expected;
                for (size_t i = 0; i < r.lengths.size(); i++) {
                        // The seed follows the part's position, so parts joined in the wrong order
                        // would differ from the expected bytes.
                        parts.push_back(pattern(r.lengths[i], (uint8_t) (i + 1)));
                        expected.insert(expected.end(), parts.back().begin(), parts.back().end());
                        expected.resize((expected.size() + 3) / 4 * 4, 0);
                }
                for (auto &p : parts)
                        spans.push_back({ p.data(), p.size() });

                // The counter runs on from row to row, so the test compares it with its value just
                // before the call.
                size_t allocations = fw.memory.page_allocations;
                Pages pages = {};
                iovec out = {};
                ASSERT_EQ(combine_initrds(spans.data(), spans.size(), &pages, &out), EFI_SUCCESS);
                EXPECT_EQ(fw.memory.page_allocations, allocations + 1);
                EXPECT_EQ(pages.n_pages, r.n_pages);
                // Fatal, since looking up an unknown address below would throw instead of
                // reporting a failure.
                ASSERT_EQ(fw.memory.pages.count(pages.addr), 1u);
                EXPECT_EQ(fw.memory.pages.at(pages.addr).n_pages, r.n_pages);
                EXPECT_EQ(fw.memory.pages.at(pages.addr).type, EfiLoaderData);
                EXPECT_EQ(out.iov_base, PHYSICAL_ADDRESS_TO_POINTER(pages.addr));
                EXPECT_EQ(out.iov_len, r.length);
                // Covers the zero padding after each part too, which the kernel would read as part
                // of the initrd.
                EXPECT_EQ(std::vector<uint8_t>((uint8_t *) out.iov_base, (uint8_t *) out.iov_base + out.iov_len),
                          expected);
                // combine_initrds hands the pages to its caller, who frees them by the address and
                // count it filled in. Freed here, they do not pile up over the rows.
                BS->FreePages(pages.addr, pages.n_pages);
        }
}

TEST_F(StubTest, CombineOverflowAllocatesNothing) {
        // Four real bytes stand behind lengths close to the whole address space. The sums must
        // therefore be checked before any part is read, or the copying would run far past this
        // array.
        static uint8_t dummy[4];
        // With 64-bit sizes, SIZE_MAX − 3 is a multiple of 4 and passes the first rounding; 4 more
        // make 2^64, and alone it cannot be rounded to a page. The last row is the subtle one:
        // 2^63 + 2^63 wraps to 0 and 8 more give 8, which would look like a small initrd that fits
        // one page. So the sum has to be checked at each addition and not once at the end.
        struct Row {
                const char *name;
                std::vector<size_t> lengths;
        } rows[] = {
                { "one length that cannot be rounded to 4", { SIZE_MAX } },
                { "a sum past 64 bits", { SIZE_MAX - 3, 4 } },
                { "a sum that cannot be rounded to pages", { SIZE_MAX - 3 } },
                { "a sum that wraps to a small number", { SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1, 8 } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                std::vector<iovec> spans;
                for (size_t l : r.lengths)
                        spans.push_back({ dummy, l });
                Pages pages = {};
                iovec out = {};
                EXPECT_EQ(combine_initrds(spans.data(), spans.size(), &pages, &out), EFI_OUT_OF_RESOURCES);
                // On failure both outputs keep the zeros they came with, so a caller that frees by
                // the page count has nothing to free.
                EXPECT_EQ(out.iov_base, nullptr);
                EXPECT_EQ(pages.n_pages, 0u);
        }
        // Checked once after the loop, which works because the counter covers the whole test.
        EXPECT_EQ(fw.memory.page_allocations, 0u);
        EXPECT_EQ(fw.con_out.text(), "");
}

/* The joined initrd is as large as the pieces, which come from the disk and the addons: pages the
 * firmware cannot give end the road with a status, silently, and not the machine. */
TEST_F(StubTest, JoinThatCannotBeAllocatedEndsTheRoad) {
        // Two parts are needed: a single one would be handed over in place and would not ask for
        // pages.
        use_image({ linux_sec(), section(".ucode", pattern(5, 3)), section(".initrd", pattern(6, 9)) });
        fw.memory.fail_all_pages = true;

        EFI_STATUS err = EFI_SUCCESS;
        // run_to_halt returns false when the function comes back by itself, so this line is what
        // tells a returned status from a halted machine.
        EXPECT_FALSE(fw.run_to_halt([&] { err = boot(); }));
        EXPECT_EQ(err, EFI_OUT_OF_RESOURCES);
        EXPECT_FALSE(view.ran);
        // Requests are recorded even when they fail. A count of 1 shows that the road asked once
        // and did not try again.
        EXPECT_EQ(fw.memory.page_requests.size(), 1u);
        EXPECT_EQ(fw.con_out.text(), "");
        expect_clean_world();
}

TEST_F(StubTest, KernelStatusReachesTheFirmware) {
        // The sections give the road buffers to clean up: joined pages for the two initrd parts
        // and a string for .uname, beside the copy of the command line. A failing kernel must not
        // cost any of them.
        use_image({ linux_sec(), section(".ucode", pattern(5, 3)), section(".initrd", pattern(6, 9)), section(".uname", "6.1.0") });
        set_load_options(u"quiet");
        // The kernel runs and comes back with an error, which differs from a kernel that cannot be
        // loaded: view.ran is set here.
        kernel_returns = EFI_ABORTED;

        EXPECT_EQ(boot(), EFI_ABORTED);
        ASSERT_TRUE(view.ran);
        EXPECT_EQ(view.load_options, u"quiet");
        EXPECT_TRUE(logged("Error starting kernel image: Aborted")) << fw.con_out.text();
        /* Nothing was logged before the kernel started; its failure was, and that pause came last. */
        EXPECT_EQ(fw.stalls, (std::vector<uint64_t>{ 2500000 }));
        expect_clean_world();
        /* The fixture checks that every pool buffer of the road was freed. */
}

/* ---- The devicetree ---- */

/* The image's devicetree reaches the kernel through the devicetree table (".dtbauto" when one
 * names the firmware's board), and the firmware's own table is back once the kernel returns. */
TEST_F(StubTest, DevicetreeOnTheRoad) {
        // Four trees with different compatible lists, so that their bytes tell which one arrived.
        // for_us shares "vendor,board-a" with the firmware's own tree and for_other shares nothing
        // with it.
        const std::vector<uint8_t> firmware_dt = fake::fdt_with_compatible({ "vendor,board-a" });
        const std::vector<uint8_t> dtb = fake::fdt_with_compatible({ "vendor,plain" });
        const std::vector<uint8_t> for_other = fake::fdt_with_compatible({ "other,board" });
        const std::vector<uint8_t> for_us = fake::fdt_with_compatible({ "vendor,board-a", "vendor,soc" });
        struct Row {
                const char *what;
                Sections sections;
                // Whether the firmware publishes a tree of its own. It is what the .dtbauto
                // candidates are matched against, and what has to be back in the table afterwards.
                bool firmware_devicetree;
                EFI_STATUS kernel_returns;
                // Unset when the kernel should find no devicetree table at all. With a firmware
                // tree and none in the image, it finds the firmware's.
                std::optional<std::vector<uint8_t>> kernel_sees;
                std::vector<std::vector<uint8_t>> measured_devicetrees; /* PCR 11 contents, in order */
        } rows[] = {
                { ".dtb", { linux_sec(), section(".dtb", dtb) }, true, EFI_SUCCESS, dtb, { dtb } },
                { ".dtbauto for the firmware's board",
                  { linux_sec(), section(".dtb", dtb), section(".dtbauto", for_other), section(".dtbauto", for_us) },
                  true, EFI_SUCCESS, for_us, { dtb, for_us } },
                { "no .dtbauto for the firmware's board",
                  { linux_sec(), section(".dtb", dtb), section(".dtbauto", for_other) }, true, EFI_SUCCESS, dtb,
                  { dtb } },
                /* Without a firmware devicetree (and without hardware IDs) no candidate is chosen. */
                { "no firmware devicetree", { linux_sec(), section(".dtb", dtb), section(".dtbauto", for_us) }, false,
                  EFI_SUCCESS, dtb, { dtb } },
                { "no firmware devicetree and no .dtb", { linux_sec(), section(".dtbauto", for_us) }, false, EFI_SUCCESS,
                  std::nullopt, {} },
                { "no devicetree at all", { linux_sec() }, true, EFI_SUCCESS, firmware_dt, {} },
                { "the kernel fails", { linux_sec(), section(".dtb", dtb) }, true, EFI_LOAD_ERROR, dtb, { dtb } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // Removes the table that the row before published, as it points into that row's
                // own buffer, which is gone by now.
                fw.config_tables.clear();
                fw.sync_config_tables();
                fw.tcg2.extends.clear();
                fw.tcg2.set_present(true);
                view = {};
                kernel_returns = r.kernel_returns;
                // Words instead of bytes keep the tree aligned to 4. The one extra word takes the
                // remainder of a size that is not a multiple of 4: 42 bytes need 11 words, and 42
                // / 4 + 1 is 11.
                std::vector<uint32_t> own(firmware_dt.size() / 4 + 1);
                memcpy(own.data(), firmware_dt.data(), firmware_dt.size());
                if (r.firmware_devicetree)
                        fw.add_config_table(DtbTableGuid, own.data());
                use_image(r.sections);

                EXPECT_EQ(boot(), r.kernel_returns);
                ASSERT_TRUE(view.ran);
                EXPECT_EQ(view.devicetree, r.kernel_sees);
                // A section is measured as two events with the same description, first its name
                // and then its content. The longest name, ".dtbauto" with its NUL, has 9 bytes, so
                // the size test drops the names and keeps the trees. A .dtbauto that was not
                // chosen leaves no event here, while the plain .dtb is measured even when a
                // .dtbauto takes its place.
                std::vector<std::vector<uint8_t>> measured;
                for (const TpmEvent &e : tpm_events(fw, 11))
                        if ((e.description == u".dtb" || e.description == u".dtbauto") && e.data.size() > 9)
                                measured.push_back(e.data);
                EXPECT_EQ(measured, r.measured_devicetrees);

                /* The firmware's view is as before the boot, and every copy is gone. */
                EXPECT_EQ(lookup_config_table(&DtbTableGuid), r.firmware_devicetree ? (void *) own.data() : nullptr);
                EXPECT_TRUE(fw.memory.pages.empty());
                fw.con_out.clear();
                // The row with the failing kernel logs a message, and the count would carry over
                // to whatever follows, so it is reset along with the console text.
                log_count = 0;
        }
        // The last row's table still points to its local buffer, so it is taken out before the
        // world is torn down.
        fw.config_tables.clear();
        fw.sync_config_tables();
}

/* The image lies on the ESP, which holds a seed file: the seed is renewed on the way, and the
 * kernel starts with the new seed table in place. */
TEST_F(StubTest, RandomSeedRefreshedBeforeTheKernel) {
        install_on_esp(u"\\EFI\\Linux\\uki.efi");
        std::vector<uint8_t> old_seed = pattern(48, 1);
        add_file(u"\\loader\\random-seed", old_seed);
        // The renewal draws on the firmware's random number generator, so it has to be present and
        // working.
        fw.rng.set(fake::Rng::Mode::Succeed);
        use_kernel_image({});

        EXPECT_EQ(boot(), EFI_SUCCESS);
        ASSERT_TRUE(view.ran);
        // Fatal, as the next lines read the first entry. One entry also means that the seed is the
        // only table the road added.
        ASSERT_EQ(view.config_tables.size(), 1u);
        EXPECT_TRUE(efi_guid_equal(&view.config_tables[0].VendorGuid, &LinuxRandomSeedTableGuid));
        // The kernel gets 32 bytes, whatever the length of the file: this one has 48.
        EXPECT_EQ(((const RandomSeedTable *) view.config_tables[0].VendorTable)->size, 32u);
        const std::vector<uint8_t> &file = volume->find(u"\\loader\\random-seed")->data;
        ASSERT_EQ(file.size(), 48u);
        // The first 32 bytes must be new, so that the next boot does not start from the same seed.
        EXPECT_NE(std::vector<uint8_t>(file.begin(), file.begin() + 32),
                  std::vector<uint8_t>(old_seed.begin(), old_seed.begin() + 32));
        // The file keeps its 48 bytes and the 16 beyond the new seed become zero. Nothing of the
        // old seed stays readable on the disk.
        EXPECT_EQ(std::vector<uint8_t>(file.begin() + 32, file.end()), std::vector<uint8_t>(16, 0));
        EXPECT_EQ(view.log, "");
}

/* ---- The splash, and the console mode around the kernel ---- */

struct SplashRoadRow {
        const char *name;
        bool graphics_output;
        std::optional<std::vector<uint8_t>> splash; /* the .splash section */
        EFI_STATUS load_failure;                    /* the kernel cannot be loaded */
        bool picture_drawn;                         /* the picture was on the screen for the kernel */
        bool background_drawn;                      /* or only the background */
};
void PrintTo(const SplashRoadRow &r, std::ostream *os) {
        *os << r.name;
}
class StubSplashTest : public StubTest, public testing::WithParamInterface<SplashRoadRow> {};

// A picture of one colour, which the test can recognise by counting pixels. The cast widens the
// product before it is taken, as both sides are 32 bits wide.
std::vector<uint8_t> splash_picture(uint32_t width, uint32_t height) {
        fake::BmpBuilder b;
        b.width = width;
        b.height = height;
        b.pixels.assign((size_t) width * height, 0x336699);
        return b.build();
}

// No trouble with the splash ends the boot: the rows with a missing screen, a malformed file or an
// oversized picture still start the kernel. Sixty bytes of 0x42 begin with "B" but lack the "M",
// so that file is refused with the screen untouched. A width of 40 on a screen of 32 passes the
// parser and fails after the background fill.
const SplashRoadRow splash_road_rows[] = {
        { "picture", true, splash_picture(4, 2), EFI_SUCCESS, true, false },
        { "no .splash", true, std::nullopt, EFI_SUCCESS, false, false },
        { "no Graphics Output", false, splash_picture(4, 2), EFI_SUCCESS, false, false },
        { "malformed picture", true, std::vector<uint8_t>(60, 0x42), EFI_SUCCESS, false, false },
        { "picture wider than the screen", true, splash_picture(40, 2), EFI_SUCCESS, false, true },
        { "kernel not loadable", true, splash_picture(4, 2), EFI_LOAD_ERROR, true, false },
};

TEST_P(StubSplashTest, ShownBeforeTheKernelAndTextModeAfter) {
        const SplashRoadRow &r = GetParam();
        Sections sections = { linux_sec() };
        if (r.splash)
                sections.push_back(section(".splash", *r.splash));
        use_image(sections);
        // Set only for rows that want a screen, as the world has no Graphics Output until then.
        if (r.graphics_output)
                fw.gop.set(32, 16);
        fw.console_control.set_present(true);
        fw.images.load_failure = r.load_failure;

        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> screen_at_start;
        EFI_CONSOLE_CONTROL_SCREEN_MODE mode_at_start = EfiConsoleControlScreenMaxValue;
        // Copied before the entry is replaced, and captured by value below. A wrapper that looked
        // the entry up again would find itself and call itself without end.
        auto kernel = fw.images.entry;
        // The kernel's start is the moment to look: the splash is over, and the road has not yet
        // put the console back into text mode, which it does by the time boot returns.
        fw.images.entry = [&, kernel](EFI_HANDLE h) {
                screen_at_start = fw.gop.screen;
                mode_at_start = fw.console_control.mode;
                return kernel(h);
        };

        EFI_STATUS err = boot();
        EXPECT_EQ(view.ran, r.load_failure == EFI_SUCCESS);
        if (r.load_failure != EFI_SUCCESS)
                EXPECT_EQ(err, r.load_failure);
        else {
                EXPECT_EQ(err, EFI_SUCCESS);
                /* The kernel found the console in graphics mode exactly when the picture was drawn. */
                EXPECT_EQ(mode_at_start, r.picture_drawn ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText);
        }
        // With a kernel that could not be loaded the wrapper never ran, so the screen is taken
        // now. The picture is expected there too, since the splash comes before the loading.
        if (!view.ran)
                screen_at_start = fw.gop.screen;
        if (r.graphics_output) {
                // A picture of 4 × 2 covers 8 of the 32 × 16 = 512 pixels and leaves 504 to the
                // background. When nothing is drawn both counts are 0, because the screen's first
                // content is neither of the two colours.
                size_t picture = 0, background = 0;
                for (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &p : screen_at_start) {
                        picture += p == EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ 0x99, 0x66, 0x33, 0 };
                        background += p == EFI_GRAPHICS_OUTPUT_BLT_PIXEL{};
                }
                EXPECT_EQ(picture, r.picture_drawn ? 8u : 0u);
                EXPECT_EQ(background, r.picture_drawn ? 32u * 16 - 8 : r.background_drawn ? 32u * 16 : 0u);
        }
        /* Back in text mode, whatever the splash did: switched only if it had been changed. */
        EXPECT_EQ(fw.console_control.mode, EfiConsoleControlScreenText);
        EXPECT_EQ(fw.console_control.set_mode_calls.size(), r.picture_drawn ? 2u : 0u);
        expect_clean_world();
}

INSTANTIATE_TEST_SUITE_P(Rows, StubSplashTest, testing::ValuesIn(splash_road_rows));

/* ---- Sections and profiles ---- */

TEST_F(StubTest, FindSectionsProfiles) {
        struct Row {
                const char *name;
                Sections sections;
                // UINT32_MAX selects the base group alone. Profile 0 is accepted even by an image
                // without profiles and then means the base group, while profile 1 is refused
                // there.
                uint32_t profile;
                EFI_STATUS status;
                const char *message;  /* logged on failure */
                // Null says that no .cmdline may be found. A profile replaces only the sections it
                // brings, so the base command line shows through a profile that has none.
                const char *cmdline;  /* the .cmdline found, null: none */
                uint8_t linux_marker; /* which .linux was found */
        } rows[] = {
                { "no profiles, profile 0", { linux_sec(1), section(".cmdline", "base") }, 0, EFI_SUCCESS, nullptr, "base",
                  1 },
                { "no profiles, base only", { linux_sec(1), section(".cmdline", "base") }, UINT32_MAX, EFI_SUCCESS, nullptr,
                  "base", 1 },
                { "no profiles, profile 1", { linux_sec(1), section(".cmdline", "base") }, 1, EFI_NOT_FOUND,
                  "Unable to locate embedded per-profile PE sections: Not found", nullptr, 0 },
                { "profile 0 overlays .cmdline", two_profiles, 0, EFI_SUCCESS, nullptr, "first", 0x10 },
                { "profile 1 overlays .cmdline and .linux", two_profiles, 1, EFI_SUCCESS, nullptr, "second", 0x22 },
                { "base only of two profiles", two_profiles, UINT32_MAX, EFI_SUCCESS, nullptr, "base", 0x10 },
                { "profile 2 of two", two_profiles, 2, EFI_NOT_FOUND,
                  "Unable to locate embedded per-profile PE sections: Not found", nullptr, 0 },
                { "profile without .cmdline keeps the base one",
                  { linux_sec(1), section(".cmdline", "base"), section(".profile", "ID=a"), section(".osrel", "x") }, 0,
                  EFI_SUCCESS, nullptr, "base", 1 },
                { "no .linux", { section(".cmdline", "base") }, 0, EFI_NOT_FOUND, "Image lacks .linux section.", nullptr,
                  0 },
                { ".linux only in a profile", { section(".profile", "ID=a"), linux_sec(7) }, 0, EFI_SUCCESS, nullptr,
                  nullptr, 7 },
                { ".linux only in a profile, base only", { section(".profile", "ID=a"), linux_sec(7) }, UINT32_MAX,
                  EFI_NOT_FOUND, "Image lacks .linux section.", nullptr, 0 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.con_out.clear();
                use_image(r.sections);
                // One entry more than there are sections. It starts as zero, and the last check of
                // the loop makes sure that find_sections leaves it so.
                PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
                EXPECT_EQ(find_sections(&fw.loaded_image, r.profile, sections), r.status);
                if (r.message) {
                        EXPECT_TRUE(logged(r.message)) << fw.con_out.text();
                        // After a failure the table is not looked at: its content has no meaning
                        // then.
                        continue;
                }
                EXPECT_EQ(fw.con_out.text(), "");
                const PeSectionLocation &c = sections[UKI_SECTION_CMDLINE];
                if (r.cmdline)
                        EXPECT_EQ(std::string((const char *) image.memory.data() + c.virtual_address, c.virtual_size),
                                  r.cmdline);
                else
                        EXPECT_EQ(c.virtual_size, 0u);
                const PeSectionLocation &l = sections[UKI_SECTION_LINUX];
                // Fatal, so that the marker is read only from a section known to be long enough to
                // hold it.
                ASSERT_EQ(l.virtual_size, 0x10000u);
                EXPECT_EQ(image.memory[l.virtual_address + KERNEL_TEXT_OFFSET], r.linux_marker);
                EXPECT_EQ(sections[_UKI_SECTION_MAX].virtual_size, 0u);
        }
        // The rows that fail have logged messages, and their count must not reach the end of the
        // test.
        log_count = 0;
}

TEST_F(StubTest, SectionToString) {
        struct Row {
                std::vector<uint8_t> data;
                // Unset leaves the size in memory to follow the data. The third row sets 5 for 11
                // bytes of data, which shows where reading has to stop.
                std::optional<uint32_t> virtual_size;
                std::optional<std::string> expected;
        } rows[] = {
                { bytes("6.1.0"), std::nullopt, "6.1.0" },
                { { '6', '.', '1', 0, 'x' }, std::nullopt, "6.1" },
                /* Bounded by the size in memory, not by the bytes that follow. */
                { bytes("6.1.0-extra"), 5, "6.1.0" },
                { {}, std::nullopt, std::nullopt },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(testing::Message() << r.data.size());
                Sections s = { linux_sec() };
                if (!r.data.empty()) {
                        s.push_back(section(".uname", r.data));
                        s.back().virtual_size = r.virtual_size;
                }
                use_image(s);
                PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
                ASSERT_EQ(find_sections(&fw.loaded_image, 0, sections), EFI_SUCCESS);
                // Copies the section up to its first NUL or its end, whichever comes first, and
                // adds a NUL of its own. The result is a pool buffer that the caller frees; a
                // missing section gives null, not an empty string.
                char *u = pe_section_to_str8(&fw.loaded_image, &sections[UKI_SECTION_UNAME]);
                EXPECT_EQ(u ? std::optional<std::string>(u) : std::nullopt, r.expected);
                free_pool(u);
        }
}

/* ---- Arguments and profile ---- */

struct LoadOptionsRow {
        const char *name;
        std::u16string options;
        // In bytes, not characters: u"quiet" with its NUL is 12. An odd size loses its last byte,
        // so 11 bytes give 5 characters, just as 10 do.
        std::optional<uint32_t> size; /* unset: the text and its NUL */
        uint32_t profile;
        // Unset means that no command line was passed, while an empty text was passed and held
        // nothing else. A selector alone gives the empty one.
        std::optional<std::u16string> cmdline;
};
void PrintTo(const LoadOptionsRow &r, std::ostream *os) {
        *os << r.name;
}
class CmdlineLoadOptionsTest : public StubTest, public testing::WithParamInterface<LoadOptionsRow> {};

// A selector is "@" at the very start, then digits, then a space or the end, with a value that
// fits 32 bits. Whatever breaks this stays in the text and leaves profile 0. A tab after the
// digits is no space, so "@7" and a tab remain text, and only the tidying afterwards turns the tab
// into a space. A first unit below the space character means that the options are no text at all
// and gives null, whereas text that starts with a space is tidied, even if nothing is left of it.
const LoadOptionsRow load_options_rows[] = {
        { "plain", u"root=/dev/vda2 quiet", std::nullopt, 0, u"root=/dev/vda2 quiet" },
        { "selector and text", u"@7 quiet", std::nullopt, 7, u"quiet" },
        { "selector alone", u"@7", std::nullopt, 7, u"" },
        { "selector and two spaces", u"@7  quiet", std::nullopt, 7, u"quiet" },
        { "selector with a letter", u"@7x quiet", std::nullopt, 0, u"@7x quiet" },
        { "selector past 32 bits", u"@4294967296 quiet", std::nullopt, 0, u"@4294967296 quiet" },
        { "selector past 64 bits", u"@18446744073709551616 quiet", std::nullopt, 0, u"@18446744073709551616 quiet" },
        { "at sign without digits", u"@ quiet", std::nullopt, 0, u"@ quiet" },
        { "largest selector", u"@4294967295", std::nullopt, 4294967295u, u"" },
        { "leading zeros", u"@0003 a", std::nullopt, 3, u"a" },
        { "selector after a space", u" @7", std::nullopt, 0, u"@7" },
        { "selector and a tab", u"@7\tquiet", std::nullopt, 0, u"@7 quiet" },
        { "tidied", u"  a\t\tb \r\n", std::nullopt, 0, u"a  b" },
        { "first unit 0x01", u"\x01quiet", std::nullopt, 0, std::nullopt },
        { "first unit 0x1f", u"\x1fquiet", std::nullopt, 0, std::nullopt },
        { "first unit NUL", std::u16string(u"\0quiet", 6), std::nullopt, 0, std::nullopt },
        { "size 1", u"quiet", 1, 0, std::nullopt },
        { "size 0", u"quiet", 0, 0, std::nullopt },
        { "10 bytes of a longer text", u"abcdefghij", 10, 0, u"abcde" },
        { "odd size", u"abcdefghij", 11, 0, u"abcde" },
        { "ends at the first NUL", std::u16string(u"quiet\0splash", 12), 26, 0, u"quiet" },
        { "all blank", u" \t ", std::nullopt, 0, u"" },
};

TEST_P(CmdlineLoadOptionsTest, CommandLineAndProfile) {
        const LoadOptionsRow &r = GetParam();
        set_load_options(r.options, r.size);
        // Neither start value is a valid answer. A result that the function forgot to write would
        // show, where a null or a 0 could pass for a correct one.
        char16_t *cmdline = (char16_t *) 1;
        uint32_t profile = 12345;
        process_arguments(fw.image_handle, &fw.loaded_image, &cmdline, &profile);
        EXPECT_EQ(profile, r.profile);
        EXPECT_EQ(str16(cmdline), r.cmdline);
        free_pool(cmdline);
        // Unusable load options are set aside without a word on the console.
        EXPECT_EQ(fw.con_out.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, CmdlineLoadOptionsTest, testing::ValuesIn(load_options_rows));

TEST_F(StubTest, CmdlineLoadOptionsWithoutBuffer) {
        /* A size without a buffer: nothing to read, so no command line. */
        fw.loaded_image.LoadOptions = nullptr;
        fw.loaded_image.LoadOptionsSize = 16;
        char16_t *cmdline = nullptr;
        // Must come back as 0: the profile is written even when there are no options to read it
        // from.
        uint32_t profile = 9;
        process_arguments(fw.image_handle, &fw.loaded_image, &cmdline, &profile);
        EXPECT_EQ(cmdline, nullptr);
        EXPECT_EQ(profile, 0u);
}

TEST_F(StubTest, CmdlineShellArguments) {
        // The first argument is the program's name and is dropped. The second may be a selector,
        // but only as a whole: "@2 quiet" in one argument is text, and "@2" in third place is too.
        // The rest is joined with single spaces, so " x" and an empty argument give " x ". A
        // selector with nothing after it leaves null here, where load options give an empty
        // string.
        struct Row {
                std::vector<std::u16string> args;
                uint32_t profile;
                std::optional<std::u16string> cmdline;
        } rows[] = {
                { { u"uki.efi", u"@2", u"quiet", u"splash" }, 2, u"quiet splash" },
                { { u"uki.efi", u"quiet", u"@2" }, 0, u"quiet @2" },
                { { u"uki.efi", u"@2" }, 2, std::nullopt },
                { { u"uki.efi" }, 0, std::nullopt },
                { {}, 0, std::nullopt },
                /* Taken as the shell split them: not tidied. */
                { { u"uki.efi", u"a\tb", u"c" }, 0, u"a\tb c" },
                { { u"uki.efi", u" x", u"" }, 0, u" x " },
                { { u"uki.efi", u"@2 quiet" }, 0, u"@2 quiet" },
                { { u"uki.efi", u"@4294967296", u"q" }, 0, u"@4294967296 q" },
                { { u"uki.efi", u"@4294967295", u"q" }, 4294967295u, u"q" },
        };
        /* Load options that would select something else: ignored while the shell's arguments are there. */
        set_load_options(u"@5 from-load-options");
        for (const Row &r : rows) {
                SCOPED_TRACE(testing::Message() << r.args.size() << " arguments");
                // Installed anew for each row, replacing the arguments of the row before.
                shell.install(fw, r.args);
                char16_t *cmdline = nullptr;
                uint32_t profile = 12345;
                process_arguments(fw.image_handle, &fw.loaded_image, &cmdline, &profile);
                EXPECT_EQ(profile, r.profile);
                EXPECT_EQ(str16(cmdline), r.cmdline);
                free_pool(cmdline);
        }
        shell.uninstall(fw);
}

TEST_F(StubTest, CmdlineProfileSelectorForms) {
        // The two parsers agree on what a number is and differ in what may follow it. An argument
        // has to end after the digits, while a command line may go on after one space. Exactly
        // that space is taken: "@7  quiet" leaves " quiet", and the second space is left to the
        // tidying. A sign or a space before the digits is refused by both.
        struct Row {
                std::u16string text;
                bool argument;       /* parse_profile_from_argument */
                bool cmdline;        /* parse_profile_from_cmdline */
                uint32_t value;      /* when either accepts */
                std::u16string rest; /* the command line afterwards */
        } rows[] = {
                { u"@7", true, true, 7, u"" },
                { u"@7 quiet", false, true, 7, u"quiet" },
                { u"@7  quiet", false, true, 7, u" quiet" },
                { u"@007", true, true, 7, u"" },
                { u"@0", true, true, 0, u"" },
                { u"@4294967295", true, true, 4294967295u, u"" },
                { u"@4294967296", false, false, 0, u"@4294967296" },
                { u"@18446744073709551616", false, false, 0, u"@18446744073709551616" },
                { u"@7x", false, false, 0, u"@7x" },
                { u"@7\tquiet", false, false, 0, u"@7\tquiet" },
                { u"@", false, false, 0, u"@" },
                { u"@ 7", false, false, 0, u"@ 7" },
                { u"@+7", false, false, 0, u"@+7" },
                { u"7", false, false, 0, u"7" },
                { u" @7", false, false, 0, u" @7" },
                { u"", false, false, 0, u"" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(fake::to_utf8(r.text));
                uint32_t profile = 99;
                EXPECT_EQ(parse_profile_from_argument(r.text.c_str(), &profile), r.argument);
                // A refusal leaves the caller's number alone, so 99 has to survive it.
                EXPECT_EQ(profile, r.argument ? r.value : 99u);

                // A pool copy, because the parser may change or replace the string it is given.
                char16_t *cmdline = xstrdup16(r.text.c_str());
                profile = 99;
                EXPECT_EQ(parse_profile_from_cmdline(&cmdline, &profile), r.cmdline);
                EXPECT_EQ(profile, r.cmdline ? r.value : 99u);
                EXPECT_EQ(std::u16string(cmdline), r.rest);
                // Freed through the same variable after the parser has removed the selector. What
                // it leaves there must therefore be the start of a pool buffer and not a pointer
                // into the middle of one.
                free_pool(cmdline);
        }
}

/* ---- Tidying ---- */

TEST_F(StubTest, TidyCommandLine) {
        // Control characters and 0x7f become spaces, then both ends are trimmed. Runs inside the
        // text are kept: a tab and a newline between "a" and "b" give two spaces. Characters past
        // 0x7f stay, even the no-break space 0xa0 at the end. One input is split into two literals
        // because a hex escape would otherwise take the following "b" as a further digit.
        struct Row {
                std::u16string in, out;
        } rows[] = {
                { u"   a\t\nb  \x7f\x7f", u"a  b" },
                { u"a", u"a" },
                { u"", u"" },
                { u"    ", u"" },
                { u"\x7f\x01\x1f", u"" },
                { u"a  b", u"a  b" },
                { u"a\x7f" u"b", u"a b" },
                { u"\x1f" u"a\x1f", u"a" },
                { u"\x00e4 \x0100\x00a0", u"\x00e4 \x0100\x00a0" },
                { u"x\x21", u"x!" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(fake::to_utf8(r.in));
                char16_t *s = xstrdup16(r.in.c_str());
                ASSERT_NE(s, nullptr);
                // The text is tidied in its own buffer, which works because the result is never
                // longer. The same pointer comes back, so the caller still has one buffer to free.
                EXPECT_EQ(tidy_command_line(s), s);
                EXPECT_EQ(std::u16string(s), r.out);
                free_pool(s);
        }
        EXPECT_EQ(tidy_command_line(nullptr), nullptr);
}

/* ---- Settling and appending ---- */

TEST_F(StubTest, CmdlineSettleMatrix) {
        // The three states a passed command line can have. EMPTY is what a selector alone leaves,
        // and settling treats it like NONE: the built-in text is used if there is one, and
        // otherwise the result is null.
        enum Passed { NONE, EMPTY, TEXT };
        struct Row {
                bool secure_boot, builtin;
                Passed passed;
                std::optional<std::u16string> expected;
                // Whether the passed text goes into PCR 12. It does exactly when it is the one
                // used.
                bool measured;
        } rows[] = {
                { false, false, NONE, std::nullopt, false },
                { false, false, EMPTY, std::nullopt, false },
                { false, false, TEXT, u"mine", true },
                { false, true, NONE, u"one two", false },
                { false, true, EMPTY, u"one two", false },
                { false, true, TEXT, u"mine", true },
                { true, false, NONE, std::nullopt, false },
                { true, false, EMPTY, std::nullopt, false },
                { true, false, TEXT, u"mine", true },
                { true, true, NONE, u"one two", false },
                { true, true, EMPTY, u"one two", false },
                /* Refused: the signed built-in one stays. */
                { true, true, TEXT, u"one two", false },
        };
        // Both loops share the one body, so each row runs without and with a TPM. The command line
        // chosen must be the same in both.
        for (bool tpm : { false, true })
        for (const Row &r : rows) {
                SCOPED_TRACE(testing::Message() << "TPM " << tpm << ", Secure Boot " << r.secure_boot << ", .cmdline "
                                                << r.builtin << ", passed " << r.passed);
                fw.tcg2.set_present(tpm);
                fw.tcg2.extends.clear();
                set_secure_boot(fw, r.secure_boot);
                Sections s = { linux_sec() };
                if (r.builtin)
                        s.push_back(section(".cmdline", " one\ttwo \n"));
                // The built-in text holds a tab, a leading space and a newline at its end, so the
                // expected "one two" also shows that it is tidied.
                use_image(s);
                PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
                ASSERT_EQ(find_sections(&fw.loaded_image, 0, sections), EFI_SUCCESS);

                // A pool string, as settle_command_line owns what it replaces: refusing "mine" or
                // filling in the built-in text has to free it. What is left in the variable is
                // freed at the end of the row.
                char16_t *cmdline = r.passed == NONE ? nullptr : xstrdup16(r.passed == EMPTY ? u"" : u"mine");
                // The start value says that nothing has been measured so far. A refused or absent
                // text has to leave it.
                int parameters_measured = -1;
                settle_command_line(&fw.loaded_image, sections, &cmdline, &parameters_measured);
                EXPECT_EQ(str16(cmdline), r.expected);
                /* Without a TPM the measurement is still made and reports false: the flag leaves -1
                 * for 0. The built-in command line is left to the section measurements. */
                EXPECT_EQ(parameters_measured, r.measured ? (tpm ? 1 : 0) : -1);
                EXPECT_EQ(tpm_events(fw), r.measured && tpm ? std::vector<TpmEvent>{ cmdline_event(u"mine") } :
                                                              std::vector<TpmEvent>{});
                free_pool(cmdline);
        }
}

/* Under Secure Boot a passed command line never replaces a ".cmdline" of the image, wherever it
 * lies: choosing a profile number whose group has none (or the base group alone, with
 * 4294967295) must not open the door to any text. */
TEST_F(StubTest, CmdlineSecureBootWhereverTheImageHoldsOne) {
        // Three images: a .cmdline in the first of two profiles, one in the base group only, and
        // none anywhere. The group a number selects may thus lack a command line that the image
        // holds elsewhere.
        const Sections profile_only = { linux_sec(), section(".profile", "ID=a"), section(".cmdline", "profile-a"),
                                        section(".profile", "ID=b") };
        const Sections base_only = { linux_sec(), section(".cmdline", "base"), section(".profile", "ID=a") };
        const Sections none = { linux_sec(), section(".profile", "ID=a") };
        struct Row {
                const char *name;
                const Sections *sections;
                std::u16string options;
                bool secure_boot;
                // Unset when the text is refused and the selected group has no .cmdline of its
                // own. The kernel then starts without a command line, and the one from the other
                // profile is not borrowed.
                std::optional<std::u16string> expected;
                bool passed_measured;
        } rows[] = {
                { "base group alone, .cmdline in a profile", &profile_only, u"@4294967295 init=/bin/sh", true,
                  std::nullopt, false },
                { "a profile without one, .cmdline in another", &profile_only, u"@1 init=/bin/sh", true, std::nullopt,
                  false },
                { "the profile holding it", &profile_only, u"@0 init=/bin/sh", true, u"profile-a", false },
                { "base .cmdline, profile without", &base_only, u"@0 init=/bin/sh", true, u"base", false },
                { "no .cmdline anywhere", &none, u"@4294967295 init=/bin/sh", true, u"init=/bin/sh", true },
                { "Secure Boot off", &profile_only, u"@4294967295 init=/bin/sh", false, u"init=/bin/sh", true },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                view = {};
                fw.tcg2.set_present(true);
                fw.tcg2.extends.clear();
                set_secure_boot(fw, r.secure_boot);
                use_image(*r.sections);
                set_load_options(r.options);

                EXPECT_EQ(boot(), EFI_SUCCESS);
                EXPECT_TRUE(view.ran);
                EXPECT_EQ(view.load_options, r.expected);
                // Searches the events of all PCRs. The refused text must not turn up anywhere,
                // although the profile number chosen with it is measured.
                bool measured = false;
                for (const TpmEvent &e : tpm_events(fw))
                        measured = measured || e == cmdline_event(u"init=/bin/sh");
                EXPECT_EQ(measured, r.passed_measured);
        }
        fw.tcg2.set_present(false);
}

TEST_F(StubTest, CmdlineAppendAndMeasure) {
        struct Row {
                // The start, the text to add and the result, where unset stands for null. The text
                // is tidied first; if nothing remains, the command line stays as it was, null
                // included. A space is put between the two only when there is something before it.
                std::optional<std::u16string> before, text, after;
                // Only the added part is measured, in its tidied form, and not the whole line:
                // "one" and "  two" with a tab give "one two" and an event for "two".
                std::optional<std::u16string> measured; /* the text measured into PCR 12 */
        } rows[] = {
                { std::nullopt, u"two", u"two", u"two" },
                { u"", u"two", u"two", u"two" },
                { u"one", u"two", u"one two", u"two" },
                { u"one", u"  two\t", u"one two", u"two" },
                { u"one", u"a\t b", u"one a  b", u"a  b" },
                { u"one", u" \t ", u"one", std::nullopt },
                { u"one", u"", u"one", std::nullopt },
                { u"one", std::nullopt, u"one", std::nullopt },
                { std::nullopt, u"", std::nullopt, std::nullopt },
                { std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        };
        for (bool tpm : { false, true })
        for (const Row &r : rows) {
                SCOPED_TRACE(fake::to_utf8(r.before.value_or(u"(none)") + u" + " + r.text.value_or(u"(none)")) +
                             (tpm ? ", TPM" : ""));
                fw.tcg2.set_present(tpm);
                fw.tcg2.extends.clear();
                char16_t *cmdline = r.before ? xstrdup16(r.before->c_str()) : nullptr;
                char16_t *text = r.text ? xstrdup16(r.text->c_str()) : nullptr;
                int parameters_measured = -1;
                // The text is handed over for good and is not freed here afterwards. The command
                // line stays with the caller, but its buffer may have been replaced, so the
                // variable is read again before it is freed.
                cmdline_append_and_measure(&cmdline, text, &parameters_measured);
                EXPECT_EQ(str16(cmdline), r.after);
                // The flag moves only when there was something to measure. A text of blanks leaves
                // the -1 even with a TPM.
                EXPECT_EQ(parameters_measured, r.measured ? (tpm ? 1 : 0) : -1);
                EXPECT_EQ(tpm_events(fw), r.measured && tpm ? std::vector<TpmEvent>{ cmdline_event(*r.measured) } :
                                                              std::vector<TpmEvent>{});
                free_pool(cmdline);
        }
}

TEST_F(StubTest, MeasuredFlagFolding) {
        // The flag is -1 before the first measurement, 1 while all have succeeded and 0 once one
        // has failed. A 0 stays, so a later success cannot hide an earlier failure: 0 folded with
        // true is 0. From -1 the first result decides.
        struct Row {
                int flag;
                bool measured;
                int result;
        } rows[] = {
                { -1, false, 0 }, { -1, true, 1 }, { 0, false, 0 }, { 0, true, 0 }, { 1, false, 0 }, { 1, true, 1 },
        };
        for (const Row &r : rows) {
                int f = r.flag;
                measured_fold(&f, r.measured);
                EXPECT_EQ(f, r.result) << r.flag << " folded with " << r.measured;
        }
}

/* The command line and profile the kernel ends up with, end to end. */
TEST_F(StubTest, CommandLineReachesTheKernel) {
        struct Row {
                const char *name;
                Sections sections;
                bool secure_boot;
                std::optional<std::u16string> options;
                std::vector<std::u16string> shell_args; /* empty: not started from the shell */
                // What the kernel finds in its load options. Unset means that it was given none,
                // which is not the same as an empty string.
                std::optional<std::u16string> seen;
                // Shows that the profile took effect on the kernel as well as on the command line:
                // refusing the text in "@1 mine" does not undo the choice of profile 1.
                uint8_t marker;
        } rows[] = {
                { "passed, no .cmdline", { linux_sec(1) }, false, u"quiet splash", {}, u"quiet splash", 1 },
                { "nothing at all", { linux_sec(1) }, false, std::nullopt, {}, std::nullopt, 1 },
                { "built-in", { linux_sec(1), section(".cmdline", "builtin \n") }, false, std::nullopt, {}, u"builtin", 1 },
                { "passed wins without Secure Boot", { linux_sec(1), section(".cmdline", "builtin") }, false, u"mine", {},
                  u"mine", 1 },
                { "passed refused under Secure Boot", { linux_sec(1), section(".cmdline", "builtin") }, true, u"mine", {},
                  u"builtin", 1 },
                { "passed accepted under Secure Boot without .cmdline", { linux_sec(1) }, true, u"mine", {}, u"mine",
                  1 },
                { "selector alone falls back to .cmdline", two_profiles, false, u"@1", {}, u"second", 0x22 },
                { "profile chosen, text refused", two_profiles, true, u"@1 mine", {}, u"second", 0x22 },
                { "profile chosen, text kept", two_profiles, false, u"@1 mine", {}, u"mine", 0x22 },
                { "profile 0 from the shell", two_profiles, false, u"@1 ignored", { u"uki.efi", u"@0", u"a\tb" },
                  u"a\tb", 0x10 },
                { "base profile", two_profiles, false, u"@4294967295", {}, u"base", 0x10 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Forgets the kernel of the row before. Otherwise a boot that started none could
                // pass on old values.
                view = {};
                fw.con_out.clear();
                // A row without options has to start without any, so those of an earlier row are
                // taken away first.
                fw.loaded_image.LoadOptions = nullptr;
                fw.loaded_image.LoadOptionsSize = 0;
                set_secure_boot(fw, r.secure_boot);
                use_image(r.sections);
                if (r.options)
                        set_load_options(*r.options);
                // With the shell present its arguments win over the load options. In the row that
                // has both, "@1 ignored" selects nothing, and the tab in the shell's argument
                // reaches the kernel as it is.
                if (!r.shell_args.empty())
                        shell.install(fw, r.shell_args);

                EXPECT_EQ(boot(), EFI_SUCCESS);
                ASSERT_TRUE(view.ran);
                EXPECT_EQ(view.load_options, r.seen);
                EXPECT_EQ(view.marker, r.marker);
                // Removed again within the row, or the next one would read its arguments in place
                // of its load options.
                shell.uninstall(fw);
                expect_clean_world();
        }
}

/* ---- Measurement ---- */

TEST_F(StubTest, MeasuresSectionsInIndexOrder) {
        // Kept in a variable because the same bytes are expected later as the content of the
        // .linux event.
        std::vector<uint8_t> kernel = kernel_image(1);
        /* In the file out of index order; .osrel is larger in memory than in the file. */
        Sections s = { section(".uname", "6.1.0"), section(".pcrsig", "{}"), section(".cmdline", "quiet"), section(".linux", kernel),
                       section(".osrel", "ID=x"), section(".sbat", "sbat,1") };
        // Index 4 is .osrel. Its 4 bytes of data become 32 in memory, and the rest is zero.
        s[4].virtual_size = 0x20;
        use_image(s);
        fw.tcg2.set_present(true);

        EXPECT_EQ(boot(), EFI_SUCCESS);
        // The measurement covers the section as it lies in memory, so the expected content is
        // padded to 0x20 bytes. Measuring only the bytes from the file would give another value.
        std::vector<uint8_t> osrel = bytes("ID=x");
        osrel.resize(0x20, 0);
        // For each section the name comes first and then the content, both with the name as
        // description. The order is that of the section table, not of the file: .uname is first in
        // the file and fourth here. The .pcrsig section has no events.
        std::vector<TpmEvent> expected = {
                ipl(11, u".linux", name_bytes(".linux")),   ipl(11, u".linux", kernel),
                ipl(11, u".osrel", name_bytes(".osrel")),   ipl(11, u".osrel", osrel),
                ipl(11, u".cmdline", name_bytes(".cmdline")), ipl(11, u".cmdline", bytes("quiet")),
                ipl(11, u".uname", name_bytes(".uname")),   ipl(11, u".uname", bytes("6.1.0")),
                ipl(11, u".sbat", name_bytes(".sbat")),     ipl(11, u".sbat", bytes("sbat,1")),
        };
        EXPECT_EQ(tpm_events(fw, 11), expected);
        /* The built-in command line reached the kernel without a PCR 12 event. */
        EXPECT_EQ(view.load_options, u"quiet");
        EXPECT_TRUE(tpm_events(fw, 12).empty());
        for (const fake::ExtendCall &c : fw.tcg2.extends)
                EXPECT_EQ(c.flags, 0u);
        expect_clean_world();
}

TEST_F(StubTest, SectionsMeasuredFlag) {
        use_image({ linux_sec(), section(".cmdline", "quiet"), section(".pcrsig", "{}") });
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        ASSERT_EQ(find_sections(&fw.loaded_image, 0, sections), EFI_SUCCESS);
        struct Row {
                const char *name;
                bool tpm;
                // The status of each extend in turn. The calls beyond the end of the list succeed,
                // so an empty list is a TPM without failures.
                std::vector<EFI_STATUS> results; /* of the extends, in order */
                int flag;
        } rows[] = {
                { "no TPM", false, {}, 0 },
                { "every one measured", true, {}, 1 },
                /* A failure leaves the road's false in place; the rest are still measured. */
                { "the second fails", true, { EFI_SUCCESS, EFI_DEVICE_ERROR }, 0 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.tcg2.set_present(r.tpm);
                fw.tcg2.extends.clear();
                fw.tcg2.extend_results = r.results;
                int flag = -1;
                // The second extend is the content of .linux. Its failure does not stop the run:
                // .cmdline is still measured with both its events, which is why the count is 4 in
                // that row too.
                measure_sections(&fw.loaded_image, sections, &flag);
                EXPECT_EQ(flag, r.flag);
                /* Two per present section, .pcrsig left out. */
                EXPECT_EQ(fw.tcg2.extends.size(), r.tpm ? 4u : 0u);
        }
        EXPECT_EQ(fw.con_out.text(), "");
}

/* PCR 12 on the road: the chosen profile first, then the accepted passed command line. */
TEST_F(StubTest, Pcr12EventsOnTheRoad) {
        struct Row {
                const char *name;
                Sections sections;
                bool secure_boot;
                std::optional<std::u16string> options;
                // An empty list means that PCR 12 stays as it was. Profile 0 is the default and
                // leaves no trace even when asked for by "@0"; any other choice is recorded before
                // the command line. A refused command line is missing here, but the profile chosen
                // with it is not.
                std::vector<TpmEvent> events;
        } rows[] = {
                { "nothing passed", two_profiles, false, std::nullopt, {} },
                { "profile 0 is not recorded", two_profiles, false, u"@0", {} },
                { "profile 1", two_profiles, false, u"@1", { profile_event(u"1") } },
                { "profile and command line", two_profiles, false, u"@1 quiet  splash",
                  { profile_event(u"1"), cmdline_event(u"quiet  splash") } },
                { "base profile", two_profiles, false, u"@4294967295", { profile_event(u"4294967295") } },
                { "command line refused", two_profiles, true, u"@1 quiet", { profile_event(u"1") } },
                { "command line without .cmdline under Secure Boot", { linux_sec() }, true, u"  quiet\t",
                  { cmdline_event(u"quiet") } },
        };
        fw.tcg2.set_present(true);
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // The record grows with each boot, so it is emptied to leave only this row's
                // events.
                fw.tcg2.extends.clear();
                fw.loaded_image.LoadOptions = nullptr;
                fw.loaded_image.LoadOptionsSize = 0;
                set_secure_boot(fw, r.secure_boot);
                use_image(r.sections);
                if (r.options)
                        set_load_options(*r.options);
                EXPECT_EQ(boot(), EFI_SUCCESS);
                EXPECT_EQ(tpm_events(fw, 12), r.events);
                expect_clean_world();
        }
}

/* Road steps 14 and 19: the loader and stub variables before the initrds, the PCR variables
 * from the flags once the initrd queue is built. */
TEST_F(StubTest, LoaderAndStubVariablesOnTheRoad) {
        // The partition's own identifier, placed in the hard drive node of the device path. The
        // road has to find it there and write it as upper-case text.
        constexpr EFI_GUID unique = EFI_GUID_DEF(0x01234567, 0x89ab, 0xcdef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef);
        install_on_volume(u"\\EFI\\Linux\\uki.efi",
                          fake::device_path_of({ fake::pci_node(1, 0), fake::hard_drive_node(1, 2048, 2048, unique) }));
        // Saved because a row takes both away to look like an image loaded from memory, and the
        // rows after it need them back.
        EFI_HANDLE device = fw.loaded_image.DeviceHandle;
        EFI_DEVICE_PATH *file_path = fw.loaded_image.FilePath;

        using Vars = std::vector<std::pair<std::u16string, std::string>>;
        struct Row {
                const char *name;
                bool from_volume; /* else loaded from memory: no device, no file path */
                bool tpm;
                // The first extends belong to the sections, so a failure in second place hits the
                // content of .linux and takes away StubPcrKernelImage, although the kernel still
                // starts.
                std::vector<EFI_STATUS> extend_results;
                std::optional<std::u16string> options;
                std::string profile;
                // The variables expected, in the order of pcr_names. A PCR variable is a promise
                // that everything meant for that PCR was measured, so one failed or missing
                // measurement means no variable. Its value is the PCR's number as text.
                Vars pcr_variables;
                bool credentials = false; /* credentials beside the image and global ones */
        } rows[] = {
                { "no TPM", true, false, {}, std::nullopt, "0", {} },
                { "TPM, nothing passed", true, true, {}, std::nullopt, "0", { { u"StubPcrKernelImage", "11" } } },
                /* The volume has no credentials: the empty credentials archive is not measured. */
                { "TPM, profile 1 and a command line", true, true, {}, u"@1 quiet", "1",
                  { { u"StubPcrKernelImage", "11" } } },
                { "TPM, a section measurement fails", true, true, { EFI_SUCCESS, EFI_DEVICE_ERROR }, std::nullopt, "0",
                  {} },
                /* Everything that went into PCR 12 was measured (the files stay: this row is last). */
                { "TPM, profile 1, a command line and credentials", true, true, {}, u"@1 quiet", "1",
                  { { u"StubPcrKernelImage", "11" }, { u"StubPcrKernelParameters", "12" } }, true },
        };
        // The names asked for, wanted or not, so a variable that should not have been set is found
        // as well.
        const char16_t *pcr_names[] = { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                                        u"StubPcrInitRDConfExts" };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Variables outlast a boot. Without this, one that an earlier row set would be
                // taken for this row's.
                fw.variables.store.clear();
                fw.loaded_image.DeviceHandle = r.from_volume ? device : nullptr;
                fw.loaded_image.FilePath = r.from_volume ? file_path : nullptr;
                fw.tcg2.set_present(r.tpm);
                fw.tcg2.extends.clear();
                fw.tcg2.extend_results = r.extend_results;
                fw.loaded_image.LoadOptions = nullptr;
                fw.loaded_image.LoadOptionsSize = 0;
                use_image(two_profiles);
                if (r.options)
                        set_load_options(*r.options);
                if (r.credentials) {
                        add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\a.cred", fake::bytes("secret"));
                        add_file(u"\\loader\\credentials\\b.cred", fake::bytes("global"));
                }
                EXPECT_EQ(boot(), EFI_SUCCESS);

                // Reads a variable as text, or gives nothing when it is not set. The data is
                // UTF-16, so its size is halved to get characters, and the text is cut at the
                // first NUL. If there is none, the search finds no position and the whole text is
                // kept.
                auto text = [&](const char16_t *n) -> std::optional<std::string> {
                        auto v = fw.variables.get(LoaderVendorGuid, n);
                        if (!v)
                                return std::nullopt;
                        std::u16string s((const char16_t *) v->data.data(), v->data.size() / 2);
                        return fake::to_utf8(s.substr(0, s.find(u'\0')));
                };
                EXPECT_EQ(text(u"StubProfile"), r.profile);
                // Both stay unset for an image without a device and a file path, which must then
                // leave all three variables away instead of writing empty ones.
                std::optional<std::string> uuid, path;
                if (r.from_volume) {
                        uuid = "01234567-89AB-CDEF-0123-456789ABCDEF";
                        path = "\\EFI\\Linux\\uki.efi";
                }
                // The loader's variable gets the same value as the stub's own, as the store was
                // emptied and no boot loader has written it before.
                EXPECT_EQ(text(u"StubDevicePartUUID"), uuid);
                EXPECT_EQ(text(u"LoaderDevicePartUUID"), uuid);
                EXPECT_EQ(text(u"StubImageIdentifier"), path);
                EXPECT_TRUE(text(u"StubInfo").has_value());
                Vars pcr;
                for (const char16_t *n : pcr_names)
                        if (auto v = text(n))
                                pcr.emplace_back(n, *v);
                EXPECT_EQ(pcr, r.pcr_variables);
                expect_clean_world();
        }
}

TEST_F(StubTest, SmbiosExtraCommandLineOnTheRoad) {
        struct Row {
                const char *name;
                std::vector<std::string> oem; /* empty: no SMBIOS tables */
                std::optional<std::u16string> options;
                std::optional<std::u16string> seen;
                std::vector<TpmEvent> events;
                // With an addon the order of the sources becomes visible: the image's text, then
                // the addon's, then the SMBIOS text, each joined with one space. The events keep
                // the same order and leave out the built-in text.
                const char *addon = nullptr; /* the command line of a global addon */
        } rows[] = {
                { "after .cmdline", { "io.trelvex.stub.kernel-cmdline-extra=three" }, std::nullopt, u"one three",
                  { cmdline_event(u"three") } },
                { "after a passed command line", { "io.trelvex.stub.kernel-cmdline-extra= three " }, u"mine",
                  u"mine three", { cmdline_event(u"mine"), cmdline_event(u"three") } },
                { "no OEM string", { "other=1" }, std::nullopt, u"one", {} },
                { "no SMBIOS", {}, std::nullopt, u"one", {} },
                { "only spaces", { "io.trelvex.stub.kernel-cmdline-extra=   " }, std::nullopt, u"one", {} },
                /* Last: the volume and its addon stay for the rest of the world. */
                { "after the addons' text", { "io.trelvex.stub.kernel-cmdline-extra=three" }, std::nullopt,
                  u"one two three", { cmdline_event(u"two"), cmdline_event(u"three") }, "two" },
        };
        fw.tcg2.set_present(true);
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                view = {};
                fw.tcg2.extends.clear();
                // Takes away the tables of the row before, so that the row without SMBIOS really
                // has none.
                fw.config_tables.clear();
                fw.sync_config_tables();
                if (!r.oem.empty()) {
                        // The table is built anew for the row's strings and published once it is
                        // complete.
                        fw.smbios.table.clear();
                        fw.smbios.oem_strings(r.oem).end_of_table();
                        fw.smbios.v3.present = true;
                        fw.smbios.publish();
                }
                fw.loaded_image.LoadOptions = nullptr;
                fw.loaded_image.LoadOptionsSize = 0;
                // The trailing space is trimmed before anything is appended; otherwise "one " and
                // "three" would be joined with two spaces.
                use_image({ linux_sec(1), section(".cmdline", "one ") });
                if (r.addon) {
                        install_on_volume(u"\\EFI\\Linux\\uki.efi");
                        add_addon(GLOBAL_ADDONS, u"extra.addon.efi", fake::addon_file({ section(".cmdline", r.addon) }));
                }
                if (r.options)
                        set_load_options(*r.options);
                EXPECT_EQ(boot(), EFI_SUCCESS);
                ASSERT_TRUE(view.ran);
                EXPECT_EQ(view.load_options, r.seen);
                EXPECT_EQ(tpm_events(fw, 12), r.events);
                expect_clean_world();
        }
}

TEST_F(StubTest, CommandLineMeasurementFailure) {
        use_image({ linux_sec() });
        set_load_options(u"quiet");
        fw.tcg2.set_present(true);
        /* Two events per section of .linux, then the command line's. */
        fw.tcg2.extend_results = { EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR };

        // A measurement that fails is reported on the console but does not stop the boot, and the
        // kernel's own success is what comes back.
        EXPECT_EQ(boot(), EFI_SUCCESS);
        EXPECT_TRUE(logged("Unable to add load options (i.e. kernel command) line measurement to PCR 12: Device error"))
                << fw.con_out.text();
        /* Used all the same. */
        EXPECT_EQ(view.load_options, u"quiet");
        expect_clean_world();
}

/* ---- Assertions ---- */

TEST_F(StubTest, AssertionsHalt) {
        use_image({ linux_sec() });
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        struct Row {
                // The expression exactly as the assertion prints it. Several functions check a
                // parameter of the same name, so some texts appear more than once.
                const char *text;
                std::function<void()> run;
        } rows[] = {
                { "stub_image",
                  [&] {
                          // Left without a value, as the call is expected to halt on its null
                          // handle before it gives a result.
                          char16_t *c;
                          uint32_t p;
                          process_arguments(nullptr, &fw.loaded_image, &c, &p);
                  } },
                { "loaded_image",
                  [&] {
                          char16_t *c;
                          uint32_t p;
                          process_arguments(fw.image_handle, nullptr, &c, &p);
                  } },
                { "loaded_image",
                  [&] {
                          char16_t *c = nullptr;
                          int m = -1;
                          settle_command_line(nullptr, sections, &c, &m);
                  } },
                { "arg",
                  [&] {
                          uint32_t p;
                          parse_profile_from_argument(nullptr, &p);
                  } },
                { "arg",
                  [&] {
                          // With a shell present the arguments come from it and not from the load
                          // options. The null entry is in second place, where a selector may
                          // stand, so it reaches the parser for one argument.
                          shell.install(fw, { u"uki.efi", u"x" });
                          shell.argv[1] = nullptr;
                          char16_t *c;
                          uint32_t p;
                          process_arguments(fw.image_handle, &fw.loaded_image, &c, &p);
                  } },
                { "*cmdline",
                  [&] {
                          // The pointer to the variable is valid and the string in it is null. The
                          // assertion is about the string, as its text "*cmdline" says.
                          char16_t *c = nullptr;
                          uint32_t p;
                          parse_profile_from_cmdline(&c, &p);
                  } },
                { "loaded_image", [&] { find_sections(nullptr, 0, sections); } },
                { "loaded_image", [&] { pe_section_to_str8(nullptr, &sections[0]); } },
                { "initrds || n_initrds == 0",
                  [&] {
                          Pages pg;
                          iovec out;
                          // Null is allowed for an empty list, as the expression shows, so a count
                          // of 1 is needed to bring the halt.
                          combine_initrds(nullptr, 1, &pg, &out);
                  } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.text);
                fw.con_out.clear();
                // The row before ended in a halt inside the function and not in a return, so the
                // world is activated again before the next call.
                fw.activate();
                // True means that the function halted. Had it returned, the expectation would fail
                // here, even if the right text stood on the console.
                EXPECT_TRUE(fw.run_to_halt(r.run));
                EXPECT_TRUE(logged(std::string("Assertion '") + r.text + "' failed")) << fw.con_out.text();
        }
        // The row with the null argument leaves the shell installed, since its function never came
        // back to remove it.
        shell.uninstall(fw);
}

} // namespace
