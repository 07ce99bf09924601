/* The initrd's Load File 2 service, seen from the kernel's side: found by the initrd media device
 * path, asked for its size, then for its bytes. */
#include "fake-firmware.h"

#include "device-path-util.h"
#include "initrd.h"
#include "util.h"

namespace {

/* The initrd media device path as the kernel's EFI entry spells it, built here byte by byte from
 * the GUID's text form 5568e427-68fc-4f3d-ac74-ca555231cc68. */
const uint8_t kernel_side_initrd_path[24] = {
        0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
        0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00,
};

// Fixture that plays both ends of the exchange: the tests register the image through the boot
// loader's own calls, then look at it the way the kernel would through `kernel_lookup`, or
// straight in the fake firmware's handle table `fw.handles`.
class InitrdTest : public FirmwareTest {
protected:
        // Three bytes more than 4096, so a copy that worked only in whole pages or whole words
        // would give a wrong result.
        std::vector<uint8_t> initrd = std::vector<uint8_t>(4099);
        void SetUp() override {
                FirmwareTest::SetUp();
                // The cast keeps the low byte: index 0 gives 3, index 36 gives 255, index 37 gives
                // 262, stored as 6. As 7 is odd, the pattern repeats only after 256 bytes, so a
                // copy shifted by less than that can't compare equal.
                for (size_t i = 0; i < initrd.size(); i++)
                        initrd[i] = (uint8_t) (i * 7 + 3);
        }

        /* What the kernel does: find the handle by path, then its Load File 2 protocol. */
        EFI_LOAD_FILE2_PROTOCOL *kernel_lookup(EFI_HANDLE *ret_handle = nullptr) {
                // The lookup moves this pointer past the nodes it matched, so it works on a local
                // copy and the array itself stays as it is.
                EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *) kernel_side_initrd_path;
                EFI_HANDLE h = nullptr;
                // A failed lookup is a normal answer here, not a test failure: callers use the
                // null result to check that the service is gone.
                if (BS->LocateDevicePath(&LoadFile2ProtocolGuid, &dp, &h) != EFI_SUCCESS)
                        return nullptr;
                // The matched handle must account for the whole 20-byte vendor node, leaving only
                // the 4-byte end node. A handle on a shorter prefix, such as an empty path, would
                // be found too but leave the vendor node unconsumed.
                EXPECT_TRUE(device_path_is_end(dp));
                void *lf = nullptr;
                // A fatal ASSERT can't be used in a function that returns a value. If this fails,
                // `lf` is still null unless the call set it, which is why callers check the result
                // before using it.
                EXPECT_EQ(BS->HandleProtocol(h, &LoadFile2ProtocolGuid, &lf), EFI_SUCCESS);
                if (ret_handle)
                        *ret_handle = h;
                return (EFI_LOAD_FILE2_PROTOCOL *) lf;
        }
};

// A null address or a zero length is enough to count as no initrd, even if the other value looks
// valid. Registration then succeeds but leaves the handle null.
TEST_F(InitrdTest, EmptyInitrdInstallsNothing) {
        struct Row {
                const void *address;
                size_t length;
        } rows[] = {
                { nullptr, 0 },
                { initrd.data(), 0 },
                { nullptr, 16 },
        };
        size_t handles_before = fw.handles.handles.size();
        for (const Row &r : rows) {
                EFI_HANDLE h = nullptr;
                EXPECT_EQ(initrd_register(r.address, r.length, &h), EFI_SUCCESS);
                EXPECT_EQ(h, nullptr);
                // Deregistering the null handle succeeds, so a caller can pair the two calls
                // without checking whether anything was installed.
                EXPECT_EQ(initrd_deregister(h), EFI_SUCCESS);
        }
        EXPECT_EQ(fw.handles.handles.size(), handles_before);
        EXPECT_TRUE(fw.handles.with(LoadFile2ProtocolGuid).empty());
        EXPECT_EQ(fw.memory.pool_allocations, 0u);
}

