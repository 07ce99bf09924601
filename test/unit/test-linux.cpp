/* Loading and starting the kernel: the loader, the override that accepts exactly this kernel, the
 * load options, the initrd service and every clean-up path, against the fake image services. */
#include "fake-firmware.h"
#include "fake-kernel.h"
#include "pe-builder.h"

#include <sys/mman.h>
#include <unistd.h>

#include "device-path-util.h"
#include "linux.h"
#include "secure-boot.h"
#include "util.h"
#include "log.h"

using fake::Images;

namespace {

using fake::initrd_media_path;

/* The kernel's own path (GUID 55c5d1f8-04cd-46b5-8a20-e56cbb3052d0). */
const uint8_t kernel_media_path[24] = {
        0x04, 0x03, 0x14, 0x00, 0xf8, 0xd1, 0xc5, 0x55, 0xcd, 0x04, 0xb5, 0x46,
        0x8a, 0x20, 0xe5, 0x6c, 0xbb, 0x30, 0x52, 0xd0, 0x7f, 0xff, 0x04, 0x00,
};

// Writes entry_point little-endian into bytes 4 to 7, low byte first: 0x1000 gives 00 10 00 00.
// The zeros after it stay in place and end the list.
std::vector<uint8_t> compat_section(uint32_t entry_point) {
        std::vector<uint8_t> s = { 1, 8, 0x64, 0xaa, 0, 0, 0, 0, 0, 0, 0, 0 };
        for (int i = 0; i < 4; i++)
                s[4 + i] = (uint8_t) (entry_point >> (8 * i));
        return s;
}

/* A kernel as it lies in the unified image, its sections where they lie in memory: a ".text" and,
 * with a compat entry point, a ".compat" with one entry for 64-bit Arm. SizeOfImage 0x10000. */
std::vector<uint8_t> kernel_image(uint16_t machine, uint16_t major_image_version = 1, uint32_t compat = 0) {
        fake::PeBuilder b;
        b.machine = machine;
        b.major_image_version = major_image_version;
        b.size_of_image = 0x10000;
        b.section(".text", std::vector<uint8_t>(64, 0));
        // Zero doubles as "no .compat section", so a kernel with an entry point of 0 cannot be
        // built here.
        if (compat)
                b.section(".compat", compat_section(compat));
        return fake::build_pe(b).memory;
}

/* What the kernel sees once started. */
struct KernelView {
        // Filled in by LinuxTest::kernel_entry. Several defaults equal what a good start yields
        // (log count 0, lookup EFI_SUCCESS), so a test must check ran before it trusts the other
        // fields.
        bool ran = false;
        const void *load_options = nullptr;
        uint32_t load_options_size = 0;
        uint32_t log_count_at_entry = 0;
        EFI_STATUS initrd_lookup = EFI_SUCCESS;
        std::vector<uint8_t> initrd;
};

// Fixture that calls linux_exec() against the fake firmware. SetUp() installs kernel_entry() as
// the code a started image runs; it records what it finds in view, and the test compares that
// after exec() has returned. Tests reshape the world through the public members before they call
// exec().
class LinuxTest : public FirmwareTest {
public:
        /* Open to the table rows, which shape the world before the call. */
        using FirmwareTest::fw;
        // The fixture owns the kernel and initrd buffers for the whole test, so checks can compare
        // addresses and not just contents.
        std::vector<uint8_t> kernel = kernel_image(0xAA64);
        std::vector<uint8_t> initrd = std::vector<uint8_t>(1000);
        std::u16string cmdline = u"console=ttyAMA0 root=/dev/vda2 quiet";
        KernelView view;
        // What kernel_entry() hands back from StartImage; EFI_SUCCESS stands for a kernel that
        // simply returns.
        EFI_STATUS kernel_returns = EFI_SUCCESS;
        size_t handles_before = 0;

        void SetUp() override {
                FirmwareTest::SetUp();
                // This state lives outside the fixture and keeps its validator after linux_exec()
                // returns, so it is reset here lest one test see what the previous one left.
                security_override = {};
                // A pattern rather than zeros, so that shifted or missing data shows up in the
                // comparison. It starts 0x5a, 0x5b, 0x58 and repeats after 256 bytes.
                for (size_t i = 0; i < initrd.size(); i++)
                        initrd[i] = (uint8_t) (i ^ 0x5a);
                fw.images.entry = [this](EFI_HANDLE image) { return kernel_entry(image); };
                // Taken after the base SetUp(), so the handles present by then count as the
                // baseline. A test that adds handles of its own needs a later baseline.
                handles_before = fw.handles.handles.size();
        }

