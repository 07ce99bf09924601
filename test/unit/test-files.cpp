/* Volumes, files and directories: opening, file information, listings and chunked reads against
 * the fake firmware's in-memory volume. */
#include "fake-firmware.h"

#include <algorithm>

#include "util.h"
#include "efi-string.h"
#include "files.h"
#include "sort.h"

namespace {

// Also the largest request chunked_read sends to the firmware, as the request lists in the tests
// below show.
constexpr size_t MiB = 1024 * 1024;

/* Stand-ins for out-parameters that a failing call must leave alone. */
uint8_t sentinel_info[8], sentinel_buffer[8];

// Makes a copy up to the terminating NUL, so the name outlives the record; readdir reuses its
// buffer for the next entry.
std::u16string info_name(const EFI_FILE_INFO *info) {
        return std::u16string(info->FileName);
}

// Each byte is 7 more than the one before, modulo 256: 1, 8, 15 and so on for the default seed.
// Neighbouring bytes differ, so data that has slipped by a byte does not compare equal.
std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (seed + i * 7);
        return v;
}

// Helpers shared by the tests below. They are protected because TEST_F derives a class from this
// one for each test.
class FilesTest : public FirmwareTest {
protected:
        // The caller owns the handle and closes it. The checks are EXPECT rather than ASSERT
        // because a fatal assertion can only be used in a function returning void; after a failure
        // the caller gets whatever root holds.
        EFI_FILE_PROTOCOL *open_root(fake::Volume &v) {
                EFI_FILE_PROTOCOL *root = nullptr;
                EXPECT_EQ(open_volume(v.handle, &root), EFI_SUCCESS);
                EXPECT_NE(root, nullptr);
                return root;
        }

        /* Every name a listing hands out, in order, with the status that ended it. */
        EFI_STATUS list(EFI_FILE_PROTOCOL *dir, std::vector<std::u16string> &names) {
                // readdir keeps its buffer in these two between calls. They have to start as null
                // and zero, and must be passed back unchanged until the listing ends.
                EFI_FILE_INFO *entry = nullptr;
                size_t size = 0;
                for (;;) {
                        EFI_STATUS err = readdir(dir, &entry, &size);
                        if (err != EFI_SUCCESS) {
                                // After an error the buffer still belongs to the caller. At the
                                // regular end readdir has freed it and set entry to null, so the
                                // other return has nothing to free.
                                free_pool(entry);
                                return err;
                        }
                        if (!entry)
                                return EFI_SUCCESS;
                        names.push_back(info_name(entry));
                }
        }
};

TEST_F(FilesTest, OpenVolume) {
        fake::Volume &good = fw.files.add_volume();
        fake::Volume &broken = fw.files.add_volume();
        // The protocol is present on this volume but its OpenVolume fails, unlike the image
        // handle, which has no such protocol at all.
        broken.open_volume_status = EFI_MEDIA_CHANGED;
        EFI_FILE_PROTOCOL sentinel{};

        struct Row {
                EFI_HANDLE device;
                EFI_STATUS expected;
        } rows[] = {
                { good.handle, EFI_SUCCESS },
                { fw.image_handle, EFI_UNSUPPORTED }, /* no Simple File System on it */
                { broken.handle, EFI_MEDIA_CHANGED },
        };
        for (const Row &r : rows) {
                // Points at a dummy object, so a failing call that stores anything in root, even
                // null, is caught.
                EFI_FILE_PROTOCOL *root = &sentinel;
                EXPECT_EQ(open_volume(r.device, &root), r.expected);
                if (r.expected != EFI_SUCCESS) {
                        EXPECT_EQ(root, &sentinel);
                        continue;
                }
                EFI_FILE_INFO *info = nullptr;
                // A directory attribute shows that what came back is a working handle to the root,
                // not merely a pointer that is not null.
                ASSERT_EQ(get_file_info(root, &info, nullptr), EFI_SUCCESS);
                EXPECT_TRUE(info->Attribute & EFI_FILE_DIRECTORY);
                free_pool(info);
                root->Close(root);
        }
        EXPECT_EQ(good.open_volume_calls, 1u);
        // One call each: a failing OpenVolume is passed on without another attempt.
        EXPECT_EQ(broken.open_volume_calls, 1u);
}

