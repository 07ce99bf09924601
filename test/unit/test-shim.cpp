/* Loading addon images with shim's verification in front of the firmware's own: which of shim and
 * the firmware decides, with either security hook, and what is left behind. */
#include "fake-firmware.h"

#include "device-path-util.h"
#include "pe-builder.h"
#include "secure-boot.h"
#include "shim.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Type 0x7f, subtype 0xff and the length 4, low byte first: the node that ends a whole device
// path.
const Bytes end_node = { 0x7f, 0xff, 0x04, 0x00 };

// The length field counts the four header bytes too and is stored low byte first: one byte of data
// gives length 5, written as 05 00. It has 16 bits, so data must stay below 64 KiB less the
// header.
Bytes node(uint8_t type, uint8_t subtype, const Bytes &data = {}) {
        size_t length = 4 + data.size();
        Bytes b = { type, subtype, (uint8_t) length, (uint8_t) (length >> 8) };
        b.insert(b.end(), data.begin(), data.end());
        return b;
}

// The text is stored as UTF-16, low byte first, with its terminator: "\\a" has two characters and
// takes 4 header + 4 text + 2 terminator = 10 bytes.
Bytes file_node(const std::u16string &text) {
        Bytes data;
        for (char16_t c : text) {
                data.push_back((uint8_t) c);
                data.push_back((uint8_t) (c >> 8));
        }
        data.insert(data.end(), { 0, 0 });
        return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
}

// Joins the parts as they are and adds no end node, so a caller building a full path has to pass
// end_node last.
Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes &p : parts)
                b.insert(b.end(), p.begin(), p.end());
        return b;
}

/* A small addon image whose bytes differ by the text it carries. */
Bytes addon_image(const std::string &cmdline) {
        fake::PeBuilder b;
        b.section(".cmdline", Bytes(cmdline.begin(), cmdline.end()));
        return fake::build_pe(b).file;
}

// Gives the tests one volume holding one addon file, and helpers to switch Secure Boot, to build
// the addon's path and to check that shim_load_image() took its hooks out again. Presence of shim,
// its verdicts and the firmware's own policy are set on fw by the tests themselves.
class ShimTest : public FirmwareTest {
protected:
        /* The volume the addons live on: a hardware node, then the end. */
        Bytes volume_path = cat({ node(HARDWARE_DEVICE_PATH, 5, { 0x01 }), end_node });
        // Points into fw.files, which owns the volume; it is valid only after SetUp().
        fake::Volume *volume = nullptr;
        Bytes image = addon_image("quiet");
        const std::u16string file_name = u"\\loader\\addons\\a.addon.efi";

        void SetUp() override {
                FirmwareTest::SetUp();
                // Cleared both before and after a test, so that an override left installed by a
                // failing test cannot act in the next one.
                security_override = {};
                volume = &fw.files.add_volume(volume_path);
                volume->add_file(file_name, image);
        }
        void TearDown() override {
                security_override = {};
                FirmwareTest::TearDown();
        }

        // Off means that the variable is missing, not that it holds 0.
        void set_secure_boot(bool on) {
                if (on)
                        fw.variables.set(EfiGlobalVariableGuid, u"SecureBoot", Bytes{ 1 });
                else
                        fw.variables.remove(EfiGlobalVariableGuid, u"SecureBoot");
        }

        /* The addon's full path, as the addon loader builds it; registered with the image loader
         * so that LoadImage finds its bytes. */
        EFI_DEVICE_PATH *addon_path(const std::u16string &name, const Bytes &bytes) {
                // The path is pool memory that the caller releases with free_pool(). The bytes are
                // registered separately from the volume's file: the image loader uses the
                // registered ones, while the validator reads the volume when it is given no
                // buffer.
                EFI_DEVICE_PATH *dp = nullptr;
                EXPECT_EQ(make_file_device_path(volume->handle, name.c_str(), &dp), EFI_SUCCESS);
                fw.images.add_file(dp, bytes);
                return dp;
        }

