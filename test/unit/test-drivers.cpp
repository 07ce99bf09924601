/* Loading driver files from a volume and reconnecting every handle. */
#include "fake-firmware.h"

#include <algorithm>

#include "device-path-util.h"
#include "drivers.h"
#include "files.h"
#include "pe-builder.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Values of the Subsystem field in the PE optional header. add_driver writes one into the file it
// builds, so APPLICATION gives an image that loads but is refused as a driver.
constexpr uint16_t APPLICATION = 10, BOOT_DRIVER = 11, RUNTIME_DRIVER = 12;

// Puts driver files on a fake volume and steers what happens to each through maps keyed by file
// name. A test adds files, calls load_drivers, then reads what the fake recorded: load, unload and
// connect calls, console text and the names in started.
class DriversTest : public FirmwareTest {
protected:
        fake::Volume *volume = nullptr;
        // Stays null when the open in SetUp fails, which is why TearDown tests it before closing.
        EFI_FILE_PROTOCOL *root = nullptr;
        /* What each driver's entry answers, by file name; the names of the entries that ran. */
        std::map<std::u16string, EFI_STATUS> entry_results;
        std::map<std::u16string, EFI_STATUS> load_verdicts; /* an image handed back refused */
        std::vector<std::u16string> started;
        std::map<const void *, std::u16string> names; /* loaded file bytes -> name */
        // Each file sits behind a unique_ptr so that its Bytes object keeps its address while the
        // vector grows; names uses those addresses as keys.
        std::vector<std::unique_ptr<Bytes>> files;
        std::u16string without_loaded_image; /* the image whose Loaded Image protocol goes away */

        void SetUp() override {
                FirmwareTest::SetUp();
                volume = &fw.files.add_volume({ 0x01, 0x05, 0x05, 0x00, 0x01, 0x7f, 0xff, 0x04, 0x00 });
                // The same handle add_driver builds its device paths from, so a path made from the
                // loaded image's device can match a registered file.
                fw.loaded_image.DeviceHandle = volume->handle;
                serve_drivers();
                ASSERT_EQ(open_volume(volume->handle, &root), EFI_SUCCESS);
        }
        // The images are checked before they are dropped, and the base class comes last because
        // everything above it still works on fw.
        void TearDown() override {
                if (root)
                        root->Close(root);
                /* Only drivers that started stay loaded. */
                for (const auto &img : fw.images.images)
                        EXPECT_TRUE(img->started) << fake::to_utf8(name_of(img->file));
                fw.images.images.clear();
                // The hook captures this fixture, so it must not outlive it.
                fw.images.on_load = nullptr;
                FirmwareTest::TearDown();
        }

        /* Each loaded image runs an entry that notes its name and answers as told. */
        void serve_drivers() {
                // Runs once per LoadImage: it gives the image its entry, may take a protocol away,
                // and returns the status LoadImage is to report. Every choice is looked up by
                // name, so a test can fill the maps before or after it adds the file.
                fw.images.on_load = [this](fake::Images::Image &img) {
                        std::u16string name = name_of(img.file);
                        // The name is captured by value because the local variable is gone when
                        // the entry runs later.
                        img.entry = [this, name](EFI_HANDLE) {
                                // Noted before the answer is looked up, so a driver whose entry
                                // fails is listed in started too.
                                started.push_back(name);
                                auto r = entry_results.find(name);
                                return r == entry_results.end() ? EFI_SUCCESS : r->second;
                        };
                        if (name == without_loaded_image)
                                fw.handles.uninstall(img.handle, LoadedImageProtocolGuid, &img.loaded);
                        auto v = load_verdicts.find(name);
                        return v == load_verdicts.end() ? EFI_SUCCESS : v->second;
                };
        }

        // Finds a file by content, not by address, so it also works when the image holds its own
        // copy of the bytes. That needs files with different names to differ in content, which the
        // name section in add_driver ensures. A file that add_driver did not build gives "?".
        std::u16string name_of(const Bytes &file) const {
                for (const auto &[bytes, name] : names)
                        if (*(const Bytes *) bytes == file)
                                return name;
                return u"?";
        }

