/* Addons: the files found in "\loader\addons" and in the image's drop-in directory, what they
 * contribute to the command line, the devicetree, initrd and microcode lists, how the microcode and
 * initrd addons are measured and queued, and the decoys that must be passed over. The stub's own
 * image is installed as \EFI\Linux\uki+3-0.efi on an in-memory volume whose directories list their
 * entries scrambled. */
#include "fake-firmware.h"
#include "road-world.h"
#include "fake-kernel.h"
#include "pe-builder.h"
#include "tpm-events.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include "device-path-util.h"
#include "measure.h"
#include "secure-boot.h"
#include "stub.h"
#include "util.h"
#include "efi-string.h"
#include "addons.h"
#include "initrd-assembly.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake::PeBuilderSection;
using Sections = std::vector<PeBuilderSection>;

using fake::bytes;
using fake::pattern;
using fake::section;

using fake::addon_file;

using fake::TpmEvent;
using fake::tpm_events;
using fake::utf16z;

// Tags that tell the three kinds of addon blob apart in PCR 12, where they share the event type
// EV_EVENT_TAG. OnTheRoad expects them in the event log, so changing a tag in the stub must show
// up there.
constexpr uint32_t UCODE_TAG = 0xDAC08E1A, INITRD_TAG = 0x49DFFE0F, DEVICETREE_TAG = 0x6C46F751;

// Builds the event expected for one addon blob: the addon's file name as the description and the
// bare blob as the data. The command line text is not built here, since it is logged as EV_IPL
// with tag 0.
TpmEvent tagged(uint32_t tag, const std::u16string &name, Bytes data) {
        return { 12, EV_EVENT_TAG, tag, name, std::move(data) };
}

/* Pieces joined as the kernel receives them, each padded with zeros to a multiple of 4. */
Bytes joined(const std::vector<Bytes> &pieces) {
        Bytes r;
        for (const Bytes &p : pieces) {
                r.insert(r.end(), p.begin(), p.end());
                // Rounding the running total pads each piece, because the total was already a
                // multiple of 4 before the piece was added. For example, 30 bytes become 32, and 9
                // more make 41, which become 44.
                r.resize((r.size() + 3) / 4 * 4, 0);
        }
        return r;
}

// Keeps a null string apart from an empty one, and lets a test compare a pointer that may be null
// with a literal without reading through it.
std::optional<std::u16string> str16(const char16_t *s) {
        if (!s)
                return std::nullopt;
        return std::u16string(s);
}

// The image is installed as uki+3-0.efi, yet its drop-in directory is expected under uki.efi: the
// "+3-0" part must be dropped before ".extra.d" is appended.
const std::u16string GLOBAL = u"\\loader\\addons", DROPIN = u"\\EFI\\Linux\\uki.efi.extra.d";

// An owned copy of one list entry, compared by name and by content. Names alone would not do,
// because a.ADDON.EFI occurs in both directories with different blobs.
struct Collected {
        std::u16string filename;
        Bytes blob;
        bool operator==(const Collected &) const = default;
};
// Used by GoogleTest when a comparison fails. It prints the size instead of the bytes, which is
// enough to tell the blobs of populate apart, as no two of them have the same length.
std::ostream &operator<<(std::ostream &os, const Collected &c) {
        return os << fake::to_utf8(c.filename) << " (" << c.blob.size() << " bytes)";
}
// Copies a list in its stored order, so that comparing the result checks the load order as well as
// the contents. A null list with a count of 0 gives an empty vector.
std::vector<Collected> collected(const NamedAddon *a, size_t n) {
        std::vector<Collected> r;
        for (size_t i = 0; i < n; i++)
                r.push_back({ a[i].filename, Bytes((const uint8_t *) a[i].blob.iov_base,
                                                   (const uint8_t *) a[i].blob.iov_base + a[i].blob.iov_len) });
        return r;
}