        // Drops only what was recorded about calls. The trusted images, the policies and the files
        // known to the loader stay, so a test with several rows has to set those itself.
        void clear_records() {
                fw.shim.calls.clear();
                fw.security.calls.clear();
                fw.images.load_calls.clear();
                fw.images.unload_calls.clear();
        }

        // Checks both protocols whichever of them the test uses: a hook left in place would keep
        // judging images loaded later by anyone.
        void expect_hooks_restored() {
                EXPECT_EQ(fw.security.proto.FileAuthenticationState, fake::Security::default_hook());
                EXPECT_EQ(fw.security.proto2.FileAuthentication, fake::Security::default_hook2());
        }
};

TEST_F(ShimTest, LockPresence) {
        // Presence is switched on and off again to show that the answer follows the protocol and
        // is not remembered from the first call. Merely asking must not make shim verify anything.
        EXPECT_FALSE(shim_lock_present());
        fw.shim.set_present(true);
        EXPECT_TRUE(shim_lock_present());
        fw.shim.set_present(false);
        EXPECT_FALSE(shim_lock_present());
        EXPECT_TRUE(fw.shim.calls.empty());
}

/* Who decides, through the Security2 hook (image bytes given), for every combination that
 * matters. A refused image that the firmware hands back with its handle is unloaded at once. */
TEST_F(ShimTest, LoadImageTruthTable) {
        struct Row {
                const char *name;
                bool secure_boot, shim, shim_trusts, firmware_accepts;
                // What the firmware answers when it refuses. EFI_SECURITY_VIOLATION comes with a
                // handle to the loaded image, which has to be unloaded; EFI_ACCESS_DENIED comes
                // without one, so its row expects no unload.
                EFI_STATUS firmware_refusal;
                EFI_STATUS expected;
                // Shim is asked first, and the firmware only if shim is missing or refuses: trust
                // by shim gives 1 and 0 calls, refusal by shim 1 and 1. With Secure Boot off both
                // counts are 0, even with shim present.
                size_t shim_calls, firmware_calls;
                bool refused_handle_unloaded;
        } rows[] = {
                { "Secure Boot off, no shim", false, false, false, false, EFI_SECURITY_VIOLATION, EFI_SUCCESS, 0, 0, false },
                { "Secure Boot off, shim present", false, true, false, false, EFI_SECURITY_VIOLATION, EFI_SUCCESS, 0, 0, false },
                { "no shim, firmware refuses", true, false, false, false, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, 0, 1, true },
                { "no shim, firmware accepts", true, false, false, true, EFI_SECURITY_VIOLATION, EFI_SUCCESS, 0, 1, false },
                { "shim trusts", true, true, true, false, EFI_SECURITY_VIOLATION, EFI_SUCCESS, 1, 0, false },
                { "shim refuses, firmware accepts", true, true, false, true, EFI_SECURITY_VIOLATION, EFI_SUCCESS, 1, 1, false },
                { "shim refuses, firmware refuses", true, true, false, false, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, 1, 1, true },
                { "shim refuses, firmware denies access", true, true, false, false, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, 1, 1, false },
        };
        EFI_DEVICE_PATH *dp = addon_path(file_name, image);
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                clear_records();
                set_secure_boot(r.secure_boot);
                fw.shim.set_present(r.shim);
                // Shim's fake trusts exact image bytes, so an empty list makes it refuse this one.
                fw.shim.trusted = r.shim_trusts ? std::vector<Bytes>{ image } : std::vector<Bytes>{};
                fw.security.accept_unsigned = r.firmware_accepts;
                fw.security.refuse_status = r.firmware_refusal;

                // Starts as a non-null value that is no image handle, so the null check after a
                // refusal proves that shim_load_image() cleared it.
                EFI_HANDLE h = (EFI_HANDLE) &h;
                EXPECT_EQ(shim_load_image(fw.image_handle, dp, &h), r.expected);

                ASSERT_EQ(fw.images.load_calls.size(), 1u);
                const auto &load = fw.images.load_calls[0];
                EXPECT_FALSE(load.boot_policy);
                EXPECT_EQ(load.parent, fw.image_handle);
                EXPECT_EQ(load.device_path, dp);
                // No source buffer is passed: the firmware reads the file through the path itself,
                // and the bytes the hook judges are the ones it loads.
                EXPECT_EQ(load.source_buffer, nullptr);
                EXPECT_EQ(load.source_size, 0u);

                // The counts are asserted before calls[0] is used further down, which would be out
                // of range with an empty list.
                ASSERT_EQ(fw.shim.calls.size(), r.shim_calls);
                for (const auto &c : fw.shim.calls) {
                        EXPECT_EQ(c.bytes, image);
                        EXPECT_EQ(c.size, image.size());
                }
                /* A refusal reaches the firmware's own hook with the arguments the loader gave. */
                ASSERT_EQ(fw.security.calls.size(), r.firmware_calls);
                for (const auto &c : fw.security.calls) {
                        EXPECT_TRUE(c.security2);
                        EXPECT_EQ(c.This, &fw.security.proto2);
                        EXPECT_EQ(c.device_path, dp);
                        EXPECT_EQ(c.size, image.size());
                        EXPECT_FALSE(c.boot_policy);
                        // Both must see the same buffer address, not merely equal bytes, or shim
                        // and the firmware could be judging different memory.
                        if (r.shim_calls)
                                EXPECT_EQ(c.buffer, fw.shim.calls[0].buffer);
                }

                if (r.expected == EFI_SUCCESS) {
                        ASSERT_NE(h, nullptr);
                        ASSERT_NE(fw.images.find(h), nullptr);
                        EXPECT_GE(fw.images.find(h)->memory.size(), image.size());
                        // An accepted image is unloaded by the test, so that the check for
                        // remaining images below holds for accepted and refused rows alike.
                        EXPECT_EQ(BS->UnloadImage(h), EFI_SUCCESS);
                } else {
                        EXPECT_EQ(h, nullptr);
                        EXPECT_EQ(fw.images.unload_calls.size(), r.refused_handle_unloaded ? 1u : 0u);
                        if (r.refused_handle_unloaded) {
                                // The handle unloaded has to be the one this very load produced.
                                EXPECT_EQ(fw.images.unload_calls[0].handle, load.handle);
                                EXPECT_EQ(fw.images.unload_calls[0].result, EFI_SUCCESS);
                        }
                }
                EXPECT_TRUE(fw.images.images.empty());
                expect_hooks_restored();
        }
        free_pool(dp);
}