        // Runs while linux_exec() is still inside StartImage. Everything of interest is copied
        // into view here, because the image and the initrd service are gone once exec() returns.
        EFI_STATUS kernel_entry(EFI_HANDLE image) {
                view.ran = true;
                view.log_count_at_entry = log_count;
                EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
                EXPECT_EQ(BS->HandleProtocol(image, &LoadedImageProtocolGuid, (void **) &li), EFI_SUCCESS);
                view.load_options = li->LoadOptions;
                view.load_options_size = li->LoadOptionsSize;
                // Fetches the initrd the way a booted kernel would, by looking up its device path.
                // Without a service the lookup status is the result and the vector stays empty.
                view.initrd_lookup = fake::kernel_fetch_initrd(&view.initrd);
                return kernel_returns;
        }

        // Reads kernel and initrd at call time, so a test may replace them beforehand. Without an
        // initrd it passes a null, zero-length iovec, which linux_exec() accepts as "none".
        EFI_STATUS exec(const char16_t *cmd, bool with_initrd = true) {
                return linux_exec(fw.image_handle, cmd, { kernel.data(), kernel.size() },
                                  with_initrd ? iovec{ initrd.data(), initrd.size() } : iovec{});
        }

        /* After every call: no image, no initrd service and no handle of its own left behind. */
        void expect_clean_world() {
                EXPECT_TRUE(fw.images.images.empty());
                EXPECT_TRUE(fw.handles.with(LoadFile2ProtocolGuid).empty());
                // Compares the number of handles, not their identity; handles_before must match
                // the world just before exec().
                EXPECT_EQ(fw.handles.handles.size(), handles_before);
                // Both hooks must be the firmware's own again, which shows that the override was
                // taken back out of both security protocols.
                EXPECT_EQ(fw.security.proto.FileAuthenticationState, fake::Security::default_hook());
                EXPECT_EQ(fw.security.proto2.FileAuthentication, fake::Security::default_hook2());
        }
};

TEST_F(LinuxTest, StartsTheKernelWithCommandLineAndInitrd) {
        // Two messages are logged up front so that a pause is due when the kernel is about to
        // start.
        log_error("one");
        log_error("two");
        EFI_STATUS r = exec(cmdline.c_str());
        EXPECT_EQ(r, EFI_SUCCESS);

        // Fatal, because the defaults in view would satisfy some of the checks below even if the
        // kernel never ran.
        ASSERT_TRUE(view.ran);
        /* The caller's buffer itself, with the size in bytes, NUL included. */
        EXPECT_EQ(view.load_options, cmdline.c_str());
        // The command line has 36 units, so the size is (36 + 1) * 2 = 74 bytes.
        EXPECT_EQ(view.load_options_size, (cmdline.size() + 1) * 2);
        EXPECT_EQ(view.initrd_lookup, EFI_SUCCESS);
        EXPECT_EQ(view.initrd, initrd);
        /* The pause owed to the two messages was taken before the kernel got the console. */
        EXPECT_EQ(view.log_count_at_entry, 0u);
        // Comparing the whole vector also shows that the message logged after the kernel returned
        // caused no further stall.
        EXPECT_EQ(fw.stalls, (std::vector<uint64_t>{ 5000000 }));

        ASSERT_EQ(fw.images.load_calls.size(), 1u);
        const Images::LoadCall &c = fw.images.load_calls[0];
        EXPECT_FALSE(c.boot_policy);
        EXPECT_EQ(c.parent, fw.image_handle);
        // Same address and size: the image is loaded from the caller's buffer without an
        // intermediate copy, which the validator's buffer comparison relies on.
        EXPECT_EQ(c.source_buffer, kernel.data());
        EXPECT_EQ(c.source_size, kernel.size());
        /* Loaded from memory under the kernel's own path. */
        const uint8_t *dp = (const uint8_t *) c.device_path;
        // The pointer is compared but not followed, since the path no longer exists at this point.
        // KernelPathBytes looks at its contents.
        ASSERT_NE(dp, nullptr);
        EXPECT_NE(dp, (const uint8_t *) kernel_media_path);

        /* The kernel returned: logged even as a success, unload attempted on its handle. */
        EXPECT_NE(fw.con_out.text().find("Error starting kernel image: Success"), std::string::npos)
                << fw.con_out.text();
        ASSERT_EQ(fw.images.unload_calls.size(), 1u);
        EXPECT_EQ(fw.images.unload_calls[0].handle, c.handle);
        expect_clean_world();
}

TEST_F(LinuxTest, KernelPathBytes) {
        /* Checked while LoadImage holds the path: it lives only for the call. */
        std::vector<uint8_t> seen;
        fw.images.on_load = [&](Images::Image &) {
                // The fake records the call before it runs on_load, so back() is the load in
                // progress.
                const uint8_t *dp = (const uint8_t *) fw.images.load_calls.back().device_path;
                // The bytes are copied out here; keeping the pointer would leave it dangling once
                // linux_exec() returns.
                seen.assign(dp, dp + 24);
                return EFI_SUCCESS;
        };
        EXPECT_EQ(exec(nullptr), EFI_SUCCESS);
        EXPECT_EQ(seen, std::vector<uint8_t>(kernel_media_path, kernel_media_path + 24));
}

TEST_F(LinuxTest, NullCommandLineLeavesLoadOptions) {
        // Static, so the lambda can name it without a capture and the pointer stays good while
        // view is checked.
        static const char16_t loader_options[] = u"set by the loader";
        fw.images.on_load = [](Images::Image &img) {
                img.loaded.LoadOptions = (void *) loader_options;
                // Deliberately not the size of the text, which would be (17 + 1) * 2 = 36. Seeing
                // 7 again shows that a null command line leaves both fields alone rather than
                // recomputing the size.
                img.loaded.LoadOptionsSize = 7;
                return EFI_SUCCESS;
        };
        EXPECT_EQ(exec(nullptr), EFI_SUCCESS);
        EXPECT_EQ(view.load_options, loader_options);
        EXPECT_EQ(view.load_options_size, 7u);
}

TEST_F(LinuxTest, EmptyInitrdOffersNoService) {
        EXPECT_EQ(exec(cmdline.c_str(), /* with_initrd= */ false), EFI_SUCCESS);
        ASSERT_TRUE(view.ran);
        // view starts out with EFI_SUCCESS here, so EFI_NOT_FOUND also shows that the kernel
        // really made the lookup.
        EXPECT_EQ(view.initrd_lookup, EFI_NOT_FOUND);
        expect_clean_world();
}

TEST_F(LinuxTest, BadKernelLoadsNothing) {
        // As long as the good kernel, so the contents and not the size cause the refusal.
        std::vector<uint8_t> not_pe(kernel.size(), 0);
        struct Row {
                const char *name;
                std::vector<uint8_t> image;
                const char *message;
                EFI_STATUS status;
        } rows[] = {
                { "machine 0 without .compat", kernel_image(0), "Bad kernel image: Unsupported",
                  EFI_UNSUPPORTED },
                { "major image version 0", kernel_image(0xAA64, 0), "Bad kernel image: Unsupported",
                  EFI_UNSUPPORTED },
                { "not a PE image", not_pe, "Bad kernel image: Load error", EFI_LOAD_ERROR },
                /* SizeOfImage is 0x10000. */
                { "compat entry past SizeOfImage", kernel_image(0, 1, 0x10000), "Bad kernel image: Unsupported",
                  EFI_UNSUPPORTED },
        };
        // A bad image must be refused before LoadImage is called. The call list and view carry
        // over from row to row, so a stray load or start in one row also fails the rows after it.
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Three rows expect the same message; without clearing, text from an earlier row
                // would satisfy a later one.
                fw.con_out.clear();
                kernel = r.image;
                EXPECT_EQ(exec(cmdline.c_str()), r.status);
                EXPECT_NE(fw.con_out.text().find(r.message), std::string::npos) << fw.con_out.text();
                EXPECT_TRUE(fw.images.load_calls.empty());
                EXPECT_FALSE(view.ran);
        }
        expect_clean_world();
}