        /* A PE file in the drivers directory that the loader can load by its device path; each
         * one differs from the others by a section holding its name. */
        void add_driver(const std::u16string &name, uint16_t subsystem = BOOT_DRIVER) {
                fake::PeBuilder b;
                b.subsystem = subsystem;
                std::string n8 = fake::to_utf8(name);
                b.section(".name", Bytes(n8.begin(), n8.end()));
                // Adding the same name again builds equal bytes under a second key. name_of then
                // gives the same name whichever key it meets first, so the rows of a table can
                // reuse a driver name.
                files.push_back(std::make_unique<Bytes>(fake::build_pe(b).file));
                const Bytes &file = *files.back();
                names[&file] = name;
                std::u16string path = u"\\EFI\\trelvex\\drivers\\" + name;
                // A driver is registered twice: on the volume, where the directory listing finds
                // it, and below under its device path, where LoadImage finds it. A file added only
                // to the volume is listed, but its load ends in "Not found".
                volume->add_file(path, file);
                EFI_DEVICE_PATH *dp = nullptr;
                ASSERT_EQ(make_file_device_path(volume->handle, path.c_str(), &dp), EFI_SUCCESS);
                fw.images.add_file(dp, file);
                free_pool(dp);
        }

        /* ConnectController calls for one handle. */
        size_t connections(EFI_HANDLE h) const {
                return std::count_if(fw.disks.connect_calls.begin(), fw.disks.connect_calls.end(),
                                     [h](const auto &c) { return c.controller == h; });
        }
        // Needs at least one handle in the list, as front() is undefined on an empty one.
        size_t reconnections() const {
                /* One pass offers every handle once; count the passes by the first handle. */
                return connections(fw.handles.handles.front().get());
        }
        // Only text printed in light red, the colour the error messages appear in; tests that
        // expect silence on the whole console use con_out.text() instead.
        std::string errors() const { return fw.con_out.text_in(EFI_LIGHTRED); }
};

// A missing directory is no error: success, no output and no reconnection.
TEST_F(DriversTest, NoDirectory) {
        EXPECT_EQ(load_drivers(fw.image_handle, &fw.loaded_image, root), EFI_SUCCESS);
        EXPECT_EQ(fw.con_out.text(), "");
        EXPECT_TRUE(fw.disks.connect_calls.empty());
}

// Each entry misses one condition: foo.efi and x64.efi lack the aa64.efi ending, the third is a
// directory, and the last starts with a dot. The hidden one is a complete driver, so it would load
// if it were tried.
TEST_F(DriversTest, OnlyCandidatesAreLoaded) {
        volume->add_file(u"\\EFI\\trelvex\\drivers\\foo.efi", "x");
        volume->add_file(u"\\EFI\\trelvex\\drivers\\x64.efi", "x");
        volume->add_dir(u"\\EFI\\trelvex\\drivers\\bar_aa64.efi");
        add_driver(u".hidden_aa64.efi");
        EXPECT_EQ(load_drivers(fw.image_handle, &fw.loaded_image, root), EFI_SUCCESS);
        EXPECT_TRUE(fw.images.load_calls.empty());
        EXPECT_TRUE(fw.disks.connect_calls.empty());
        EXPECT_EQ(fw.con_out.text(), "");
}

TEST_F(DriversTest, DriversStartInListingOrderThenOneReconnection) {
        add_driver(u"b_aa64.efi");
        // Covers two variations at once: the upper-case name still matches the suffix, and a
        // runtime driver is accepted like a boot driver.
        add_driver(u"NET_AA64.EFI", RUNTIME_DRIVER);
        add_driver(u"a_aa64.efi");
        EXPECT_EQ(load_drivers(fw.image_handle, &fw.loaded_image, root), EFI_SUCCESS);
        /* The firmware's order, not sorted. */
        EXPECT_EQ(started, (std::vector<std::u16string>{ u"b_aa64.efi", u"NET_AA64.EFI", u"a_aa64.efi" }));
        EXPECT_EQ(fw.images.images.size(), 3u);
        // The firmware is asked to read each file by its device path, hence no source buffer, with
        // the loader's own image as the parent.
        for (const auto &c : fw.images.load_calls) {
                EXPECT_FALSE(c.boot_policy);
                EXPECT_EQ(c.parent, fw.image_handle);
                EXPECT_EQ(c.source_buffer, nullptr);
        }
        EXPECT_TRUE(fw.images.unload_calls.empty());
        /* Every handle offered once, recursively, with no driver list or remaining path. */
        for (const auto &h : fw.handles.handles)
                EXPECT_EQ(connections(h.get()), 1u);
        for (const auto &c : fw.disks.connect_calls) {
                EXPECT_TRUE(c.recursive);
                EXPECT_FALSE(c.driver);
                EXPECT_FALSE(c.remaining_path);
        }
        EXPECT_EQ(fw.con_out.text(), "");
}