TEST_F(InitrdTest, KernelFetchesSizeThenBytes) {
        size_t handles_before = fw.handles.handles.size();
        EFI_HANDLE h = nullptr;
        ASSERT_EQ(initrd_register(initrd.data(), initrd.size(), &h), EFI_SUCCESS);
        ASSERT_NE(h, nullptr);

        /* One handle carrying the path, byte for byte what the kernel looks for, and the service. */
        auto *dp = (const uint8_t *) fw.handles.lookup(h, DevicePathProtocolGuid);
        // Fatal, because the next step reads 24 bytes through this pointer.
        ASSERT_NE(dp, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(dp, dp + 24),
                  std::vector<uint8_t>(kernel_side_initrd_path, kernel_side_initrd_path + 24));
        EFI_HANDLE found = nullptr;
        EFI_LOAD_FILE2_PROTOCOL *lf = kernel_lookup(&found);
        ASSERT_NE(lf, nullptr);
        EXPECT_EQ(found, h);

        EFI_DEVICE_PATH *file_path = (EFI_DEVICE_PATH *) kernel_side_initrd_path;
        UINTN size = 0;
        // The first of two calls: with no buffer the handler reports the size through `size` and
        // returns EFI_BUFFER_TOO_SMALL, which is the expected answer to a size query rather than
        // an error.
        EXPECT_EQ(lf->LoadFile(lf, file_path, false, &size, nullptr), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, initrd.size());
        // Sized from the handler's answer, not from `initrd`, so the second call depends on the
        // first as it does for a real client.
        std::vector<uint8_t> got(size);
        EXPECT_EQ(lf->LoadFile(lf, file_path, false, &size, got.data()), EFI_SUCCESS);
        EXPECT_EQ(size, initrd.size());
        EXPECT_EQ(got, initrd);

        EXPECT_EQ(initrd_deregister(h), EFI_SUCCESS);
        // The protocol went away with the handle, so `lf` must not be called from here on.
        EXPECT_EQ(kernel_lookup(), nullptr);
        EXPECT_EQ(fw.handles.handles.size(), handles_before);
}

// One registration serves all rows, so a refused call must also leave the service working for the
// rows after it.
TEST_F(InitrdTest, LoadFileArguments) {
        EFI_HANDLE h = nullptr;
        ASSERT_EQ(initrd_register(initrd.data(), initrd.size(), &h), EFI_SUCCESS);
        EFI_LOAD_FILE2_PROTOCOL *lf = kernel_lookup();
        ASSERT_NE(lf, nullptr);
        EFI_DEVICE_PATH *fp = (EFI_DEVICE_PATH *) kernel_side_initrd_path;
        const size_t n = initrd.size();

        enum Buf { NONE, SIZED };
        // Rows with a bad argument leave BufferSize as passed in. Once the arguments are accepted
        // it becomes the image size, whether the buffer was too small, absent or too large. A null
        // buffer is a size query even when the size passed in, 2 * n = 8198, would be enough.
        struct Row {
                const char *name;
                bool null_this, null_path, null_size, boot_policy;
                Buf buffer;
                size_t size_in;
                EFI_STATUS status;
                size_t size_out;  /* what BufferSize holds afterwards */
                size_t copied;    /* initrd bytes found at the buffer's start */
        } rows[] = {
                { "null This", true, false, false, false, SIZED, n, EFI_INVALID_PARAMETER, n, 0 },
                { "null FilePath", false, true, false, false, SIZED, n, EFI_INVALID_PARAMETER, n, 0 },
                { "null BufferSize", false, false, true, false, SIZED, n, EFI_INVALID_PARAMETER, 0, 0 },
                { "BootPolicy", false, false, false, true, SIZED, n, EFI_UNSUPPORTED, n, 0 },
                { "size query", false, false, false, false, NONE, 0, EFI_BUFFER_TOO_SMALL, n, 0 },
                { "size query with a size", false, false, false, false, NONE, 2 * n, EFI_BUFFER_TOO_SMALL, n, 0 },
                { "empty buffer", false, false, false, false, SIZED, 0, EFI_BUFFER_TOO_SMALL, n, 0 },
                { "one byte short", false, false, false, false, SIZED, n - 1, EFI_BUFFER_TOO_SMALL, n, 0 },
                { "exact", false, false, false, false, SIZED, n, EFI_SUCCESS, n, n },
                { "larger", false, false, false, false, SIZED, n + 64, EFI_SUCCESS, n, n },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Refilled for each row, with 64 bytes beyond the image so that writing past its
                // end shows up. The first image byte is 3, not 0xEE, so even a partial copy into a
                // short buffer is noticed at index 0.
                std::vector<uint8_t> buf(n + 64, 0xEE);
                UINTN size = r.size_in;
                EFI_STATUS s = lf->LoadFile(r.null_this ? nullptr : lf, r.null_path ? nullptr : fp, r.boot_policy,
                                            r.null_size ? nullptr : &size, r.buffer == SIZED ? buf.data() : nullptr);
                EXPECT_EQ(s, r.status);
                // With a null BufferSize the handler never sees `size`, so there is nothing to
                // compare.
                if (!r.null_size)
                        EXPECT_EQ(size, r.size_out);
                // Bytes below `copied` must come from the image and the rest must still be filler.
                // In the "larger" row the buffer has 4163 bytes: 4099 match the image and the last
                // 64 stay 0xEE.
                for (size_t i = 0; i < buf.size(); i++)
                        if (buf[i] != (i < r.copied ? initrd[i] : 0xEE)) {
                                ADD_FAILURE() << "byte " << i << " of the buffer";
                                // One mismatch is enough; going on could log thousands of failures
                                // for a single row.
                                break;
                        }
        }
        EXPECT_EQ(initrd_deregister(h), EFI_SUCCESS);
}