TEST_F(FilesTest, OpenDirectory) {
        fake::Volume &v = fw.files.add_volume();
        v.add_file(u"\\EFI\\Linux\\uki.efi", "MZ");
        v.add_dir(u"\\loader\\addons");
        // Fails in Open, so there is no handle to clean up.
        v.add_dir(u"\\locked").open_status = EFI_ACCESS_DENIED;
        // Open succeeds and the query for file information fails. The handle exists by then and
        // open_directory has to close it; the same goes for uki.efi, which opens but turns out to
        // be a file and gives EFI_LOAD_ERROR.
        v.add_dir(u"\\unreadable").info_status = EFI_DEVICE_ERROR;
        EFI_FILE_PROTOCOL *root = open_root(v);

        struct Row {
                const char16_t *path;
                EFI_STATUS expected;
                // The name comes from the volume and not from the path asked for: \EFI\LINUX
                // yields "Linux".
                const char16_t *name; /* of the opened directory */
        } rows[] = {
                { u"\\loader\\addons", EFI_SUCCESS, u"addons" },
                { u"loader", EFI_SUCCESS, u"loader" },
                { u"\\EFI\\LINUX", EFI_SUCCESS, u"Linux" },
                { u"\\missing", EFI_NOT_FOUND, nullptr },
                { u"\\EFI\\Linux\\uki.efi", EFI_LOAD_ERROR, nullptr },
                { u"\\locked", EFI_ACCESS_DENIED, nullptr },
                { u"\\unreadable", EFI_DEVICE_ERROR, nullptr },
        };
        EFI_FILE_PROTOCOL sentinel{};
        for (const Row &r : rows) {
                SCOPED_TRACE(fake::to_utf8(r.path));
                size_t opens = v.opens.size();
                EFI_FILE_PROTOCOL *dir = &sentinel;
                EXPECT_EQ(open_directory(root, r.path, &dir), r.expected);

                // Exactly one more open per row: the path is handed to the firmware whole, not
                // walked one component at a time. It is an ASSERT because back() needs an entry.
                ASSERT_EQ(v.opens.size(), opens + 1);
                EXPECT_EQ(v.opens.back().name, r.path);
                EXPECT_EQ(v.opens.back().mode, EFI_FILE_MODE_READ);
                EXPECT_EQ(v.opens.back().attributes, 0u);
                if (r.expected != EFI_SUCCESS) {
                        EXPECT_EQ(dir, &sentinel);
                        EXPECT_EQ(fw.files.open_handles(), 1u); /* the root alone */
                        continue;
                }
                EFI_FILE_INFO *info = nullptr;
                ASSERT_EQ(get_file_info(dir, &info, nullptr), EFI_SUCCESS);
                EXPECT_EQ(info_name(info), r.name);
                free_pool(info);
                dir->Close(dir);
        }
        root->Close(root);
}