TEST_F(DriversTest, FailingDriversAreSkipped) {
        struct Row {
                const char *name;
                // Puts the row's failing driver on the volume; it runs inside the loop, after the
                // leftovers of the previous row are cleared.
                std::function<void()> stage;
                std::string message; /* empty: none */
                bool loaded_handle;  /* LoadImage handed back a handle, which must be unloaded */
        } rows[] = {
                { "application refused",
                  [this] { add_driver(u"tool_aa64.efi", APPLICATION); },
                  "Image tool_aa64.efi is not a driver, refusing.", true },
                { "start fails",
                  [this] {
                          add_driver(u"bad_aa64.efi");
                          entry_results[u"bad_aa64.efi"] = EFI_DEVICE_ERROR;
                  },
                  "Failed to start image bad_aa64.efi: Device error", true },
                { "entry aborts: no message",
                  [this] {
                          add_driver(u"abort_aa64.efi");
                          // An aborted start counts as the driver's own choice not to stay:
                          // nothing is printed, yet the image is still unloaded.
                          entry_results[u"abort_aa64.efi"] = EFI_ABORTED;
                  },
                  "", true },
                { "load fails without a handle",
                  [this] { volume->add_file(u"\\EFI\\trelvex\\drivers\\gone_aa64.efi", "x"); },
                  "Failed to load image gone_aa64.efi: Not found", false },
                { "load refused with a handle",
                  [this] {
                          add_driver(u"unsigned_aa64.efi");
                          // The status is an error although the image exists, so the handle has to
                          // be unloaded even after a failed load.
                          load_verdicts[u"unsigned_aa64.efi"] = EFI_SECURITY_VIOLATION;
                  },
                  "Failed to load image unsigned_aa64.efi: Security violation", true },
                { "no loaded image protocol",
                  [this] {
                          add_driver(u"odd_aa64.efi");
                          without_loaded_image = u"odd_aa64.efi";
                  },
                  "Failed to find protocol in driver image odd_aa64.efi: Unsupported", true },
                { "device path cannot be made",
                  [this] {
                          // The name alone takes 33000 * 2 = 66000 bytes, more than the 65535 that
                          // the 16-bit length of a device path node can express.
                          volume->add_file(u"\\EFI\\trelvex\\drivers\\" + std::u16string(33000, u'n') + u"aa64.efi", "x");
                  },
                  "Error making file device path: Invalid parameter", false },
        };
        // The maps and without_loaded_image are not reset between rows. Each row uses a file name
        // of its own, so an earlier setting cannot reach a later row.
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                /* The failing driver first, a good one after it: the loop goes on. */
                fw.images.load_calls.clear();
                fw.images.unload_calls.clear();
                fw.disks.connect_calls.clear();
                fw.con_out.clear();
                started.clear();
                // Takes the previous row's files out of the listing; otherwise its good driver
                // would be loaded again.
                volume->root.children.clear();
                r.stage();
                add_driver(u"zz_good_aa64.efi");
                // Good drivers of earlier rows are still loaded, so the count is 0 before the
                // first row and 1 before the second. Only the difference is meaningful.
                size_t images_before = fw.images.images.size();
                EXPECT_EQ(load_drivers(fw.image_handle, &fw.loaded_image, root), EFI_SUCCESS);
                if (r.message.empty())
                        EXPECT_EQ(errors(), "");
                else
                        EXPECT_NE(errors().find(r.message), std::string::npos) << errors();
                ASSERT_FALSE(started.empty());
                // Only the last name is compared, since in the rows where the start itself fails
                // the bad driver's entry ran as well.
                EXPECT_EQ(started.back(), u"zz_good_aa64.efi");
                /* Only the good driver stays. */
                EXPECT_EQ(fw.images.images.size(), images_before + 1);
                size_t unloads_needed = r.loaded_handle ? 1 : 0;
                EXPECT_GE(fw.images.unload_calls.size(), unloads_needed);
                if (r.loaded_handle) {
                        // The failing driver was staged first and is therefore the first load
                        // call. Its handle must appear among the unloaded ones.
                        EFI_HANDLE failed = fw.images.load_calls.front().handle;
                        EXPECT_TRUE(std::any_of(fw.images.unload_calls.begin(), fw.images.unload_calls.end(),
                                                [&](const auto &c) { return c.handle == failed; }));
                }
                EXPECT_GE(reconnections(), 1u);
        }
}