/* Every way a start can fail or come back: the status, the message, what ran and what was undone. */
struct FailureRow {
        const char *name;
        // Called after SetUp() and before exec(). It gets the running fixture as an argument
        // because the table exists outside any single test.
        std::function<void(LinuxTest &)> setup;
        EFI_STATUS status;
        const char *message;
        bool started;       /* the kernel's entry ran */
        bool unload_called; /* UnloadImage was asked for the kernel's handle */
        bool initrd_taken;  /* another handle serves the initrd path throughout */
};
// GoogleTest finds this by argument-dependent lookup and shows the row's name in its output
// instead of raw bytes. It has to stay in the namespace of the row type.
void PrintTo(const FailureRow &r, std::ostream *os) {
        *os << r.name;
}
class LinuxFailureTest : public LinuxTest, public testing::WithParamInterface<FailureRow> {};

// The rows follow the order of the steps in linux_exec(): load, fetch the Loaded Image protocol,
// register the initrd, start, return. A failure at one step must undo what the earlier steps set
// up. UnloadImage is due as soon as LoadImage has produced a handle, even if it reported an error.
const FailureRow failure_rows[] = {
        { "LoadImage fails without a handle", [](LinuxTest &t) { t.fw.images.load_failure = EFI_OUT_OF_RESOURCES; },
          EFI_OUT_OF_RESOURCES, "Error loading kernel image: Out of resources", false, false, false },
        { "LoadImage denies access", [](LinuxTest &t) { t.fw.images.load_failure = EFI_ACCESS_DENIED; },
          EFI_ACCESS_DENIED, "Error loading kernel image: Access denied", false, false, false },
        { "LoadImage refuses but hands back a handle",
          [](LinuxTest &t) { t.fw.images.on_load = [](Images::Image &) { return EFI_SECURITY_VIOLATION; }; },
          EFI_SECURITY_VIOLATION, "Error loading kernel image: Security violation", false, true, false },
        { "no Loaded Image protocol",
          [](LinuxTest &t) {
                  // Has to wait for on_load, because the image's handle and its protocol do not
                  // exist before LoadImage runs.
                  t.fw.images.on_load = [&t](Images::Image &img) {
                          /* The handle keeps another protocol, so that it outlives the removal. */
                          t.fw.handles.install(img.handle, DevicePathProtocolGuid, (void *) kernel_media_path);
                          t.fw.handles.uninstall(img.handle, LoadedImageProtocolGuid, &img.loaded);
                          return EFI_SUCCESS;
                  };
          },
          EFI_UNSUPPORTED, "Error getting kernel loaded image protocol: Unsupported", false, true, false },
        { "initrd path already served",
          [](LinuxTest &t) {
                  // Static, since the handle database keeps its address after the setup lambda has
                  // returned.
                  static EFI_LOAD_FILE2_PROTOCOL other{};
                  // A foreign handle with the initrd path and a LoadFile2 service. linux_exec()
                  // must report the clash, start nothing and leave this service installed.
                  EFI_HANDLE h = t.fw.handles.create();
                  t.fw.handles.install(h, DevicePathProtocolGuid, (void *) initrd_media_path);
                  t.fw.handles.install(h, LoadFile2ProtocolGuid, &other);
          },
          EFI_ALREADY_STARTED, "Error registering initrd: Already started", false, true, true },
        { "StartImage refuses", [](LinuxTest &t) { t.fw.images.start_unsupported = true; }, EFI_UNSUPPORTED,
          "Error starting kernel image: Unsupported", false, true, false },
        { "kernel returns an error", [](LinuxTest &t) { t.kernel_returns = EFI_ABORTED; }, EFI_ABORTED,
          "Error starting kernel image: Aborted", true, true, false },
        { "kernel exits with a status",
          [](LinuxTest &t) {
                  // Replaces kernel_entry(), so view.ran stays false in this row although the
                  // image was started.
                  t.fw.images.entry = [](EFI_HANDLE image) {
                          BS->Exit(image, EFI_DEVICE_ERROR, 0, nullptr);
                          // Exit must not return to its caller; this line is reached only if it
                          // does. The return below merely satisfies the entry's signature.
                          ADD_FAILURE() << "Exit returned";
                          return EFI_SUCCESS;
                  };
          },
          EFI_DEVICE_ERROR, "Error starting kernel image: Device error", false, true, false },
        { "kernel returns success", [](LinuxTest &) {}, EFI_SUCCESS, "Error starting kernel image: Success", true,
          true, false },
};