TEST_F(FilesTest, FileInfoGrowsOnceToWhatTheFirmwareAsks) {
        // 255 characters are the longest name that fits the first buffer: 80 + 256 * 2 = 592 bytes
        // with the terminating NUL. 256 characters need 594, so that name takes a second attempt.
        const std::u16string n255(255, u'n'), n256(256, u'm'), n300(300, u'x');
        fake::Volume &v = fw.files.add_volume();
        v.add_file(u"uki.efi", bytes(1234)).attributes = EFI_FILE_ARCHIVE;
        v.add_file(n255, bytes(1));
        v.add_file(n256, bytes(2));
        // The shortfall makes the firmware ask for 2 bytes too few when a buffer is too small. It
        // has no effect here since the record fits at once; for n300 it does.
        v.add_file(u"greedy", bytes(3)).size_shortfall = 2;
        v.add_file(n300, bytes(4)).size_shortfall = 2;
        v.add_file(u"broken", bytes(5)).info_status = EFI_DEVICE_ERROR;
        // A claimed FileSize of 1 TiB is only a number in the record. Asking for the information
        // must pass it on without allocating by it.
        v.add_file(u"liar", bytes(6)).reported_size = UINT64_C(1) << 40;
        v.add_dir(u"dir");
        EFI_FILE_PROTOCOL *root = open_root(v);

        // The size of an information record: 80 bytes before the name, then the name and its NUL
        // at 2 bytes a character. For 300 characters that is 682.
        auto record = [](size_t name_units) { return 80 + (name_units + 1) * 2; };
        struct Row {
                std::u16string name;
                bool want_size;
                EFI_STATUS expected;
                // The pool requests expected, in order: one for a record that fits, two where the
                // first buffer was refused. For n300 the second is 682 - 2 = 680 bytes, which is
                // refused again.
                std::vector<size_t> allocations;
                uint64_t file_size, attribute;
        } rows[] = {
                { u"uki.efi", true, EFI_SUCCESS, { 592 }, 1234, EFI_FILE_ARCHIVE },
                { u"uki.efi", false, EFI_SUCCESS, { 592 }, 1234, EFI_FILE_ARCHIVE },
                { n255, true, EFI_SUCCESS, { 592 }, 1, 0 }, /* exactly the first size */
                { n256, true, EFI_SUCCESS, { 592, record(256) }, 2, 0 },
                /* Small enough for the first buffer: the firmware's miscount never shows. */
                { u"greedy", true, EFI_SUCCESS, { 592 }, 3, 0 },
                /* Asked again for too little: no third attempt. */
                { n300, true, EFI_BUFFER_TOO_SMALL, { 592, record(300) - 2 }, 0, 0 },
                { u"broken", true, EFI_DEVICE_ERROR, { 592 }, 0, 0 },
                { u"liar", true, EFI_SUCCESS, { 592 }, UINT64_C(1) << 40, 0 },
                { u"dir", true, EFI_SUCCESS, { 592 }, 0, EFI_FILE_DIRECTORY },
        };
        for (const Row &r : rows) {
                // The long names are cut to 20 characters to keep the trace readable.
                SCOPED_TRACE(fake::to_utf8(r.name.substr(0, 20)));
                EFI_FILE_PROTOCOL *f = nullptr;
                ASSERT_EQ(root->Open(root, &f, r.name.c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

                // The log runs on across rows, so it is emptied to hold just the requests of the
                // call below.
                fw.memory.pool_sizes.clear();
                EFI_FILE_INFO *info = (EFI_FILE_INFO *) &sentinel_info;
                // An arbitrary value that must survive both a failing call and one that is given
                // no size pointer.
                size_t size = 77;
                EXPECT_EQ(get_file_info(f, &info, r.want_size ? &size : nullptr), r.expected);
                EXPECT_EQ(fw.memory.pool_sizes, r.allocations);
                if (r.expected != EFI_SUCCESS) {
                        EXPECT_EQ(info, (EFI_FILE_INFO *) &sentinel_info);
                        EXPECT_EQ(size, 77u);
                } else {
                        EXPECT_EQ(info_name(info), r.name);
                        EXPECT_EQ(info->FileSize, r.file_size);
                        EXPECT_EQ(info->Attribute, r.attribute);
                        // The size handed back is that of the record, not of the buffer: "uki.efi"
                        // gives 80 + 8 * 2 = 96 although 592 bytes were allocated.
                        EXPECT_EQ(size, r.want_size ? record(r.name.size()) : 77u);
                        free_pool(info);
                }
                f->Close(f);
        }
        root->Close(root);
}

TEST_F(FilesTest, ListingIsUnfilteredInTheFirmwaresOrder) {
        fake::Volume &v = fw.files.add_volume();
        v.add_file(u"\\d\\b.addon.efi");
        v.add_file(u"\\d\\.hidden.addon.efi");
        v.add_dir(u"\\d\\sub.addon.efi");
        v.add_file(u"\\d\\A.cred");
        v.add_file(u"\\top.efi");
        v.add_dir(u"\\empty");
        EFI_FILE_PROTOCOL *root = open_root(v);

        struct Row {
                const char16_t *dir;
                // Indices into the directory's children in the order they were added; empty means
                // that order itself. { 3, 1, 0, 2 } lists A.cred, .hidden.addon.efi, b.addon.efi
                // and sub.addon.efi. The dot entries are not children and stay in front.
                std::vector<size_t> order;
                std::vector<std::u16string> expected;
        } rows[] = {
                { u"\\d", {}, { u".", u"..", u"b.addon.efi", u".hidden.addon.efi", u"sub.addon.efi", u"A.cred" } },
                { u"\\d", { 3, 1, 0, 2 }, { u".", u"..", u"A.cred", u".hidden.addon.efi", u"b.addon.efi", u"sub.addon.efi" } },
                { u"\\d", { 2, 3, 1, 0 }, { u".", u"..", u"sub.addon.efi", u"A.cred", u".hidden.addon.efi", u"b.addon.efi" } },
                { u"\\empty", {}, { u".", u".." } },
                /* The root has no dot entries. */
                { u"\\", { 1, 2, 0 }, { u"top.efi", u"empty", u"d" } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(fake::to_utf8(r.dir));
                // Set for each row, since several rows list the same directory and would otherwise
                // keep the order of the row before.
                v.find(r.dir)->listing_order = r.order;
                EFI_FILE_PROTOCOL *dir = nullptr;
                ASSERT_EQ(open_directory(root, r.dir, &dir), EFI_SUCCESS);
                std::vector<std::u16string> names;
                EXPECT_EQ(list(dir, names), EFI_SUCCESS);
                // Hidden names, directories and the dot entries all come through: leaving out what
                // is not wanted is up to the code that calls readdir.
                EXPECT_EQ(names, r.expected);

                /* Sorted by code unit, the names no longer depend on the firmware's order. */
                std::vector<const char16_t *> ptrs;
                for (auto &n : names)
                        ptrs.push_back(n.c_str());
                // The array holds pointers into the strings of names, so names must not change
                // until the sorted copy is made.
                sort_pointer_array((void **) ptrs.data(), ptrs.size(), (CompareFunc) strcmp16);
                std::vector<std::u16string> sorted(ptrs.begin(), ptrs.end()), expected = r.expected;
                // std::u16string compares by code unit as well, so it gives an independent result
                // to check against: for \d that is ".", "..", ".hidden.addon.efi", "A.cred",
                // "b.addon.efi", "sub.addon.efi", with capitals before small letters.
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(sorted, expected);
                dir->Close(dir);
        }
        root->Close(root);
}

TEST_F(FilesTest, ListingOfAnEmptyDirectoryFreesItsBuffer) {
        fake::Volume &v = fw.files.add_volume();
        EFI_FILE_PROTOCOL *root = open_root(v);

        EFI_FILE_INFO *entry = nullptr;
        // A stale size next to a null buffer. readdir must go by the pointer and allocate the
        // usual 592 bytes, not take 123 for room it has, and must set the size to 0 at the end.
        size_t size = 123;
        EXPECT_EQ(readdir(root, &entry, &size), EFI_SUCCESS);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 592 }));
        EXPECT_EQ(fw.memory.pool_frees, 1u);
        // A single read, offered the whole buffer, which comes back with zero bytes and so marks
        // the end of the directory.
        EXPECT_EQ(v.root.read_requests, (std::vector<uint64_t>{ 592 }));
        root->Close(root);
}