// The fixture puts the image on the volume and offers two ways in: load_all fills the addon lists
// directly, and a test can instead run stub_entry and look at what the kernel received. The
// reference members are only short names for fields of the base class's view and of addons, so
// they hold no state of their own.
class AddonsTest : public RoadTest {
public:
        /* What the kernel was handed. */
        bool &kernel_ran = view.ran;
        std::optional<std::u16string> &load_options = view.load_options;
        Bytes &initrd = view.initrd;

        // The base set-up has to come first, since the installation works on the world it creates.
        // The name with a counter is chosen on purpose; see DROPIN.
        void SetUp() override {
                RoadTest::SetUp();
                install_on_volume(u"\\EFI\\Linux\\uki+3-0.efi");
        }

        void use_image(const Sections &extra) {
                use_kernel_image(extra);
        }

        /* The lists as the road holds them. */
        Addons addons = {};
        // These bind to the fields themselves, not to their values, so they show whatever the
        // latest load stored. Members are initialised in order of declaration, so addons has to
        // stay above them.
        NamedAddon *&dt = addons.devicetree.items, *&initrds = addons.initrd.items, *&ucodes = addons.ucode.items;
        size_t &n_dt = addons.devicetree.n, &n_initrds = addons.initrd.n, &n_ucodes = addons.ucode.n;
        char16_t *&cmdline_addons = addons.cmdline;

        // Fills addons from both directories. A null uname stands for an image without a release,
        // which turns the .uname check off. Each test that calls this also calls free_lists, and
        // the tests with rows do so before the next load.
        void load_all(const char *uname) {
                load_all_addons(fw.image_handle, &fw.loaded_image, uname, &addons);
        }
        void free_lists() {
                addons_free(&addons);
        }
};

// Each blob has its own length and seed, so one taken for another is noticed. None of the initrd
// and microcode lengths is a multiple of 4, so OnTheRoad also sees the padding after each piece.
const Bytes dtb_a = pattern(40, 1), initrd_b = pattern(33, 2), ucode_b = pattern(18, 3), ucode_c = pattern(9, 4),
            initrd_d = pattern(21, 5), ucode_d = pattern(30, 6), dtb_d = pattern(12, 7), initrd_prefix = pattern(7, 8);

/* The world of most tests: addons that count and decoys around them, in both directories. */
void populate(AddonsTest &t) {
        /* Taken, in this order: upper-case letters sort before lower-case ones. */
        t.add_addon(GLOBAL, u"a.ADDON.EFI", addon_file({ section(".cmdline", "two\n"), section(".initrd", initrd_b),
                                                         section(".ucode", ucode_b) }));
        // The blanks around the text must not reach the command line: this gives "one", just as
        // the line feed after "two" is dropped.
        t.add_addon(GLOBAL, u"B.addon.efi", addon_file({ section(".cmdline", "  one "), section(".dtb", dtb_a) }));
        // A command line of blanks alone is no reason to pass the addon over. Its microcode is
        // taken, and its text joins the others as an empty piece.
        t.add_addon(GLOBAL, u"blank.addon.efi", addon_file({ section(".cmdline", " \t "), section(".ucode", ucode_c) }));
        /* The release's first characters, without a NUL, pass the check. */
        t.add_addon(GLOBAL, u"prefix.addon.efi",
                    addon_file({ section(".uname", "6.1"), section(".cmdline", "prefix"), section(".initrd", initrd_prefix) }));

        /* Decoys. */
        t.add_addon(GLOBAL, u"uki.addon.efi", addon_file({ fake::linux_section(), section(".cmdline", "uki") }));
        // Passed over only when the image has a release to compare with;
        // WithoutImageReleaseNoAddonIsChecked loads the same addon and takes it.
        t.add_addon(GLOBAL, u"other.addon.efi", addon_file({ section(".uname", "5.10.0"), section(".cmdline", "other") }));
        // The section is compared over its full size. Its fourth byte is 0 where "6.1.0" has a
        // dot, so it does not match, while the three bytes of prefix.addon.efi do.
        t.add_addon(GLOBAL, u"nul.addon.efi", addon_file({ section(".uname", Bytes{ '6', '.', '1', 0 }),
                                                           section(".cmdline", "nul") }));
        // A loadable addon without any section that contributes something. It is loaded, reported
        // and skipped, and the addons after it are still read.
        t.add_addon(GLOBAL, u"sbat.addon.efi", addon_file({ section(".sbat", "sbat,1\n") }));
        // This and the next four entries fail on what the directory listing says, so they must
        // never be loaded: a leading dot, a wrong suffix, a name outside ASCII, a name that is too
        // long, and a directory.
        t.add_addon(GLOBAL, u".hidden.addon.efi", addon_file({ section(".cmdline", "hidden") }));
        t.add_addon(GLOBAL, u"notes.txt", addon_file({ section(".cmdline", "notes") }));
        t.add_addon(GLOBAL, u"caf\u00e9.addon.efi", addon_file({ section(".cmdline", "cafe") }));
        // 246 characters and the 10 of ".addon.efi" make 256, one more than is accepted. The
        // drop-in directory holds the counterpart with 255, which is taken.
        t.add_addon(GLOBAL, std::u16string(246, u'x') + u".addon.efi", addon_file({ section(".cmdline", "long") }));
        t.volume->add_dir(GLOBAL + u"\\dir.addon.efi");

        /* The same name again in the drop-in directory, loaded after all the global ones. */
        t.add_addon(DROPIN, u"a.ADDON.EFI", addon_file({ section(".cmdline", "dropin"), section(".initrd", initrd_d),
                                                         section(".ucode", ucode_d), section(".dtb", dtb_d) }));
        t.add_addon(DROPIN, std::u16string(245, u'y') + u".addon.efi", addon_file({ section(".cmdline", "longest") }));
        // Done after the last entry is added. With the listing out of order, the expected results
        // can only come from sorting the names.
        t.scramble(GLOBAL);
        t.scramble(DROPIN);
}