// One driver is refused before its start and the other aborts in it. With none left running there
// is nothing new to connect, so no handle is offered.
TEST_F(DriversTest, AllFailingMeansNoReconnection) {
        add_driver(u"a_aa64.efi", APPLICATION);
        add_driver(u"b_aa64.efi");
        entry_results[u"b_aa64.efi"] = EFI_ABORTED;
        EXPECT_EQ(load_drivers(fw.image_handle, &fw.loaded_image, root), EFI_SUCCESS);
        EXPECT_TRUE(fw.disks.connect_calls.empty());
        EXPECT_TRUE(fw.images.images.empty());
}

TEST_F(DriversTest, DirectoryFailures) {
        /* Opening fails otherwise than by absence. */
        fake::FileNode &dir = volume->add_dir(u"\\EFI\\trelvex\\drivers");
        dir.open_status = EFI_ACCESS_DENIED;
        EXPECT_EQ(load_drivers(fw.image_handle, &fw.loaded_image, root), EFI_ACCESS_DENIED);
        EXPECT_NE(errors().find("Failed to open \\EFI\\trelvex\\drivers: Access denied"), std::string::npos) << errors();
        dir.open_status = EFI_SUCCESS;
        fw.con_out.clear();

        /* The listing fails after one driver started: it stays, no reconnection follows. */
        add_driver(u"first_aa64.efi");
        // This one would come from read 3, the read that fails, so it is never loaded.
        add_driver(u"second_aa64.efi");
        /* reads 0 and 1 list "." and "..", read 2 the first driver */
        dir.fail_read_at = 3;
        EXPECT_EQ(load_drivers(fw.image_handle, &fw.loaded_image, root), EFI_DEVICE_ERROR);
        EXPECT_NE(errors().find("Failed to read drivers directory: Device error"), std::string::npos) << errors();
        EXPECT_EQ(started, std::vector<std::u16string>{ u"first_aa64.efi" });
        EXPECT_EQ(fw.images.images.size(), 1u);
        EXPECT_TRUE(fw.disks.connect_calls.empty());
}

TEST_F(DriversTest, ReconnectAll) {
        EXPECT_EQ(reconnect_all_drivers(), EFI_SUCCESS);
        EXPECT_EQ(fw.disks.connect_calls.size(), fw.handles.handles.size());
        fw.disks.connect_calls.clear();
        // When the handle list cannot be had, the status is passed on and no controller is
        // touched.
        fw.locate_handle_buffer_status = EFI_OUT_OF_RESOURCES;
        EXPECT_EQ(reconnect_all_drivers(), EFI_OUT_OF_RESOURCES);
        EXPECT_NE(errors().find("Failed to get list of handles: Out of resources"), std::string::npos) << errors();
        EXPECT_TRUE(fw.disks.connect_calls.empty());
}

TEST_F(DriversTest, NullImagesHalt) {
        /* Checked once a candidate is handled. */
        for (bool null_parent : { true, false }) {
                // Captures only the flag and reaches the firmware through fake::current, so it
                // builds its own volume and uses nothing of the fixture.
                auto run = [null_parent] {
                        fake::Firmware &w = *fake::current;
                        fake::Volume &v = w.files.add_volume({ 0x01, 0x05, 0x05, 0x00, 0x01, 0x7f, 0xff, 0x04, 0x00 });
                        // The file must be a candidate: the checks sit in load_one_driver, which
                        // an empty directory would not reach.
                        v.add_file(u"\\EFI\\trelvex\\drivers\\a_aa64.efi", "x");
                        w.loaded_image.DeviceHandle = v.handle;
                        EFI_FILE_PROTOCOL *r = nullptr;
                        (void) open_volume(v.handle, &r);
                        // Exactly one of the two pointers is null in each run, so the reported
                        // expression shows which check fired.
                        load_drivers(null_parent ? nullptr : w.image_handle, null_parent ? &w.loaded_image : nullptr, r);
                };
                expect_assertion(null_parent ? "parent_image" : "loaded_image", "load_one_driver", run);
        }
}

} // namespace