/* The Security Arch hook is given no bytes: the validator reads the file the path names from its
 * volume. Every way that read can fail hands the image to the firmware's own check. */
TEST_F(ShimTest, SecurityArchHookReadsTheFile) {
        // The rows' functions capture this by reference and run only when their row is reached, so
        // they change the live file and not a copy.
        fake::FileNode &file = *volume->find(file_name);
        struct Row {
                const char *name;
                // Empty stands for the plain path from addon_path(). The other rows write their
                // own; those starting from volume_path cut off its last 4 bytes, the end node, to
                // append further nodes.
                Bytes path;
                // Breaks one thing after the defaults are set; null leaves the defaults as they
                // are.
                std::function<void()> arrange;
                bool verified; /* shim saw the file's bytes and trusted them */
                // Tells the two ways of not being verified apart: 1 when shim saw the bytes and
                // refused, 0 when the read failed before shim could be asked.
                size_t shim_calls;
        } rows[] = {
                { "file on the volume, trusted", {}, nullptr, true, 1 },
                { "file on the volume, refused", {},
                  [&] { fw.shim.trusted.clear(); }, false, 1 },
                { "path ends in a non-file node",
                  cat({ Bytes(volume_path.begin(), volume_path.end() - 4), node(MESSAGING_DEVICE_PATH, 1, { 1, 2 }),
                        end_node }),
                  nullptr, false, 0 },
                { "path on no volume", cat({ node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Bytes(16, 0x42)), end_node }),
                  nullptr, false, 0 },
                { "volume does not open", {},
                  [&] { volume->open_volume_status = EFI_DEVICE_ERROR; }, false, 0 },
                { "converter fails", {}, [&] { fw.device_path_text.fail = true; }, false, 0 },
                { "file read fails", {}, [&] { file.fail_read_at = (int64_t) file.read_calls(); }, false, 0 },
                { "file does not open", {}, [&] { file.open_status = EFI_ACCESS_DENIED; }, false, 0 },
                /* The firmware joins two file nodes with a slash, which no volume takes as a
                 * separator; the system's own text joins them with a backslash. */
                { "directory and file nodes, firmware's text",
                  cat({ Bytes(volume_path.begin(), volume_path.end() - 4), file_node(u"\\loader\\addons"),
                        file_node(u"a.addon.efi"), end_node }),
                  nullptr, false, 0 },
                { "directory and file nodes, own text",
                  cat({ Bytes(volume_path.begin(), volume_path.end() - 4), file_node(u"\\loader\\addons"),
                        file_node(u"a.addon.efi"), end_node }),
                  [&] { fw.device_path_text.set_present(false); }, true, 1 },
        };
        set_secure_boot(true);
        // Security Arch is present and Security2 is not, which leaves only the hook that receives
        // a path and no image bytes.
        fw.security.set_present(true, false);
        fw.shim.set_present(true);
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                clear_records();
                // From here to accept_unsigned, everything a previous row may have changed goes
                // back to its default. This has to come before arrange(), which would otherwise be
                // undone.
                fw.shim.trusted = { image };
                fw.device_path_text.set_present(true);
                fw.device_path_text.fail = false;
                volume->open_volume_status = EFI_SUCCESS;
                // -1 matches no read. The failing row sets this to the number of reads made so
                // far, so that the next one fails.
                file.fail_read_at = -1;
                file.open_status = EFI_SUCCESS;
                fw.security.accept_unsigned = false;
                if (r.arrange)
                        r.arrange();

                EFI_DEVICE_PATH *dp = nullptr;
                if (r.path.empty())
                        dp = addon_path(file_name, image);
                else {
                        // Allocated so that the same free_pool() at the end of the loop fits both
                        // branches.
                        dp = (EFI_DEVICE_PATH *) xmalloc(r.path.size());
                        memcpy(dp, r.path.data(), r.path.size());
                        // Registered with the loader even where no volume has such a path, so that
                        // LoadImage gets as far as verification and the refusal comes from there,
                        // not from a missing file.
                        fw.images.add_file(dp, image);
                }
                // Taken after the path is allocated and before the load, so the later comparison
                // counts only what the load itself left behind.
                size_t outstanding = fw.memory.outstanding();

                EFI_HANDLE h = nullptr;
                EFI_STATUS err = shim_load_image(fw.image_handle, dp, &h);
                // The firmware accepts nothing unsigned in this test, so success can come only
                // from shim's verdict.
                EXPECT_EQ(err, r.verified ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);

                ASSERT_EQ(fw.shim.calls.size(), r.shim_calls);
                for (const auto &c : fw.shim.calls)
                        EXPECT_EQ(c.bytes, image);
                /* The firmware's own hook decides what shim did not verify, on the same path. */
                ASSERT_EQ(fw.security.calls.size(), r.verified ? 0u : 1u);
                for (const auto &c : fw.security.calls) {
                        EXPECT_FALSE(c.security2);
                        EXPECT_EQ(c.This, &fw.security.proto);
                        EXPECT_EQ(c.device_path, dp);
                        EXPECT_EQ(c.authentication_status, 0u);
                }

                // A refused load leaves the handle null and has nothing to release here.
                if (h)
                        EXPECT_EQ(BS->UnloadImage(h), EFI_SUCCESS);
                EXPECT_TRUE(fw.images.images.empty());
                /* Whatever the verdict, nothing the validator read or opened stays behind. */
                EXPECT_EQ(fw.memory.outstanding(), outstanding);
                EXPECT_EQ(fw.files.open_handles(), 0u);
                expect_hooks_restored();
                free_pool(dp);
                // Forgets this row's path, so that the next row's load can only match the one it
                // registers itself.
                fw.images.files.clear();
        }
}