TEST_P(LinuxFailureTest, StatusMessageAndCleanUp) {
        const FailureRow &r = GetParam();
        r.setup(*this);
        // Counted after setup, as one row adds a handle of its own. For the same reason
        // expect_clean_world(), with its earlier baseline and its demand for no LoadFile2 handle
        // at all, does not fit here.
        size_t handles = fw.handles.handles.size();

        EXPECT_EQ(exec(cmdline.c_str()), r.status);
        EXPECT_NE(fw.con_out.text().find(r.message), std::string::npos) << fw.con_out.text();
        EXPECT_EQ(view.ran, r.started);
        if (r.initrd_taken)
                EXPECT_TRUE(fw.images.start_calls.empty());
        // The emptiness checks come first and guard the [0] accesses. Comparing handles makes sure
        // it was the kernel's image that was unloaded and not some other.
        bool unloaded = !fw.images.unload_calls.empty() && !fw.images.load_calls.empty() &&
                        fw.images.unload_calls[0].handle == fw.images.load_calls[0].handle;
        EXPECT_EQ(unloaded, r.unload_called);
        EXPECT_TRUE(fw.images.images.empty());
        // The foreign initrd service must survive the clean-up, while one registered by
        // linux_exec() must not.
        EXPECT_EQ(fw.handles.with(LoadFile2ProtocolGuid).size(), r.initrd_taken ? 1u : 0u);
        EXPECT_EQ(fw.handles.handles.size(), handles);
}