// The record is built by hand because `initrd_register` installs nothing for such input, so this
// state can't be reached through it.
TEST_F(InitrdTest, RecordWithoutDataServesNothing) {
        struct Row {
                const void *address;
                size_t length;
        } rows[] = { { nullptr, 8 }, { "abcdefgh", 0 } };
        for (const Row &r : rows) {
                // The handler receives only the address of `load_file` and has to reach the
                // address and length from there, so the protocol must sit inside a full
                // `InitrdRegistration`.
                InitrdRegistration reg = { .load_file = { .LoadFile = initrd_loadfile2_handler },
                                           .address = r.address,
                                           .length = r.length };
                uint8_t buf[8];
                UINTN size = sizeof(buf);
                EXPECT_EQ(reg.load_file.LoadFile(&reg.load_file, (EFI_DEVICE_PATH *) kernel_side_initrd_path, false,
                                                 &size, buf),
                          EFI_NOT_FOUND);
                // A refusal for lack of data leaves BufferSize untouched at 8, unlike the
                // too-small case, which overwrites it.
                EXPECT_EQ(size, sizeof(buf));
        }
}

/* Who already stands on the path decides; a path that merely shares the node type does not. */
TEST_F(InitrdTest, RegistrationRefusedWhenThePathIsTaken) {
        VendorMediaDevicePath other_vendor = vendor_media_device_path(KernelVendorMediaGuid);
        VendorMediaDevicePath same_path = vendor_media_device_path(LinuxInitrdMediaGuid);
        // Only its presence on a handle matters. It has no registration record around it, so its
        // LoadFile must not be called.
        EFI_LOAD_FILE2_PROTOCOL foreign = { .LoadFile = initrd_loadfile2_handler };
        // A path made of nothing but the end node; { 4, 0 } is its length of 4, low byte first.
        static const EFI_DEVICE_PATH end_only = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { 4, 0 } };

        struct Row {
                const char *name;
                const void *path; /* the other handle's device path */
                bool load_file2;  /* whether it also carries Load File 2 */
                EFI_STATUS status;
        } rows[] = {
                { "same path with Load File 2", &same_path, true, EFI_ALREADY_STARTED },
                /* A prefix of every path: the lookup finds it. */
                { "empty path with Load File 2", &end_only, true, EFI_ALREADY_STARTED },
                { "other vendor path with Load File 2", &other_vendor, true, EFI_SUCCESS },
                /* Not found by the lookup, but the firmware refuses a second handle on one path. */
                { "same path without Load File 2", &same_path, false, EFI_ALREADY_STARTED },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                EFI_HANDLE other = fw.handles.create();
                // The fake keeps the pointer rather than a copy of the path, so the objects the
                // rows point to have to outlive the handle.
                fw.handles.install(other, DevicePathProtocolGuid, (void *) r.path);
                if (r.load_file2)
                        fw.handles.install(other, LoadFile2ProtocolGuid, &foreign);
                // Counted after the other handle is set up, so a refused registration must leave
                // exactly that handle and no half-installed one of its own.
                size_t handles_before = fw.handles.handles.size();

                EFI_HANDLE h = nullptr;
                EXPECT_EQ(initrd_register(initrd.data(), initrd.size(), &h), r.status);
                if (r.status == EFI_SUCCESS) {
                        EXPECT_NE(h, nullptr);
                        EXPECT_EQ(initrd_deregister(h), EFI_SUCCESS);
                } else {
                        EXPECT_EQ(h, nullptr);
                        EXPECT_EQ(fw.handles.handles.size(), handles_before);
                }
                // Checked after both outcomes: a refused registration must release whatever it
                // allocated, just as deregistering does.
                fw.memory.expect_no_leaks();
                // Frees the path for the next row, which would otherwise be refused because of
                // this handle.
                fw.handles.destroy(other);
        }
}