TEST_F(FilesTest, ListingBufferOnlyGrows) {
        // With 300 and 400 characters both records exceed the 592-byte first buffer, and the
        // second also exceeds what the first made it grow to: 682 and then 882 bytes.
        const std::u16string long_name(300, u'L'), longer_name(400, u'X');
        fake::Volume &v = fw.files.add_volume();
        v.add_file(u"first");
        v.add_file(long_name);
        v.add_file(u"after");
        v.add_file(longer_name);
        v.add_file(u"last");
        EFI_FILE_PROTOCOL *root = open_root(v);

        const size_t long_record = 80 + 301 * 2, longer_record = 80 + 401 * 2;
        struct Step {
                std::u16string name;
                // The size after the step. It is the capacity of the buffer, not the length of the
                // record, so the short name "after" still shows 682.
                size_t buffer_size;
        } steps[] = {
                { u"first", 592 },
                { long_name, long_record },
                { u"after", long_record },
                { longer_name, longer_record },
                { u"last", longer_record },
        };
        EFI_FILE_INFO *entry = nullptr;
        size_t size = 0;
        for (const Step &s : steps) {
                // The same pair of variables goes in again at each step. The pointer may change
                // when the buffer grows, so nothing may hold on to an old entry across this call.
                ASSERT_EQ(readdir(root, &entry, &size), EFI_SUCCESS);
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(info_name(entry), s.name);
                EXPECT_EQ(size, s.buffer_size);
                EXPECT_TRUE(fw.memory.is_pool(entry));
        }
        EXPECT_EQ(readdir(root, &entry, &size), EFI_SUCCESS);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(size, 0u);
        // Three allocations for five entries: the buffer is replaced when an entry does not fit
        // and reused when it does.
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 592, long_record, longer_record }));
        /* Each grown entry costs one refused read and one answered; the rest one read each,
         * and the end one more. */
        EXPECT_EQ(v.root.read_calls(), 5u + 2u + 1u);
        root->Close(root);
}

TEST_F(FilesTest, ListingFailures) {
        struct Row {
                const char *what;
                // Sets the failure on the directory or on its long-named file. The read index in
                // fail_read_at is zero-based, so 2 lets "." and ".." through and fails the third
                // read.
                std::function<void(fake::FileNode &dir, fake::FileNode &big)> setup;
                std::vector<std::u16string> before; /* entries handed out before the failure */
                EFI_STATUS expected;
        } rows[] = {
                { "second EFI_BUFFER_TOO_SMALL", [](fake::FileNode &, fake::FileNode &big) { big.size_shortfall = 4; },
                  { u".", u"..", u"a" }, EFI_BUFFER_TOO_SMALL },
                { "read error on the third read", [](fake::FileNode &dir, fake::FileNode &) { dir.fail_read_at = 2; },
                  { u".", u".." }, EFI_DEVICE_ERROR },
                { "read error at once", [](fake::FileNode &dir, fake::FileNode &) {
                          // Index 0 fails the very first read, and read_status replaces the
                          // EFI_DEVICE_ERROR that the row above gets by default.
                          dir.fail_read_at = 0;
                          dir.read_status = EFI_VOLUME_CORRUPTED;
                  },
                  {}, EFI_VOLUME_CORRUPTED },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // A new volume for each row, so neither switches nor read counts carry over.
                fake::Volume &v = fw.files.add_volume();
                v.add_file(u"\\dir\\a");
                // The 600-character name needs 80 + 601 * 2 = 1282 bytes and so forces the buffer
                // to grow. With a shortfall of 4 the firmware asks for 1278, and the second
                // attempt is refused as well.
                fake::FileNode &big = v.add_file(u"\\dir\\" + std::u16string(600, u'b'));
                fake::FileNode &dir = *v.find(u"\\dir");
                r.setup(dir, big);
                EFI_FILE_PROTOCOL *root = open_root(v), *d = nullptr;
                ASSERT_EQ(open_directory(root, u"\\dir", &d), EFI_SUCCESS);

                std::vector<std::u16string> names;
                EFI_FILE_INFO *entry = nullptr;
                size_t size = 0;
                EFI_STATUS err;
                // Two ways out: an error, or success with a null entry at the end of the
                // directory. The check for null is needed because the end is not reported as an
                // error.
                while ((err = readdir(d, &entry, &size)) == EFI_SUCCESS && entry)
                        names.push_back(info_name(entry));
                EXPECT_EQ(err, r.expected);
                EXPECT_EQ(names, r.before);
                /* On an error the buffer stays with the caller. */
                EXPECT_NE(entry, nullptr);
                EXPECT_TRUE(fw.memory.is_pool(entry));
                // The size must describe the buffer that is actually left, also when it was
                // replaced just before the failure. The count() guards at(), which would throw for
                // an unknown pointer.
                EXPECT_EQ(fw.memory.pool.count(entry) ? fw.memory.pool.at(entry).size : 0, size);
                free_pool(entry);
                d->Close(d);
                root->Close(root);
        }
}