TEST_F(AddonsTest, CollectsIntoTheLists) {
        populate(*this);
        load_all("6.1.0");

        // The pieces are joined by single spaces. The two spaces before "prefix" surround the
        // empty piece of blank.addon.efi. The global directory comes first as a whole, so "dropin"
        // follows "prefix" although its file name sorts earlier.
        EXPECT_EQ(str16(cmdline_addons), u"one two  prefix dropin longest");
        // Entries with the same name do not replace each other: a.ADDON.EFI of the drop-in
        // directory is appended as an entry of its own, here and in the lists below.
        EXPECT_EQ(collected(dt, n_dt),
                  (std::vector<Collected>{ { u"B.addon.efi", dtb_a }, { u"a.ADDON.EFI", dtb_d } }));
        EXPECT_EQ(collected(initrds, n_initrds),
                  (std::vector<Collected>{ { u"a.ADDON.EFI", initrd_b },
                                           { u"prefix.addon.efi", initrd_prefix },
                                           { u"a.ADDON.EFI", initrd_d } }));
        EXPECT_EQ(collected(ucodes, n_ucodes),
                  (std::vector<Collected>{ { u"a.ADDON.EFI", ucode_b },
                                           { u"blank.addon.efi", ucode_c },
                                           { u"a.ADDON.EFI", ucode_d } }));

        EXPECT_TRUE(logged("@load_addons: uki.addon.efi is a UKI, not an addon, ignoring.")) << log();
        EXPECT_TRUE(logged("@load_addons: .uname mismatch between other.addon.efi and UKI, ignoring")) << log();
        EXPECT_TRUE(logged(".uname mismatch between nul.addon.efi and UKI, ignoring")) << log();
        EXPECT_TRUE(logged("@load_addons: Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in "
                           "sbat.addon.efi, ignoring: Not found"))
                << log();
        /* The rest of the decoys are passed over without a word, and without being loaded. */
        for (const char *quiet : { "hidden", "notes", "caf", "xxxx", "dir.addon" })
                EXPECT_FALSE(logged(quiet)) << quiet << "\n" << log();
        // Eight from the global directory (B, a, blank, nul, other, prefix, sbat, uki) and two
        // from the drop-in directory. The .uname and UKI decoys count too, because their sections
        // can be judged only once they are loaded.
        EXPECT_EQ(fw.images.load_calls.size(), 10u);
        // Every loaded image is unloaded again, the ignored ones included. The lists compared
        // above were read after that, so their blobs must not depend on the images staying loaded.
        EXPECT_EQ(fw.images.unload_calls.size(), 10u);
        free_lists();
}