TEST_F(InitrdTest, SecondRegistrationRefused) {
        EFI_HANDLE first = nullptr, second = nullptr;
        ASSERT_EQ(initrd_register(initrd.data(), initrd.size(), &first), EFI_SUCCESS);
        // A different length makes no difference: the path is what is taken, not the image.
        EXPECT_EQ(initrd_register(initrd.data(), 16, &second), EFI_ALREADY_STARTED);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(fw.handles.with(LoadFile2ProtocolGuid).size(), 1u);
        EXPECT_EQ(initrd_deregister(first), EFI_SUCCESS);
        /* Free again once the first is gone. */
        ASSERT_EQ(initrd_register(initrd.data(), 16, &second), EFI_SUCCESS);
        EXPECT_EQ(initrd_deregister(second), EFI_SUCCESS);
}

// Two ways for deregistration to fail, and in both the handle must keep what it carried before the
// call.
TEST_F(InitrdTest, DeregisterFailuresRemoveNothing) {
        /* A handle without the service. */
        EFI_HANDLE bare = fw.handles.create();
        fw.handles.install(bare, DevicePathProtocolGuid, (void *) kernel_side_initrd_path);
        EXPECT_EQ(initrd_deregister(bare), EFI_UNSUPPORTED);
        EXPECT_NE(fw.handles.lookup(bare, DevicePathProtocolGuid), nullptr);
        fw.handles.destroy(bare);

        /* A handle whose path is not the registration's own object: the removal fails as a whole
         * and the record stays allocated. */
        auto *reg = (InitrdRegistration *) xmalloc(sizeof(InitrdRegistration));
        *reg = { .load_file = { .LoadFile = initrd_loadfile2_handler }, .address = initrd.data(), .length = 4 };
        EFI_HANDLE h = fw.handles.create();
        // The bytes equal the initrd path but the object lies outside `reg`. Removing a protocol
        // interface matches by pointer, not by content, so equal bytes don't help.
        fw.handles.install(h, DevicePathProtocolGuid, (void *) kernel_side_initrd_path);
        fw.handles.install(h, LoadFile2ProtocolGuid, reg);
        EXPECT_EQ(initrd_deregister(h), EFI_INVALID_PARAMETER);
        // Both protocols must still be there: taking off Load File 2 and then failing on the path
        // would leave the handle half stripped.
        EXPECT_EQ(fw.handles.lookup(h, LoadFile2ProtocolGuid), reg);
        EXPECT_EQ(fw.handles.lookup(h, DevicePathProtocolGuid), kernel_side_initrd_path);
        // The handle still refers to the record, so freeing it after a failed removal would leave
        // a dangling protocol. The test allocated it and therefore frees it itself.
        EXPECT_TRUE(fw.memory.is_pool(reg));
        free_pool(reg);
        fw.handles.destroy(h);
}