INSTANTIATE_TEST_SUITE_P(Rows, LinuxFailureTest, testing::ValuesIn(failure_rows));

struct CompatRow {
        const char *name;
        uint16_t machine;
        uint32_t compat; /* entry point in .compat; 0: none */
        // Makes the fake refuse a kernel it would otherwise start. The machine 0 rows leave it
        // false and still never reach kernel_entry().
        bool start_unsupported;
        // Replaces ImageSize in the Loaded Image protocol; the headers keep SizeOfImage 0x10000,
        // so the two limits can be tested apart.
        uint64_t loaded_image_size; /* the ImageSize the loader reports; 0: as laid out */
        EFI_STATUS status;
        bool compat_called;
};
void PrintTo(const CompatRow &r, std::ostream *os) {
        *os << r.name;
}
class LinuxCompatTest : public LinuxTest, public testing::WithParamInterface<CompatRow> {};

// The entry at 0x1000 lies within SizeOfImage in each row that has one. With an ImageSize of
// 0x1001 it is the last valid offset and gets called; with 0x1000 it is one past the end and must
// not be.
const CompatRow compat_rows[] = {
        { "machine 0 with an entry", 0, 0x1000, false, 0, EFI_LOAD_ERROR, true },
        { "entry in the image's last byte", 0, 0x1000, false, 0x1001, EFI_LOAD_ERROR, true },
        /* The headers admit the entry, but the image the loader laid out ends before it. */
        { "entry at the laid-out image's end", 0, 0x1000, false, 0x1000, EFI_UNSUPPORTED, false },
        /* Built for the machine: no second attempt. */
        { "native kernel refused", 0xAA64, 0, true, 0, EFI_UNSUPPORTED, false },
};

/* The firmware refuses to start the image as unsupported: the kernel's compatibility entry runs
 * in its place, inside the image only. */
TEST_P(LinuxCompatTest, EntryCalledInsideTheImageOnly) {
        const CompatRow &r = GetParam();
        fw.images.start_unsupported = r.start_unsupported;
        kernel = kernel_image(r.machine, 1, r.compat);

        EFI_HANDLE compat_image = nullptr;
        EFI_SYSTEM_TABLE *compat_st = nullptr;
        std::vector<uint8_t> compat_initrd;
        fw.images.on_load = [&](Images::Image &img) {
                // Changed during LoadImage, so linux_exec() already finds the new size when it
                // reads the protocol.
                if (r.loaded_image_size)
                        img.loaded.ImageSize = r.loaded_image_size;
                img.serve_compat_entry(r.compat, [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
                        compat_image = image;
                        compat_st = st;
                        // The initrd service must still be registered while the compatibility
                        // entry runs, just as for a normal start.
                        EXPECT_EQ(fake::kernel_fetch_initrd(&compat_initrd), EFI_SUCCESS);
                        // Differs from the EFI_UNSUPPORTED of the refused start, so the final
                        // status tells whether it came from the entry or from the firmware.
                        return EFI_LOAD_ERROR;
                });
                return EFI_SUCCESS;
        };

        EXPECT_EQ(exec(cmdline.c_str()), r.status);
        EXPECT_FALSE(view.ran);
        EXPECT_EQ(fw.images.compat_calls.size(), r.compat_called ? 1u : 0u);
        if (r.compat_called) {
                // The compatibility entry receives the kernel's own image handle and the system
                // table, the same arguments a regular entry point gets.
                EXPECT_EQ(compat_image, fw.images.load_calls[0].handle);
                EXPECT_EQ(compat_st, &fw.st);
                EXPECT_EQ(compat_initrd, initrd);
        }
        EXPECT_NE(fw.con_out.text().find(std::string("Error starting kernel image: ") +
                                         (r.status == EFI_LOAD_ERROR ? "Load error" : "Unsupported")),
                  std::string::npos)
                << fw.con_out.text();
        /* Never started by the firmware, so UnloadImage takes it down. */
        ASSERT_EQ(fw.images.unload_calls.size(), 1u);
        // The unload has to succeed here, whereas for a kernel that was started the other tests
        // check just that it was attempted.
        EXPECT_EQ(fw.images.unload_calls[0].result, EFI_SUCCESS);
        expect_clean_world();
}

INSTANTIATE_TEST_SUITE_P(Rows, LinuxCompatTest, testing::ValuesIn(compat_rows));