TEST_F(FilesTest, ChunkedRead) {
        struct Row {
                // A max_read of 0 means no limit; otherwise one read delivers at most that many
                // bytes.
                size_t file_size, max_read, wanted;
                // The size asked for in each read: what is still missing, capped at 1 MiB. With 10
                // bytes wanted and 3 delivered at a time it runs 10, 7, 4, 1. With 2 MiB wanted
                // and half a MiB at a time, the cap hides the progress at first: 1 MiB three
                // times, then the last half.
                std::vector<uint64_t> requests;
                // The size reported at the end. Reaching the end of the file early is not an
                // error: 20 wanted from a 10-byte file gives success and 10.
                size_t expected;
        } rows[] = {
                { 0, 0, 0, {}, 0 },
                { 10, 0, 0, {}, 0 },
                { 10, 0, 10, { 10 }, 10 },
                { 1 * MiB + 1, 0, 1 * MiB + 1, { 1 * MiB, 1 }, 1 * MiB + 1 },
                { 3 * MiB, 0, 2 * MiB + MiB / 2, { MiB, MiB, MiB / 2 }, 2 * MiB + MiB / 2 },
                /* The end of the file comes first: a read of nothing ends the loop. */
                { 10, 0, 20, { 20, 10 }, 10 },
                { 0, 0, 5, { 5 }, 0 },
                /* Short reads continue where they stopped. */
                { 10, 3, 10, { 10, 7, 4, 1 }, 10 },
                { 2 * MiB, MiB / 2, 2 * MiB, { MiB, MiB, MiB, MiB / 2 }, 2 * MiB },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(testing::Message() << r.file_size << " " << r.max_read << " " << r.wanted);
                fake::Volume &v = fw.files.add_volume();
                std::vector<uint8_t> data = bytes(r.file_size);
                fake::FileNode &n = v.add_file(u"f", data);
                n.max_read = r.max_read;
                EFI_FILE_PROTOCOL *root = open_root(v), *f = nullptr;
                ASSERT_EQ(root->Open(root, &f, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

                // One byte more than wanted, to catch a write past the end. It also keeps the
                // vector from being empty in the rows that want nothing, where data() could be
                // null, and chunked_read does not accept a null buffer.
                std::vector<uint8_t> buf(r.wanted + 1, 0xEE);
                // In and out: the bytes wanted before the call, the bytes that arrived after it.
                size_t size = r.wanted;
                EXPECT_EQ(chunked_read(f, &size, buf.data()), EFI_SUCCESS);
                EXPECT_EQ(size, r.expected);
                EXPECT_EQ(n.read_requests, r.requests);
                EXPECT_TRUE(std::equal(data.begin(), data.begin() + r.expected, buf.begin()));
                EXPECT_EQ(buf[r.expected], 0xEE); /* nothing written past what arrived */
                f->Close(f);
                root->Close(root);
        }
}

TEST_F(FilesTest, ChunkedReadFailureLeavesTheSize) {
        fake::Volume &v = fw.files.add_volume();
        fake::FileNode &n = v.add_file(u"f", bytes(3 * MiB));
        // The second read fails, when 1 MiB has already been stored in the buffer.
        n.fail_read_at = 1;
        n.read_status = EFI_DEVICE_ERROR;
        EFI_FILE_PROTOCOL *root = open_root(v), *f = nullptr;
        ASSERT_EQ(root->Open(root, &f, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

        std::vector<uint8_t> buf(3 * MiB);
        size_t size = 3 * MiB;
        EXPECT_EQ(chunked_read(f, &size, buf.data()), EFI_DEVICE_ERROR);
        // The size still says 3 MiB, so after an error it tells nothing about how much arrived;
        // the caller has to go by the status and drop the buffer's contents.
        EXPECT_EQ(size, 3 * MiB);
        EXPECT_EQ(n.read_requests, (std::vector<uint64_t>{ MiB, MiB }));
        f->Close(f);
        root->Close(root);
}

TEST_F(FilesTest, OverLongReadIsFatal) {
        // The lambda captures nothing, so it cannot use the fixture's fw and reaches the active
        // firmware through fake::current.
        expect_assertion("chunk <= remaining", "chunked_read", [] {
                fake::Volume &v = fake::current->files.add_volume();
                // The firmware claims one byte more than it was asked for. A request for 4 comes
                // back as 5, and taking 5 from the 4 remaining would wrap the unsigned count round
                // to a huge value; the assertion stops before that.
                v.add_file(u"f", bytes(8)).over_read = 1;
                EFI_FILE_PROTOCOL *root = nullptr, *f = nullptr;
                open_volume(v.handle, &root);
                root->Open(root, &f, u"f", EFI_FILE_MODE_READ, 0);
                // Larger than the 4 bytes asked for, so the extra byte has room within the array.
                uint8_t buf[16];
                size_t size = 4;
                chunked_read(f, &size, buf);
        });
}

TEST_F(FilesTest, FileRead) {
        const std::string text = "abcdefghij";
        struct Row {
                const char *what;
                std::string content;
                // Empty means that the file reports its true size.
                std::optional<uint64_t> reported_size;
                size_t max_read;
                // A size of 0 asks for the whole FileSize, not for nothing. It is not reduced by
                // the offset: from offset 4 of a 10-byte file 10 bytes are asked for and 6 arrive.
                uint64_t offset, size;
                std::string expected; /* the bytes handed back */
                // The size asked for, rounded up to even, plus 2 for a UTF-16 NUL: 3 gives 4 + 2 =
                // 6, 4 gives 6, and 0 gives 2. It follows the size asked for, not what arrives, so
                // a FileSize of 8 with 5 bytes behind it still allocates 10.
                size_t allocation;
        } rows[] = {
                { "empty file", "", {}, 0, 0, 0, "", 2 },
                { "odd length", "abc", {}, 0, 0, 0, "abc", 6 },
                { "even length", "abcd", {}, 0, 0, 0, "abcd", 6 },
                { "one byte", "a", {}, 0, 0, 0, "a", 4 },
                { "short reads", text, {}, 3, 0, 0, text, 12 },
                { "range", text, {}, 0, 2, 3, "cde", 6 },
                { "range to the end", text, {}, 0, 7, 3, "hij", 6 },
                /* The whole FileSize is asked for also from an offset: the end comes early. */
                { "offset, whole size", text, {}, 0, 4, 0, "efghij", 12 },
                { "offset beyond the end", text, {}, 0, 10, 4, "", 6 },
                /* FileSize that promises more than the file yields: what arrived is handed back. */
                { "FileSize too large, odd count", "abcde", 8, 0, 0, 0, "abcde", 10 },
                { "FileSize too large, even count", "abcd", 7, 0, 0, 0, "abcd", 10 },
                { "FileSize too small", text, 4, 0, 0, 0, "abcd", 6 },
                { "size beyond the file", "abcd", {}, 0, 0, 9, "abcd", 12 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                fake::Volume &v = fw.files.add_volume();
                fake::FileNode &n = v.add_file(u"\\dir\\file", r.content);
                n.reported_size = r.reported_size;
                n.max_read = r.max_read;
                EFI_FILE_PROTOCOL *root = open_root(v), *dir = nullptr;
                ASSERT_EQ(open_directory(root, u"dir", &dir), EFI_SUCCESS);
                // Taken after the directory has been opened, so that open is not counted below.
                size_t opens = v.opens.size();

                // The order matters: the check for exactly one more open holds because file_read
                // goes first. The Open done by the test for file_handle_read adds another.
                for (bool by_handle : { false, true }) {
                        SCOPED_TRACE(by_handle ? "file_handle_read" : "file_read");
                        char *buf = nullptr;
                        size_t size = 999;
                        // Stays null in the file_read case, where the function opens and closes
                        // the file itself. file_handle_read leaves the handle to its caller, so
                        // the test closes it at the end of the loop.
                        EFI_FILE_PROTOCOL *f = nullptr;
                        if (by_handle) {
                                ASSERT_EQ(dir->Open(dir, &f, u"file", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
                                EXPECT_EQ(file_handle_read(f, r.offset, r.size, &buf, &size), EFI_SUCCESS);
                        } else {
                                EXPECT_EQ(file_read(dir, u"file", r.offset, r.size, &buf, &size), EFI_SUCCESS);
                                ASSERT_EQ(v.opens.size(), opens + 1);
                                EXPECT_EQ(v.opens.back().name, u"file");
                                EXPECT_EQ(v.opens.back().mode, EFI_FILE_MODE_READ);
                                EXPECT_EQ(v.opens.back().attributes, 0u);
                                EXPECT_EQ(fw.files.open_handles(), 2u); /* root and dir: the file is closed */
                        }
                        // These two stop the test on failure because the loop below reads up to
                        // the expected allocation and must not run past a smaller buffer.
                        ASSERT_TRUE(fw.memory.is_pool(buf));
                        ASSERT_EQ(fw.memory.pool.at(buf).size, r.allocation);
                        EXPECT_EQ(size, r.expected.size());
                        EXPECT_EQ(std::string(buf, r.expected.size()), r.expected);
                        /* Zeros from the data to the end of an even allocation: usable as an
                         * 8-bit string and, at an aligned position, as a UTF-16 one. */
                        EXPECT_EQ(r.allocation % 2, 0u);
                        // "abc" in 6 bytes leaves three zeros: one for the rounding and two for
                        // the terminator. Where the file yields less than it promised, the whole
                        // unused tail has to be zero too.
                        for (size_t i = r.expected.size(); i < r.allocation; i++)
                                EXPECT_EQ(buf[i], 0) << i;
                        // The buffer belongs to the caller on success.
                        free_pool(buf);
                        if (f)
                                f->Close(f);
                }
                dir->Close(dir);
                root->Close(root);
        }
}

TEST_F(FilesTest, FileReadAsUtf16) {
        const std::u16string text = u"key=välue";
        // The raw bytes of 9 UTF-16 units, 18 in all, without a terminator. The ä makes sure that
        // the text is not just ASCII.
        std::vector<uint8_t> data((const uint8_t *) text.data(), (const uint8_t *) (text.data() + text.size()));
        fake::Volume &v = fw.files.add_volume();
        v.add_file(u"utf16", data);
        EFI_FILE_PROTOCOL *root = open_root(v);

        char *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(file_read(root, u"utf16", 0, 0, &buf, &size), EFI_SUCCESS);
        // Counted in bytes, not in characters, and without the added terminator.
        EXPECT_EQ(size, data.size());
        // The string is read up to its NUL, which the file does not contain; it is there because
        // file_read puts two zero bytes after the data.
        EXPECT_EQ(std::u16string((const char16_t *) buf), text);
        free_pool(buf);
        root->Close(root);
}

TEST_F(FilesTest, FileReadFailures) {
        struct Row {
                const char *what;
                const char16_t *name;
                std::function<void(fake::FileNode &)> setup;
                uint64_t offset;
                EFI_STATUS expected;
                // These show how far the call got: 0 when Open fails, 1 once the information
                // record was asked for, 2 when the file buffer was requested as well. The size
                // limit and the seek each give 1, so both come before the buffer is allocated.
                size_t allocations; /* pool allocations made on the way (all freed) */
        } rows[] = {
                { "missing file", u"nothing", [](fake::FileNode &) {}, 0, EFI_NOT_FOUND, 0 },
                { "Open refused", u"file", [](fake::FileNode &n) { n.open_status = EFI_ACCESS_DENIED; }, 0,
                  EFI_ACCESS_DENIED, 0 },
                { "GetInfo fails", u"file", [](fake::FileNode &n) { n.info_status = EFI_DEVICE_ERROR; }, 0,
                  EFI_DEVICE_ERROR, 1 },
                { "above 16 GiB", u"file", [](fake::FileNode &n) { n.reported_size = (UINT64_C(1) << 34) + 1; }, 0,
                  EFI_BAD_BUFFER_SIZE, 1 },
                { "largest size", u"file", [](fake::FileNode &n) { n.reported_size = UINT64_MAX; }, 0,
                  EFI_BAD_BUFFER_SIZE, 1 },
                { "SetPosition fails", u"file", [](fake::FileNode &n) { n.set_position_status = EFI_DEVICE_ERROR; },
                  5, EFI_DEVICE_ERROR, 1 },
                { "read fails part way", u"file", [](fake::FileNode &n) { n.fail_read_at = 2; }, 0, EFI_DEVICE_ERROR, 2 },
                { "read fails at once", u"file", [](fake::FileNode &n) {
                          // Fails the first read with a status of its own, to show that the
                          // firmware's status is passed on as it is.
                          n.fail_read_at = 0;
                          n.read_status = EFI_NO_MEDIA;
                  },
                  0, EFI_NO_MEDIA, 2 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                fake::Volume &v = fw.files.add_volume();
                // Two full chunks and 5 bytes, so a whole read takes three requests and a failure
                // at index 2 comes after 2 MiB have arrived.
                r.setup(v.add_file(u"file", bytes(2 * MiB + 5)));
                EFI_FILE_PROTOCOL *root = open_root(v);

                // The counter runs on over the rows, so the difference is compared.
                size_t allocations = fw.memory.pool_allocations;
                char *buf = (char *) &sentinel_buffer;
                size_t size = 999;
                EXPECT_EQ(file_read(root, r.name, r.offset, 0, &buf, &size), r.expected);
                EXPECT_EQ(buf, (char *) &sentinel_buffer);
                // On failure neither the buffer pointer nor the size is touched, so a caller may
                // not take them for results.
                EXPECT_EQ(size, 999u);
                EXPECT_EQ(fw.memory.pool_allocations - allocations, r.allocations);
                // The root alone: whatever file_read opened is closed again on each of these
                // paths.
                EXPECT_EQ(fw.files.open_handles(), 1u);
                root->Close(root);
        }
}

TEST_F(FilesTest, SixteenGiBIsTheLargestRead) {
        /* Allowed: the allocation is asked for. The size is the file's, so a refusal is a status,
         * not a halt. */
        {
                // A separate firmware for this half, with its own memory log, console and volumes.
                // It has to be activated before use so that the services act on it and not on fw.
                fake::Firmware world;
                world.activate();
                fake::Volume &v = world.files.add_volume();
                v.add_file(u"huge").reported_size = UINT64_C(1) << 34;
                EFI_STATUS err = EFI_SUCCESS;
                char *buf = nullptr;
                // Captures by reference so that the status and the buffer pointer can be checked
                // after the run. False means that the function returned by itself, without a halt.
                EXPECT_FALSE(world.run_to_halt([&] {
                        EFI_FILE_PROTOCOL *root = nullptr;
                        open_volume(v.handle, &root);
                        /* The information record comes first; the file buffer is the next. */
                        world.memory.fail_pool_after = 1;
                        // The size pointer may be null when the caller has no use for it.
                        err = file_read(root, u"huge", 0, 0, &buf, nullptr);
                        root->Close(root);
                }));
                EXPECT_EQ(err, EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(buf, nullptr);
                const std::vector<size_t> &sizes = world.memory.pool_sizes;
                // 16 GiB is even, so nothing is added for rounding and the request is 2^34 + 2
                // bytes. The log holds refused requests too, which is how this one can be seen
                // without any memory behind it.
                EXPECT_NE(std::find(sizes.begin(), sizes.end(), (UINT64_C(1) << 34) + 2), sizes.end());
                // A refused buffer is left to the caller to report: nothing is printed here.
                EXPECT_EQ(world.con_out.text(), "");
                // The leak and handle checks are made by hand on this firmware, before it is
                // deactivated and goes out of scope.
                world.memory.expect_no_leaks();
                world.files.expect_all_closed();
                world.deactivate();
        }
        // Makes the fixture's firmware the active one again; what follows uses fw and its volume.
        fw.activate();

        /* One byte more is refused before any file buffer is asked for. */
        fake::Volume &v = fw.files.add_volume();
        v.add_file(u"huge").reported_size = (UINT64_C(1) << 34) + 1;
        EFI_FILE_PROTOCOL *root = open_root(v);
        char *buf = nullptr;
        EXPECT_EQ(file_read(root, u"huge", 0, 0, &buf, nullptr), EFI_BAD_BUFFER_SIZE);
        // Just the information record, so the limit is applied to the reported size before any
        // buffer is requested.
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 592 }));
        root->Close(root);
}

TEST_F(FilesTest, NullArgumentsAreFatal) {
        // Static, so that lambdas without captures can name it. Its function pointers are all
        // null, so the assertion has to come before any call through the handle.
        static EFI_FILE_PROTOCOL file{};
        struct Row {
                // The asserted expression, which is the parameter's name in that function, and the
                // function it is checked in.
                const char *expr, *function;
                // Each call passes null for the parameter named in its row. Where other arguments
                // are checked too they are not null, so that a different assertion does not fire
                // first.
                std::function<void()> fn;
        } rows[] = {
                { "ret_file", "open_volume", [] { open_volume(fake::current->image_handle, nullptr); } },
                { "root", "open_directory",
                  [] {
                          EFI_FILE_PROTOCOL *d;
                          open_directory(nullptr, u"x", &d);
                  } },
                { "handle", "get_file_info",
                  [] {
                          EFI_FILE_INFO *i;
                          get_file_info(nullptr, &i, nullptr);
                  } },
                { "ret", "get_file_info", [] { get_file_info(&file, nullptr, nullptr); } },
                { "handle", "readdir",
                  [] {
                          EFI_FILE_INFO *b = nullptr;
                          // A null buffer pointer inside b is the normal start of a listing; what
                          // is fatal is a null address for b itself, as the next row passes.
                          size_t s = 0;
                          readdir(nullptr, &b, &s);
                  } },
                { "buffer", "readdir",
                  [] {
                          size_t s = 0;
                          readdir(&file, nullptr, &s);
                  } },
                { "buffer_size", "readdir",
                  [] {
                          EFI_FILE_INFO *b = nullptr;
                          readdir(&file, &b, nullptr);
                  } },
                { "file", "chunked_read",
                  [] {
                          // A size of 1 asks for real work, so the null file is not passed over
                          // because there is nothing to read.
                          size_t s = 1;
                          char b;
                          chunked_read(nullptr, &s, &b);
                  } },
                { "size", "chunked_read",
                  [] {
                          char b;
                          chunked_read(&file, nullptr, &b);
                  } },
                { "buf", "chunked_read",
                  [] {
                          size_t s = 1;
                          chunked_read(&file, &s, nullptr);
                  } },
                { "handle", "file_handle_read",
                  [] {
                          char *b;
                          // The last argument is null here as well, but that one is optional and
                          // does not trip an assertion.
                          file_handle_read(nullptr, 0, 0, &b, nullptr);
                  } },
                { "ret", "file_handle_read", [] { file_handle_read(&file, 0, 0, nullptr, nullptr); } },
                { "dir", "file_read",
                  [] {
                          char *b;
                          file_read(nullptr, u"x", 0, 0, &b, nullptr);
                  } },
                { "name", "file_read",
                  [] {
                          char *b;
                          file_read(&file, nullptr, 0, 0, &b, nullptr);
                  } },
                { "ret", "file_read", [] { file_read(&file, u"x", 0, 0, nullptr, nullptr); } },
        };
        for (const Row &r : rows)
                expect_assertion(r.expr, r.function, r.fn);
}

} // namespace