// A null place for the handle is a programming error, not a status to return: the call asserts and
// halts, even with a valid image. The console text shows that it was this assertion that stopped
// it.
TEST_F(InitrdTest, NullHandlePlaceHalts) {
        EXPECT_TRUE(fw.run_to_halt([&] { initrd_register(initrd.data(), initrd.size(), nullptr); }));
        EXPECT_NE(fw.con_out.text().find("Assertion 'ret_initrd_handle' failed"), std::string::npos)
                << fw.con_out.text();
}

/* The fake's lookup itself: the longest prefix wins, and the rest of the path is handed back. */
TEST_F(InitrdTest, LocateDevicePathTakesLongestPrefix) {
        // Two 20-byte vendor nodes back to back and a 4-byte end node, laid out as one continuous
        // path.
        struct TwoNodes {
                VENDOR_DEVICE_PATH a, b;
                EFI_DEVICE_PATH end;
        };
        VendorMediaDevicePath one = vendor_media_device_path(KernelVendorMediaGuid);
        // The first node is the same as in `one`, so `one` without its end node is a true prefix
        // of `two`.
        TwoNodes two = { one.vendor, vendor_media_device_path(LinuxInitrdMediaGuid).vendor, one.end };
        // Left empty because the lookup only needs the protocol to be present; nothing calls it.
        EFI_LOAD_FILE2_PROTOCOL lf{};
        EFI_HANDLE short_h = fw.handles.create(), long_h = fw.handles.create();
        fw.handles.install(short_h, DevicePathProtocolGuid, &one);
        fw.handles.install(short_h, LoadFile2ProtocolGuid, &lf);
        fw.handles.install(long_h, DevicePathProtocolGuid, &two);
        fw.handles.install(long_h, LoadFile2ProtocolGuid, &lf);

        struct Row {
                const char *name;
                const void *query;
                EFI_STATUS status;
                EFI_HANDLE handle;
                // Bytes the lookup should move the path pointer. Querying `two` matches both
                // handles, by 20 and by 40 bytes, and the longer must win. Querying `one` can
                // match only `short_h`, as the path on `long_h` is longer than the query.
                size_t consumed;
        } rows[] = {
                { "two nodes", &two, EFI_SUCCESS, long_h, 40 },
                { "one node", &one, EFI_SUCCESS, short_h, 20 },
                { "unrelated", kernel_side_initrd_path, EFI_NOT_FOUND, nullptr, 0 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *) r.query;
                EFI_HANDLE h = nullptr;
                EXPECT_EQ(BS->LocateDevicePath(&LoadFile2ProtocolGuid, &dp, &h), r.status);
                EXPECT_EQ(h, r.handle);
                // On success the pointer rests on the end node after the matched part; on
                // EFI_NOT_FOUND it must not have moved.
                EXPECT_EQ((const uint8_t *) dp - (const uint8_t *) r.query, (ptrdiff_t) r.consumed);
        }
        EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *) &two;
        EFI_HANDLE h = nullptr;
        // Both handles carry the device path protocol, so the refusals here come from the null
        // arguments and not from a lack of candidates.
        EXPECT_EQ(BS->LocateDevicePath(&DevicePathProtocolGuid, nullptr, &h), EFI_INVALID_PARAMETER);
        EXPECT_EQ(BS->LocateDevicePath(&DevicePathProtocolGuid, &dp, nullptr), EFI_INVALID_PARAMETER);
        fw.handles.destroy(short_h);
        fw.handles.destroy(long_h);
}

} // namespace