/* The validator alone: identity of the path object, then of the buffer. */
TEST_F(LinuxTest, ValidatorTruthTable) {
        VendorMediaDevicePath path = vendor_media_device_path(KernelVendorMediaGuid);
        // Equal bytes at a different address. The validator compares the path pointer, so this
        // must be refused.
        VendorMediaDevicePath same_bytes = path;
        VendorMediaDevicePath other = vendor_media_device_path(LinuxInitrdMediaGuid);
        std::vector<uint8_t> copy = kernel;
        // The context stores pointers and copies nothing: path and kernel have to outlive it, and
        // kernel must not be reallocated.
        PayloadValidatorContext ctx = { .addr = kernel.data(), .len = kernel.size(), .device_path = &path.vendor.Header };

        // The enumerators index paths and spans below, so their order has to match those arrays.
        enum Path { SAME_OBJECT, SAME_BYTES, OTHER_PATH, NULL_PATH };
        enum Buffer { IDENTICAL, OTHER_ADDRESS, OTHER_LENGTH, NO_BUFFER };
        const EFI_DEVICE_PATH *paths[] = { &path.vendor.Header, &same_bytes.vendor.Header, &other.vendor.Header,
                                           nullptr };
        struct Span {
                const void *buffer;
                size_t size;
        } spans[] = {
                { kernel.data(), kernel.size() },
                { copy.data(), copy.size() },
                { kernel.data(), kernel.size() - 1 },
                { nullptr, 0 },
        };
        // A null buffer is accepted together with the right path object, as the older Security
        // Arch hook has no buffer to pass on. The other and null paths are tried with the two
        // spans that the right path accepts, so a refusal there can come from the path alone.
        struct Row {
                Path path;
                Buffer buffer;
                bool accepted;
        } rows[] = {
                { SAME_OBJECT, IDENTICAL, true },    { SAME_OBJECT, OTHER_ADDRESS, false },
                { SAME_OBJECT, OTHER_LENGTH, false }, { SAME_OBJECT, NO_BUFFER, true },
                { SAME_BYTES, IDENTICAL, false },    { SAME_BYTES, OTHER_ADDRESS, false },
                { SAME_BYTES, OTHER_LENGTH, false },  { SAME_BYTES, NO_BUFFER, false },
                { OTHER_PATH, IDENTICAL, false },    { OTHER_PATH, NO_BUFFER, false },
                { NULL_PATH, IDENTICAL, false },     { NULL_PATH, NO_BUFFER, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(testing::Message() << "path " << r.path << " buffer " << r.buffer);
                EXPECT_EQ(validate_payload(&ctx, paths[r.path], spans[r.buffer].buffer, spans[r.buffer].size),
                          r.accepted);
        }
}

/* The same table through the firmware: Secure Boot on or off, the kernel under its path object,
 * and, while the override stands, other loads that only look like it. The firmware's own check
 * refuses every unsigned image. */
enum OtherLoad { NONE, SAME_BYTES_PATH, KERNEL_COPY, OTHER_PATH };
struct OverrideRow {
        const char *name;
        bool secure_boot;
        bool security2;  /* else only the Security Arch protocol */
        OtherLoad other; /* a second load made from inside the kernel's LoadImage */
        // Not looked at when other is NONE.
        EFI_STATUS other_status;
        // Counts both loads. The kernel itself adds none: with Secure Boot on, the override
        // accepts it without asking the firmware. A load the override does not recognise is passed
        // on to the firmware's hook and adds one.
        size_t firmware_checks; /* calls of the firmware's own hooks */
};
void PrintTo(const OverrideRow &r, std::ostream *os) {
        *os << r.name;
}
class LinuxOverrideTest : public LinuxTest, public testing::WithParamInterface<OverrideRow> {};

// The "copy" cases differ by protocol: with Security2 the hook sees the buffer and the copy's
// address gives it away, while with Security Arch alone the path object is all there is to
// compare.
const OverrideRow override_rows[] = {
        { "Secure Boot off", false, true, NONE, EFI_SUCCESS, 0 },
        { "Secure Boot off, other load", false, true, SAME_BYTES_PATH, EFI_SUCCESS, 0 },
        { "Secure Boot on", true, true, NONE, EFI_SUCCESS, 0 },
        { "Secure Boot on, Security Arch only", true, false, NONE, EFI_SUCCESS, 0 },
        { "equal path bytes, another object", true, true, SAME_BYTES_PATH, EFI_SECURITY_VIOLATION, 1 },
        { "the kernel's path object with a copy", true, true, KERNEL_COPY, EFI_SECURITY_VIOLATION, 1 },
        { "another path", true, true, OTHER_PATH, EFI_SECURITY_VIOLATION, 1 },
        { "equal path bytes, Security Arch only", true, false, SAME_BYTES_PATH, EFI_SECURITY_VIOLATION, 1 },
        /* Without a buffer to compare, the path object alone is the identity. */
        { "the kernel's path object with a copy, Security Arch only", true, false, KERNEL_COPY, EFI_SUCCESS, 0 },
};

TEST_P(LinuxOverrideTest, AcceptsExactlyTheKernel) {
        const OverrideRow &r = GetParam();
        fw.variables.set_secure_boot(std::vector<uint8_t>{ (uint8_t) r.secure_boot });
        fw.security.set_present(true, r.security2);
        // Makes the firmware's own check refuse unsigned images, so a load that succeeds with
        // Secure Boot on must have been accepted by the override.
        fw.security.accept_unsigned = false;

        std::vector<uint8_t> copy = kernel;
        VendorMediaDevicePath same_bytes = vendor_media_device_path(KernelVendorMediaGuid);
        VendorMediaDevicePath other = vendor_media_device_path(LinuxInitrdMediaGuid);
        // A value no row expects, so a second load that was never attempted fails the comparison
        // below.
        EFI_STATUS other_status = EFI_NOT_STARTED;
        bool nested = false;
        // Runs inside the kernel's LoadImage, the time during which the override is in place. That
        // is why the second load is made from here and not after exec().
        fw.images.on_load = [&](Images::Image &) {
                if (nested || r.other == NONE)
                        return EFI_SUCCESS;
                // The inner LoadImage calls on_load again; without this flag it would recurse
                // without end.
                nested = true;
                // Entry 0 is the outer load of the kernel, whose path object is still alive
                // because that call has not returned.
                EFI_DEVICE_PATH *kernel_path = (EFI_DEVICE_PATH *) fw.images.load_calls[0].device_path;
                EFI_DEVICE_PATH *p = r.other == SAME_BYTES_PATH ? &same_bytes.vendor.Header :
                                     r.other == OTHER_PATH      ? &other.vendor.Header :
                                                                  kernel_path;
                // Except for the copy case the kernel's real buffer is used, so that just the path
                // differs from the genuine load.
                void *buf = r.other == KERNEL_COPY ? copy.data() : kernel.data();
                EFI_HANDLE h = nullptr;
                other_status = BS->LoadImage(false, fw.image_handle, p, buf, kernel.size(), &h);
                // LoadImage may hand back a handle even with EFI_SECURITY_VIOLATION, so the handle
                // decides and not the status. A leftover image would trip expect_clean_world().
                if (h)
                        BS->UnloadImage(h);
                return EFI_SUCCESS;
        };

        EXPECT_EQ(exec(cmdline.c_str()), EFI_SUCCESS);
        EXPECT_TRUE(view.ran);
        if (r.other != NONE)
                EXPECT_EQ(other_status, r.other_status);
        EXPECT_EQ(fw.security.calls.size(), r.firmware_checks);
        // The hooks are restored after the load but the validator pointer stays set, which lets
        // the test see afterwards whether the override was installed. With Secure Boot off it must
        // not have been.
        EXPECT_EQ(security_override.validator != nullptr, r.secure_boot);
        // Brings back both protocols, since expect_clean_world() compares the hooks of each. The
        // handle baseline is then taken anew because set_present() has been called since SetUp().
        fw.security.set_present(true, true);
        handles_before = fw.handles.handles.size();
        expect_clean_world();
}

INSTANTIATE_TEST_SUITE_P(Rows, LinuxOverrideTest, testing::ValuesIn(override_rows));

// The size is (units + 1) * 2 and must fit in 32 bits. 0x7FFFFFFE units give 0xFFFFFFFE, the
// largest that fits; one more gives 0x100000000. The SIZE_MAX rows catch a check made after the
// arithmetic: with a 64-bit size_t both SIZE_MAX / 2 and SIZE_MAX would wrap to a harmless-looking
// 0.
TEST_F(LinuxTest, LoadOptionsSizeLimit) {
        struct Row {
                size_t units;
                bool fits;
                uint32_t size;
        } rows[] = {
                { 0, true, 2 },
                { 36, true, 74 },
                { 0x7FFFFFFE, true, 0xFFFFFFFE },
                { 0x7FFFFFFF, false, 0 },
                { 0x80000000, false, 0 },
                { SIZE_MAX / 2, false, 0 },
                { SIZE_MAX, false, 0 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.units);
                // An arbitrary marker: on refusal the output must be left untouched.
                uint32_t size = 12345;
                EXPECT_EQ(linux_load_options_size(r.units, &size), r.fits);
                EXPECT_EQ(size, r.fits ? r.size : 12345u);
        }
}

/* A command line whose byte size, NUL included, is 4 GiB: one unit too many for LoadOptionsSize.
 * The 4 GiB of text are one 1 MiB page run mapped over and over, so the test needs no more. */
TEST_F(LinuxTest, CommandLineTooLongIsRefused) {
        // n is 4096 chunks. The 4 GiB hold 0x80000000 units, that is 0x7FFFFFFF characters and the
        // NUL, the first length linux_load_options_size() refuses.
        const size_t chunk = 1 << 20, total = (size_t) 1 << 32, n = total / chunk;
        // Two files, because the repeated chunk must contain no NUL: a terminator there would end
        // the string after the first 1 MiB.
        int fill = memfd_create("cmdline", 0), last = memfd_create("cmdline-end", 0);
        ASSERT_GE(fill, 0);
        ASSERT_GE(last, 0);
        std::vector<char16_t> text(chunk / 2, u'a');
        ASSERT_EQ(write(fill, text.data(), chunk), (ssize_t) chunk);
        text.back() = 0;
        ASSERT_EQ(write(last, text.data(), chunk), (ssize_t) chunk);
        // Reserves one contiguous address range without committing memory, so that the chunks
        // below can be laid end to end.
        uint8_t *base = (uint8_t *) mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(base, MAP_FAILED);
        // MAP_FIXED replaces whatever is mapped at the address, which is fine here as every chunk
        // lies inside the range just reserved. Chunks 0 to 4094 map the fill file and chunk 4095
        // the one that ends in a NUL.
        for (size_t i = 0; i < n; i++)
                ASSERT_NE(mmap(base + i * chunk, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, i + 1 < n ? fill : last, 0),
                          MAP_FAILED);
        // The mappings keep the files alive, so the descriptors are no longer needed.
        close(fill);
        close(last);

        EXPECT_EQ(exec((const char16_t *) base), EFI_INVALID_PARAMETER);
        EXPECT_NE(fw.con_out.text().find("Kernel command line too long: Invalid parameter"), std::string::npos)
                << fw.con_out.text();
        EXPECT_FALSE(view.ran);
        EXPECT_TRUE(fw.images.start_calls.empty());
        // The length is checked after the kernel has been loaded, so this error path too has to
        // unload the image.
        ASSERT_EQ(fw.images.unload_calls.size(), 1u);
        EXPECT_EQ(fw.images.unload_calls[0].result, EFI_SUCCESS);
        expect_clean_world();
        munmap(base, total);
}

TEST_F(LinuxTest, AssertionsHalt) {
        struct Row {
                // The asserted expression exactly as spelled in the source; renaming a parameter
                // there means changing it here.
                const char *text;
                std::function<void(LinuxTest &)> run;
        } rows[] = {
                { "parent",
                  [](LinuxTest &t) { linux_exec(nullptr, nullptr, { t.kernel.data(), t.kernel.size() }, {}); } },
                { "iovec_is_set(kernel)",
                  [](LinuxTest &t) { linux_exec(t.fw.image_handle, nullptr, { t.kernel.data(), 0 }, {}); } },
                { "iovec_is_set(kernel)",
                  [](LinuxTest &t) { linux_exec(t.fw.image_handle, nullptr, { nullptr, 100 }, {}); } },
                { "iovec_is_valid(initrd)",
                  [](LinuxTest &t) {
                          // A null pointer with a length is invalid, unlike the null, zero-length
                          // initrd of the other rows, which is allowed.
                          linux_exec(t.fw.image_handle, nullptr, { t.kernel.data(), t.kernel.size() }, { nullptr, 1 });
                  } },
                { "source",
                  [](LinuxTest &t) {
                          EFI_HANDLE h = nullptr;
                          // Calls load_image() directly, with a null source and a nonzero size, so
                          // its own assertion is what fires.
                          load_image(t.fw.image_handle, nullptr, 100, &h);
                  } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.text);
                // Two rows expect the same text, so output from the row before must not linger.
                fw.con_out.clear();
                fw.activate();
                EXPECT_TRUE(fw.run_to_halt([&] { r.run(*this); }));
                EXPECT_NE(fw.con_out.text().find(std::string("Assertion '") + r.text + "' failed"), std::string::npos)
                        << fw.con_out.text();
                // The halt must come before LoadImage is reached.
                EXPECT_TRUE(fw.images.load_calls.empty());
        }
}

} // namespace