TEST_F(AddonsTest, WithoutImageReleaseNoAddonIsChecked) {
        add_addon(GLOBAL, u"other.addon.efi", addon_file({ section(".uname", "5.10.0"), section(".cmdline", "other") }));
        add_addon(GLOBAL, u"nul.addon.efi",
                  addon_file({ section(".uname", Bytes{ '6', '.', '1', 0 }), section(".cmdline", "nul") }));
        load_all(nullptr);
        // Both addons would fail against "6.1.0". Without a release they are taken in name order,
        // and the log stays empty.
        EXPECT_EQ(str16(cmdline_addons), u"nul other");
        EXPECT_EQ(log(), "");
        free_lists();
}

/* Where there is nothing to find, nothing is said. */
TEST_F(AddonsTest, NothingToFind) {
        struct Row {
                const char *name;
                std::function<void(AddonsTest &)> arrange;
        } rows[] = {
                { "image started from memory", [](AddonsTest &t) { t.fw.loaded_image.DeviceHandle = nullptr; } },
                { "device without a file system",
                  [](AddonsTest &t) { t.volume->open_volume_status = EFI_UNSUPPORTED; } },
                { "no directories", [](AddonsTest &t) { t.volume->root.children.clear(); } },
                { "path not of file nodes alone, empty global directory",
                  [](AddonsTest &t) {
                          // The listing order holds indices into the children, so the two have to
                          // be cleared together.
                          t.volume->find(GLOBAL)->children.clear();
                          t.volume->find(GLOBAL)->listing_order.clear();
                          // The volume's device path does not consist of file nodes alone, so no
                          // drop-in directory can be derived from it. The drop-in addons are still
                          // on the volume but must not be found.
                          t.fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) t.volume->device_path.data();
                  } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                populate(*this);
                r.arrange(*this);
                // Cleared after the arrangement and before the load, so that the checks below see
                // only what this row's load logged and loaded.
                fw.con_out.clear();
                fw.images.load_calls.clear();
                load_all("6.1.0");
                EXPECT_EQ(cmdline_addons, nullptr);
                EXPECT_EQ(n_dt + n_initrds + n_ucodes, 0u);
                EXPECT_EQ(log(), "");
                EXPECT_TRUE(fw.images.load_calls.empty());
                free_lists();
                // Undoes whatever the row changed, whichever row it was. The tree is emptied
                // because the next row populates it again with the same names.
                volume->root.children.clear();
                volume->open_volume_status = EFI_SUCCESS;
                fw.images.files.clear();
                fw.loaded_image.DeviceHandle = volume->handle;
                fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
        }
}