// Calls the validator without a load around it, to reach arguments that a firmware would hardly
// pass: missing buffers, odd answers from shim and sizes beyond 32 bits.
TEST_F(ShimTest, ValidatorDirectly) {
        fw.shim.set_present(true);
        // A copy, so that comparing it with image at the end shows whether the validator wrote to
        // the buffer it was given.
        Bytes buffer = image;
        EFI_DEVICE_PATH *dp = nullptr;
        ASSERT_EQ(make_file_device_path(volume->handle, file_name.c_str(), &dp), EFI_SUCCESS);

        struct Row {
                const char *name;
                const EFI_DEVICE_PATH *device_path;
                const void *buffer;
                size_t size;
                bool shim_present;
                // What shim answers. Only EFI_SUCCESS may count as trust: the row with a warning
                // expects false although a warning is not an error status, so testing for errors
                // alone would let that image through.
                std::deque<EFI_STATUS> verdicts;
                bool expected;
                std::optional<uint32_t> size_shim_sees; /* unset: shim not asked */
        } rows[] = {
                { "buffer, shim trusts", dp, buffer.data(), buffer.size(), true, { EFI_SUCCESS }, true,
                  (uint32_t) buffer.size() },
                { "buffer, shim refuses", dp, buffer.data(), buffer.size(), true, { EFI_SECURITY_VIOLATION }, false,
                  (uint32_t) buffer.size() },
                { "buffer, shim answers another error", dp, buffer.data(), buffer.size(), true, { EFI_ACCESS_DENIED },
                  false, (uint32_t) buffer.size() },
                { "buffer, shim answers a warning", dp, buffer.data(), buffer.size(), true, { EFI_WARN_UNKNOWN_GLYPH },
                  false, (uint32_t) buffer.size() },
                { "buffer without a path", nullptr, buffer.data(), buffer.size(), true, { EFI_SUCCESS }, true,
                  (uint32_t) buffer.size() },
                { "shim gone", dp, buffer.data(), buffer.size(), false, { EFI_SUCCESS }, false, std::nullopt },
                { "no buffer, no path", nullptr, nullptr, 0, true, { EFI_SUCCESS }, false, std::nullopt },
                { "no buffer, the file is read", dp, nullptr, 0, true, { EFI_SUCCESS }, true, (uint32_t) image.size() },
                { "largest size shim takes", dp, buffer.data(), UINT32_MAX, true, { EFI_SUCCESS }, true, UINT32_MAX },
                { "4 GiB", dp, buffer.data(), (size_t) UINT32_MAX + 1, true, { EFI_SUCCESS }, false, std::nullopt },
                { "far larger", dp, buffer.data(), SIZE_MAX, true, { EFI_SUCCESS }, false, std::nullopt },
        };
        // Shim takes a 32-bit size, so larger ones must be turned down without asking it. Cut to
        // 32 bits, 4 GiB would become 0 and SIZE_MAX would become UINT32_MAX, a size that the row
        // before accepts; shim would then vouch for a different length.
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.shim.calls.clear();
                fw.shim.set_present(r.shim_present);
                fw.shim.verdicts = r.verdicts;
                /* The huge sizes only claim a buffer: shim must not read them. */
                fw.shim.read_bytes = r.size <= buffer.size();
                size_t outstanding = fw.memory.outstanding();

                // The first argument is null in all rows, so the validator has to manage without
                // it.
                EXPECT_EQ(shim_image_validator(nullptr, r.device_path, r.buffer, r.size), r.expected);

                if (r.size_shim_sees) {
                        ASSERT_EQ(fw.shim.calls.size(), 1u);
                        EXPECT_EQ(fw.shim.calls[0].size, *r.size_shim_sees);
                        // A buffer that was passed in must reach shim at its own address. Without
                        // one the validator reads the file into memory of its own, so only the
                        // contents can be compared.
                        if (r.buffer)
                                EXPECT_EQ(fw.shim.calls[0].buffer, r.buffer);
                        else
                                EXPECT_EQ(fw.shim.calls[0].bytes, image);
                } else
                        EXPECT_TRUE(fw.shim.calls.empty());
                // Covers the row in which the file was read: its contents have to be released
                // before the validator returns.
                EXPECT_EQ(fw.memory.outstanding(), outstanding);
                EXPECT_EQ(fw.files.open_handles(), 0u);
        }
        EXPECT_EQ(buffer, image) << "the firmware's buffer was changed";
        // The last rows do not ask shim, so the verdict prepared for them would still be waiting.
        fw.shim.verdicts.clear();
        free_pool(dp);
}