/* A directory that fails keeps what it gave before; the other directory is still read. */
TEST_F(AddonsTest, DirectoryFailures) {
        // One fault per row. The messages must all appear, though others may too, while cmdline is
        // the complete text expected from both directories.
        struct Row {
                const char *name;
                std::function<void(AddonsTest &)> arrange;
                std::vector<std::string> messages;
                std::u16string cmdline;
        } rows[] = {
                { "root cannot be opened",
                  [](AddonsTest &t) { t.volume->open_volume_status = EFI_DEVICE_ERROR; },
                  { "Unable to open root directory: Device error",
                    "Error loading global addons, ignoring: Device error",
                    "Error loading UKI-specific addons, ignoring: Device error" },
                  u"" },
                { "global directory cannot be opened",
                  [](AddonsTest &t) { t.volume->find(GLOBAL)->open_status = EFI_ACCESS_DENIED; },
                  { "Failed to open addons directory '\\loader\\addons': Access denied",
                    "Error loading global addons, ignoring: Access denied" },
                  u"dropin longest" },
                { "drop-in directory is a file",
                  [](AddonsTest &t) {
                          // Removes the directory first, so that a plain file can take its name.
                          t.volume->find(u"\\EFI\\Linux")->children.clear();
                          t.volume->add_file(DROPIN, "not a directory");
                  },
                  { "Failed to open addons directory '\\EFI\\Linux\\uki.efi.extra.d': Load error",
                    "Error loading UKI-specific addons, ignoring: Load error" },
                  u"one two  prefix" },
                { "global listing breaks off",
                  [](AddonsTest &t) {
                          fake::FileNode *d = t.volume->find(GLOBAL);
                          // The names are gathered and sorted before the first addon is loaded, so
                          // a listing that breaks off yields nothing from this directory, not even
                          // the entries already read.
                          d->fail_read_at = 3;
                  },
                  { "Failed to read addons directory of loaded image: Device error",
                    "Error loading global addons, ignoring: Device error" },
                  u"dropin longest" },
                { "an addon without its loaded-image protocol ends its directory",
                  [](AddonsTest &t) {
                          // Replaces the fixture's hook, so it has to call note_addon itself. The
                          // loop restores the usual hook after the row.
                          t.fw.images.on_load = [&t](fake::Images::Image &img) {
                                  t.note_addon(img);
                                  // The second load is a.ADDON.EFI, after B.addon.efi. The count
                                  // is right only because the loop clears load_calls after
                                  // arranging the row. B's "one" is kept, and the rest of the
                                  // global directory is lost.
                                  if (img.file.size() > 0 && t.fw.images.load_calls.size() == 2)
                                          t.fw.handles.uninstall(img.handle, LoadedImageProtocolGuid, &img.loaded);
                                  // The load itself succeeds, so the failure comes from looking up
                                  // the protocol afterwards.
                                  return EFI_SUCCESS;
                          };
                  },
                  { "Failed to find protocol in a.ADDON.EFI: Unsupported",
                    "Error loading global addons, ignoring: Unsupported" },
                  u"one dropin longest" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                populate(*this);
                r.arrange(*this);
                fw.con_out.clear();
                fw.images.load_calls.clear();
                load_all("6.1.0");
                // A null command line counts as empty here, which is what the first row needs.
                EXPECT_EQ(str16(cmdline_addons).value_or(u""), r.cmdline);
                for (const std::string &m : r.messages)
                        EXPECT_TRUE(logged(m)) << m << "\n" << log();
                free_lists();
                // Faults set on a directory node go away with the tree. The status of the volume
                // and the load hook live outside it and have to be reset by hand.
                volume->root.children.clear();
                volume->open_volume_status = EFI_SUCCESS;
                fw.images.files.clear();
                fw.images.on_load = [this](fake::Images::Image &img) {
                        note_addon(img);
                        return EFI_SUCCESS;
                };
        }
}

/* An addon's section sizes come from its headers. When its copies cannot be had, the addon is
 * skipped whole, with none of its parts taken, and the next one is used; the machine does not
 * halt. */
TEST_F(AddonsTest, OversizedAddonIsSkipped) {
        // 200 KiB against a pool of 100 KiB: the copy of this initrd cannot be allocated, while
        // the small addon fits easily.
        const Bytes big = pattern(200 * 1024, 1), small = pattern(10, 2);
        add_addon(GLOBAL, u"a.addon.efi", addon_file({ section(".cmdline", "big"), section(".initrd", big) }));
        add_addon(GLOBAL, u"b.addon.efi", addon_file({ section(".cmdline", "small"), section(".initrd", small) }));
        /* Its text alone, once in UTF-16, is more than the pool holds. */
        add_addon(GLOBAL, u"c.addon.efi", addon_file({ section(".cmdline", std::string(80 * 1024, 'x')) }));
        // Set only after the addons are built. The text of c.addon.efi is 81920 characters, thus
        // 163840 bytes in UTF-16, against a limit of 102400.
        fw.memory.pool_limit = 100 * 1024;

        EXPECT_FALSE(fw.run_to_halt([&] { load_all(nullptr); }));
        EXPECT_TRUE(logged("@load_addons: Failed to read 'a.addon.efi' from '\\loader\\addons\\a.addon.efi', "
                           "ignoring: Out of resources"))
                << log();
        EXPECT_TRUE(logged("@load_addons: Failed to read 'c.addon.efi' from '\\loader\\addons\\c.addon.efi', "
                           "ignoring: Out of resources"))
                << log();
        // The text "big" would have fitted by itself. It is missing because an addon is taken with
        // all its parts or not at all.
        EXPECT_EQ(str16(cmdline_addons), u"small");
        EXPECT_EQ(collected(initrds, n_initrds), (std::vector<Collected>{ { u"b.addon.efi", small } }));
        EXPECT_EQ(n_dt, 0u);
        EXPECT_EQ(n_ucodes, 0u);
        free_lists();
}

/* The whole road: the addon text after the image's own command line, measured as one piece into
 * PCR 12, then the devicetree addons in load order (the installer does not inspect the blobs),
 * the microcode addons (last loaded first), the image's microcode and initrd, and the initrd
 * addons (first loaded first), each measured before it is queued. */
TEST_F(AddonsTest, OnTheRoad) {
        populate(*this);
        // The image brings microcode and an initrd of its own, which shows where the addons'
        // pieces go around them. The release "6.1.0" lets the same addons through as in
        // CollectsIntoTheLists.
        use_image({ section(".cmdline", "root=/dev/vda"), section(".uname", "6.1.0"), section(".ucode", pattern(10, 40)),
                    section(".initrd", pattern(50, 50)) });
        fw.tcg2.set_present(true);

        EXPECT_EQ(stub_entry(fw.image_handle, &fw.st), EFI_SUCCESS);
        ASSERT_TRUE(kernel_ran);
        EXPECT_EQ(load_options, u"root=/dev/vda one two  prefix dropin longest");
        // Microcode has to lead, because Linux looks for early microcode in the uncompressed
        // archives at the start of the initrd. With padding the pieces take 32, 12, 20, 12, 52,
        // 36, 8 and 24 bytes, 196 in all.
        EXPECT_EQ(initrd, joined({ ucode_d, ucode_c, ucode_b, pattern(10, 40), pattern(50, 50), initrd_b,
                                   initrd_prefix, initrd_d }));

        // Only the addons' text: the image's own "root=/dev/vda" is not part of this event.
        const std::u16string text = u"one two  prefix dropin longest";
        // The whole log of PCR 12 is compared, so an extra, missing or reordered event fails. The
        // blobs are measured as they are, without the padding the kernel sees between them.
        EXPECT_EQ(tpm_events(fw, 12), (std::vector<TpmEvent>{
                                 { 12, EV_IPL, 0, text, utf16z(text) },
                                 tagged(DEVICETREE_TAG, u"B.addon.efi", dtb_a),
                                 tagged(DEVICETREE_TAG, u"a.ADDON.EFI", dtb_d),
                                 tagged(UCODE_TAG, u"a.ADDON.EFI", ucode_d),
                                 tagged(UCODE_TAG, u"blank.addon.efi", ucode_c),
                                 tagged(UCODE_TAG, u"a.ADDON.EFI", ucode_b),
                                 tagged(INITRD_TAG, u"a.ADDON.EFI", initrd_b),
                                 tagged(INITRD_TAG, u"prefix.addon.efi", initrd_prefix),
                                 tagged(INITRD_TAG, u"a.ADDON.EFI", initrd_d),
                         }));
        /* Each devicetree addon replaced the table: the kernel's is the last one's. */
        ASSERT_TRUE(view.devicetree.has_value());
        // The table handed over may be larger than the blob, so only its first 12 bytes are
        // compared. The size check comes first to keep that range inside the table.
        ASSERT_GE(view.devicetree->size(), dtb_d.size());
        EXPECT_EQ(Bytes(view.devicetree->begin(), view.devicetree->begin() + (ptrdiff_t) dtb_d.size()), dtb_d);
}

/* Under Secure Boot an addon the firmware refuses is logged and passed over: its handle, handed
 * back with the refusal, is unloaded and nothing of it is used. */
TEST_F(AddonsTest, RefusedUnderSecureBoot) {
        Bytes good = addon_file({ section(".cmdline", "good"), section(".initrd", initrd_b) });
        Bytes evil = addon_file({ section(".cmdline", "evil"), section(".initrd", pattern(64, 9)), section(".ucode", ucode_c) });
        // The refused addon sorts first. It is therefore load call 0 below, and the good one shows
        // that loading goes on after a refusal.
        add_addon(GLOBAL, u"evil.addon.efi", evil);
        add_addon(GLOBAL, u"good.addon.efi", good);
        fw.variables.set(EfiGlobalVariableGuid, u"SecureBoot", { 1 });
        fw.shim.set_present(true);
        // Only the exact bytes of the good addon are accepted, so the other one is refused on
        // loading.
        fw.shim.trusted = { good };

        load_all(nullptr);

        EXPECT_EQ(str16(cmdline_addons), u"good");
        EXPECT_EQ(collected(initrds, n_initrds), (std::vector<Collected>{ { u"good.addon.efi", initrd_b } }));
        EXPECT_EQ(n_ucodes, 0u);
        EXPECT_TRUE(logged("Failed to read 'evil.addon.efi' from '\\loader\\addons\\evil.addon.efi', ignoring: "
                           "Security violation"))
                << log();
        ASSERT_EQ(fw.images.load_calls.size(), 2u);
        EXPECT_EQ(fw.images.load_calls[0].result, EFI_SECURITY_VIOLATION);
        EFI_HANDLE refused = fw.images.load_calls[0].handle;
        ASSERT_NE(refused, nullptr);
        // Exactly one unload: none would leak the refused image, and two would use a handle that
        // is already gone.
        EXPECT_EQ(std::count_if(fw.images.unload_calls.begin(), fw.images.unload_calls.end(),
                                [&](const fake::Images::Call &c) { return c.handle == refused; }),
                  1);
        free_lists();
        fw.shim.set_present(false);
}

/* A measurement that fails stops its list there: neither that addon nor any after it is queued. */
TEST_F(AddonsTest, MeasureAndQueue) {
        Bytes b0 = pattern(5, 1), b1 = pattern(6, 2), b2 = pattern(7, 3);
        // The names are writable arrays because NamedAddon holds non-const pointers. Names and
        // blobs belong to the test, so the functions called below must not free them.
        char16_t n0[] = u"0.addon.efi", n1[] = u"1.addon.efi", n2[] = u"2.addon.efi";
        NamedAddon list[] = { { n0, { b0.data(), b0.size() } },
                              { n1, { b1.data(), b1.size() } },
                              { n2, { b2.data(), b2.size() } } };
        struct Row {
                const char *name;
                bool ucode, tpm;
                // The results of successive extends; an empty list lets them all succeed. In
                // "microcode, second fails" the order is b2, b1, b0: b2 is measured and queued, b1
                // fails, and b0 is never tried.
                std::vector<EFI_STATUS> results;
                EFI_STATUS expected;
                std::vector<Bytes> queued; /* after the one span already queued */
                // 1 when something was measured, 0 when there is no TPM, and -1 when the function
                // left the caller's value untouched because its first measurement failed.
                int measured;
                const char *message;
        } rows[] = {
                { "microcode, all measured", true, true, {}, EFI_SUCCESS, { b2, b1, b0 }, 1, nullptr },
                { "microcode, no TPM", true, false, {}, EFI_SUCCESS, { b2, b1, b0 }, 0, nullptr },
                { "microcode, second fails", true, true, { EFI_SUCCESS, EFI_DEVICE_ERROR }, EFI_DEVICE_ERROR, { b2 }, 1,
                  "@measure_and_append_ucode_addons: Unable to extend PCR 12 with UCODE addon '1.addon.efi': "
                  "Device error" },
                { "microcode, first fails", true, true, { EFI_OUT_OF_RESOURCES }, EFI_OUT_OF_RESOURCES, {}, -1,
                  "Unable to extend PCR 12 with UCODE addon '2.addon.efi': Out of resources" },
                { "initrd, all measured", false, true, {}, EFI_SUCCESS, { b0, b1, b2 }, 1, nullptr },
                { "initrd, third fails", false, true, { EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR },
                  EFI_DEVICE_ERROR, { b0, b1 }, 1,
                  "@measure_and_append_initrd_addons: Unable to extend PCR 12 with INITRD addon '2.addon.efi': "
                  "Device error" },
        };
        Bytes first = pattern(3, 99);
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.tcg2.set_present(r.tpm);
                fw.tcg2.extends.clear();
                fw.tcg2.extend_results = r.results;
                fw.con_out.clear();

                // The queue starts with one foreign span, to show that addons are appended behind
                // what is there. The array comes from the pool because the functions have to
                // enlarge it.
                InitrdQueue q = { xnew<iovec>(1), 1 };
                q.items[0] = { first.data(), first.size() };
                // References, so that they follow the array when it is replaced by a larger one.
                iovec *&queue = q.items;
                size_t &n_queue = q.n;
                int measured = -1;
                EFI_STATUS err = r.ucode ? measure_and_append_ucode_addons(list, 3, &q, &measured) :
                                           measure_and_append_initrd_addons(list, 3, &q, &measured);
                EXPECT_EQ(err, r.expected);
                std::vector<Bytes> got;
                ASSERT_GE(n_queue, 1u);
                EXPECT_EQ(queue[0].iov_base, first.data());
                for (size_t i = 1; i < n_queue; i++)
                        got.emplace_back((const uint8_t *) queue[i].iov_base,
                                         (const uint8_t *) queue[i].iov_base + queue[i].iov_len);
                EXPECT_EQ(got, r.queued);
                EXPECT_EQ(measured, r.measured);
                if (r.message)
                        EXPECT_TRUE(logged(r.message)) << log();
                else
                        EXPECT_EQ(log(), "");
                /* Queued spans are the addons' own copies, not new ones. */
                for (size_t i = 1; i < n_queue; i++)
                        EXPECT_TRUE(queue[i].iov_base == b0.data() || queue[i].iov_base == b1.data() ||
                                    queue[i].iov_base == b2.data());
                // Frees the array alone; the spans point into vectors owned by the test.
                free_pool(queue);
        }
        fw.tcg2.set_present(false);
}

TEST_F(AddonsTest, Assertions) {
        // A null list is allowed only with a count of 0, so each call with a list passes null and
        // a count above 0.
        expect_assertion("a || n == 0", "named_addon_free_many", [] { named_addon_free_many(nullptr, 1); });
        expect_assertion("ucode_addons || n_ucode_addons == 0", "measure_and_append_ucode_addons", [] {
                InitrdQueue q = {};
                measure_and_append_ucode_addons(nullptr, 1, &q, nullptr);
        });
        expect_assertion("initrd_addons || n_initrd_addons == 0", "measure_and_append_initrd_addons", [] {
                InitrdQueue q = {};
                measure_and_append_initrd_addons(nullptr, 2, &q, nullptr);
        });
        expect_assertion("loaded_image", "load_all_addons", [] {
                // The handle is a dummy that is not null, so the missing loaded image is the
                // condition that fails.
                load_all_addons((EFI_HANDLE) 1, nullptr, nullptr, nullptr);
        });
        expect_assertion("root", "load_addons_from_dir", [] {
                // Left uninitialised, because the assertion on the root must fire before either is
                // used.
                char16_t **files;
                size_t n;
                load_addons_from_dir(nullptr, u"\\x", &files, &n);
        });
}

} // namespace