TEST_F(ShimTest, LoadFailuresComeBackUnchanged) {
        struct Row {
                const char *name;
                bool secure_boot, shim;
                // Takes the firmware as an argument, so the rows' functions need to capture
                // nothing.
                std::function<void(fake::Firmware &)> arrange;
                EFI_STATUS expected;
                // Counts the handles to be given back: 0 when the load ended before an image
                // existed, 1 when the image was laid out and then refused.
                size_t unloads;
        } rows[] = {
                { "loader fails at once", true, true, [](fake::Firmware &f) { f.images.load_failure = EFI_DEVICE_ERROR; },
                  EFI_DEVICE_ERROR, 0 },
                { "file unknown to the loader", false, false, [](fake::Firmware &f) { f.images.files.clear(); },
                  EFI_NOT_FOUND, 0 },
                /* Loaded, then refused with its handle handed back: unloaded, never looked into. */
                { "refused after layout, no shim", false, false,
                  [](fake::Firmware &f) { f.images.on_load = [](fake::Images::Image &) { return EFI_LOAD_ERROR; }; },
                  EFI_LOAD_ERROR, 1 },
                { "refused after layout, shim trusts", true, true,
                  [](fake::Firmware &f) {
                          // Refused although shim trusts the image: trust replaces only the
                          // firmware's signature check, and a later refusal by the loader stands.
                          f.images.on_load = [](fake::Images::Image &) { return EFI_SECURITY_VIOLATION; };
                  },
                  EFI_SECURITY_VIOLATION, 1 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                clear_records();
                // Undoes the failure the previous row arranged; otherwise it would strike before
                // this row's own.
                fw.images.load_failure = EFI_SUCCESS;
                fw.images.on_load = nullptr;
                set_secure_boot(r.secure_boot);
                fw.shim.set_present(r.shim);
                fw.shim.trusted = { image };
                EFI_DEVICE_PATH *dp = addon_path(file_name, image);
                // Must follow addon_path(): one row empties the loader's file list, and
                // registering the addon afterwards would fill it again.
                r.arrange(fw);

                EFI_HANDLE h = (EFI_HANDLE) &h;
                // The loader's own status has to come back, not a general failure code, whether or
                // not shim's hooks were installed for the load.
                EXPECT_EQ(shim_load_image(fw.image_handle, dp, &h), r.expected);
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(fw.images.unload_calls.size(), r.unloads);
                EXPECT_TRUE(fw.images.images.empty());
                expect_hooks_restored();
                free_pool(dp);
                fw.images.files.clear();
        }
        // The last row leaves its refusing callback in place.
        fw.images.on_load = nullptr;
}

TEST_F(ShimTest, Assertions) {
        expect_assertion("device_path", "shim_load_image", [] {
                EFI_HANDLE h;
                (void) shim_load_image(fake::current->image_handle, nullptr, &h);
        });
        // A well-formed path, so that the missing ret_image is the only thing wrong with the
        // second call.
        Bytes path = cat({ file_node(u"\\a"), end_node });
        expect_assertion("ret_image", "shim_load_image", [&] {
                (void) shim_load_image(fake::current->image_handle, (const EFI_DEVICE_PATH *) path.data(), nullptr);
        });
}

} // namespace
