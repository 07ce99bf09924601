/* The fake firmware's own behaviour, which every other test relies on. */
#include "fake-firmware.h"

#include "util.h"

using fake::Rng;

// The derived fixture adds nothing of its own; TEST_F needs a class name per suite, and GoogleTest
// builds a fresh fixture object for each test.
class FakeFirmwareTest : public FirmwareTest {};

TEST_F(FakeFirmwareTest, ConsoleCursorFollowsControlCharacters) {
        struct Row {
                const char16_t *text;
                // The cursor position expected after the text has been written from column 0, row
                // 0. A line feed alone moves down and keeps the column, so "abc\n" ends at column
                // 3 of row 1; a backspace in column 0 stays there instead of going negative.
                int32_t column, row;
        } rows[] = {
                { u"abc", 3, 0 },
                { u"abc\r", 0, 0 },
                { u"abc\n", 3, 1 },
                { u"abc\r\n", 0, 1 },
                { u"ab\b", 1, 0 },
                { u"\b", 0, 0 },
        };
        // The rows share one console, so the cursor is put back to the origin by hand; without
        // that each row would start where the one before it stopped.
        for (const Row &r : rows) {
                fw.con_out.mode.CursorColumn = 0;
                fw.con_out.mode.CursorRow = 0;
                ST->ConOut->OutputString(ST->ConOut, r.text);
                EXPECT_EQ(fw.con_out.mode.CursorColumn, r.column) << fake::to_utf8(r.text);
                EXPECT_EQ(fw.con_out.mode.CursorRow, r.row) << fake::to_utf8(r.text);
        }
}

TEST_F(FakeFirmwareTest, ConsoleWrapsAtLastColumn) {
        // Exactly one full line. The wrap happens as soon as the 80th character is out, not when
        // an 81st arrives, so the cursor is already at column 0 of row 1.
        std::u16string line(80, u'x');
        ST->ConOut->OutputString(ST->ConOut, line.c_str());
        EXPECT_EQ(fw.con_out.mode.CursorColumn, 0);
        EXPECT_EQ(fw.con_out.mode.CursorRow, 1);
}

TEST_F(FakeFirmwareTest, ConsoleRecordsAttributes) {
        ST->ConOut->SetAttribute(ST->ConOut, EFI_LIGHTRED);
        ST->ConOut->OutputString(ST->ConOut, u"red");
        ST->ConOut->SetAttribute(ST->ConOut, EFI_LIGHTGRAY);
        ST->ConOut->OutputString(ST->ConOut, u"grey");
        EXPECT_EQ(fw.con_out.text(), "redgrey");
        // text() joins everything written, while text_in() picks out what was written under one
        // attribute. The attribute in force at the time of the write counts, so the later change
        // to light gray does not recolour "red".
        EXPECT_EQ(fw.con_out.text_in(EFI_LIGHTRED), "red");
        EXPECT_EQ(fw.con_out.mode.Attribute, EFI_LIGHTGRAY);
        // Setting an attribute is not an output call: four calls went to the console, two of them
        // OutputString.
        EXPECT_EQ(fw.con_out.output_calls, 2u);
}

/* A quiet console keeps no text but behaves as the loud one does towards the caller: the fuzz
 * targets' logging must take the same paths. */
TEST_F(FakeFirmwareTest, QuietConsoleCountsAndMovesButKeepsNoText) {
        fw.con_out.quiet = true;
        // The status is what the caller gets back; the call is still counted and the cursor still
        // moves.
        fw.con_out.output_status = EFI_DEVICE_ERROR;
        EXPECT_EQ(ST->ConOut->OutputString(ST->ConOut, u"abc\r\nde"), EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.con_out.output_calls, 1u);
        // "abc" reaches column 3, the carriage return goes back to 0, the line feed steps to row
        // 1, and "de" ends at column 2.
        EXPECT_EQ(fw.con_out.mode.CursorColumn, 2);
        EXPECT_EQ(fw.con_out.mode.CursorRow, 1);
        EXPECT_TRUE(fw.con_out.pieces.empty());
        EXPECT_EQ(fw.con_out.text(), "");

        fw.con_out.quiet = false;
        // output_status is still EFI_DEVICE_ERROR here, so this write fails for its caller and yet
        // its text is kept. The cursor goes on from column 2 to column 4, which shows that the
        // quiet write moved the same cursor.
        ST->ConOut->OutputString(ST->ConOut, u"fg");
        EXPECT_EQ(fw.con_out.text(), "fg");
        EXPECT_EQ(fw.con_out.mode.CursorColumn, 4);
}

TEST_F(FakeFirmwareTest, PoolTracksAndFails) {
        void *p = nullptr;
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 16, &p), EFI_SUCCESS);
        EXPECT_TRUE(fw.memory.is_pool(p));
        EXPECT_EQ(fw.memory.outstanding(), 1u);
        EXPECT_EQ(BS->FreePool(p), EFI_SUCCESS);
        EXPECT_EQ(fw.memory.outstanding(), 0u);

        // The number of allocations that still succeed, counted from this assignment: the
        // allocation made above does not use it up, the one for a does, and the one for b is
        // refused.
        fw.memory.fail_pool_after = 1;
        void *a = nullptr, *b = nullptr;
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
        // b got no memory, so a is the one buffer left to give back.
        BS->FreePool(a);
}

TEST_F(FakeFirmwareTest, PagesAreAlignedAndCounted) {
        EFI_PHYSICAL_ADDRESS addr = 0;
        ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &addr), EFI_SUCCESS);
        EXPECT_EQ(addr % EFI_PAGE_SIZE, 0u);
        // Page allocations are recorded under their start address, with their length in pages
        // rather than bytes.
        EXPECT_EQ(fw.memory.pages.at(addr).n_pages, 3u);
        EXPECT_EQ(BS->FreePages(addr, 3), EFI_SUCCESS);
        fw.memory.fail_all_pages = true;
        EXPECT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &addr), EFI_OUT_OF_RESOURCES);
}

/* Pool and page bytes count together; a failed allocation adds nothing; reset_peak starts again
 * from what is held at that moment. */
TEST_F(FakeFirmwareTest, PeakBytesFollowPoolAndPages) {
        void *a = nullptr, *b = nullptr;
        EFI_PHYSICAL_ADDRESS pages = 0;
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 1000, &a), EFI_SUCCESS);
        ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages), EFI_SUCCESS);
        EXPECT_EQ(fw.memory.pool_bytes, 1000u);
        EXPECT_EQ(fw.memory.page_bytes, 8192u);
        // 1000 pool bytes plus 2 pages of 4096 bytes make 9192.
        EXPECT_EQ(fw.memory.peak_bytes, 9192u);

        BS->FreePool(a);
        // Freeing 1000 and taking 500 leaves 500 + 8192 = 8692 bytes held, which is below the old
        // peak, so the peak must not move.
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 500, &b), EFI_SUCCESS);
        EXPECT_EQ(fw.memory.peak_bytes, 9192u);

        fw.memory.reset_peak();
        EXPECT_EQ(fw.memory.peak_bytes, 8692u);
        fw.memory.fail_all_pool = true;
        void *c = nullptr;
        // Were the refused 1 MiB counted, the peak would jump from 8692 to 1057268. The switch is
        // turned off again afterwards so that it affects this one request.
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 1 << 20, &c), EFI_OUT_OF_RESOURCES);
        fw.memory.fail_all_pool = false;
        EXPECT_EQ(fw.memory.peak_bytes, 8692u);

        BS->FreePages(pages, 2);
        BS->FreePool(b);
        EXPECT_EQ(fw.memory.pool_bytes + fw.memory.page_bytes, 0u);
        // Giving memory back lowers the two running totals to zero but leaves the peak where it
        // was.
        EXPECT_EQ(fw.memory.peak_bytes, 8692u);
}

/* Name lookups stay right while a test reshapes a directory behind the volume's back. */
TEST_F(FakeFirmwareTest, VolumeLookupFollowsChangedChildren) {
        fake::Volume &v = fw.files.add_volume();
        fake::FileNode *a = &v.add_file(u"\\d\\a.cred", std::string("1"));
        fake::FileNode *b = &v.add_file(u"\\d\\b.cred", std::string("2"));
        // Lookups ignore case, as FAT volumes do, and return the very node that add_file handed
        // out.
        EXPECT_EQ(v.find(u"\\D\\A.CRED"), a);
        EXPECT_EQ(v.find(u"\\d\\b.cred"), b);

        // The name is changed on the node itself, without a call to the volume. A lookup that
        // trusted remembered names would still find b.cred and miss c.cred.
        b->name = u"c.cred";
        EXPECT_EQ(v.find(u"\\d\\b.cred"), nullptr);
        EXPECT_EQ(v.find(u"\\d\\C.cred"), b);

        fake::FileNode *d = v.find(u"\\d");
        // The pointers a and b are not used after this; the nodes compared below are the ones
        // added next.
        d->children.clear();
        EXPECT_EQ(v.find(u"\\d\\a.cred"), nullptr);
        // The files come back in the other order, c before a, so a position remembered from the
        // old listing would lead to the wrong node.
        fake::FileNode *c = &v.add_file(u"\\d\\c.cred", std::string("3"));
        fake::FileNode *a2 = &v.add_file(u"\\d\\a.cred", std::string("4"));
        EXPECT_EQ(v.find(u"\\d\\c.cred"), c);
        EXPECT_EQ(v.find(u"\\d\\a.cred"), a2);
        // The contents tell the new a.cred, "4", from the old one, "1".
        EXPECT_EQ(a2->data, std::vector<uint8_t>{ '4' });
}

TEST_F(FakeFirmwareTest, LongStallEndsTheRunAsAHalt) {
        bool halted = fw.run_to_halt([] {
                BS->Stall(10);
                // Stall counts in microseconds, so this is one minute. The fake takes a stall of
                // that length for a halt and leaves the function from inside the call; the line
                // after it is reached only if Stall returns.
                BS->Stall(60ULL * 1000 * 1000);
                ADD_FAILURE() << "returned from the halt stall";
        });
        EXPECT_TRUE(halted);
        // The halting stall is recorded as well, so it has to be noted before the run is cut off.
        EXPECT_EQ(fw.stalls, (std::vector<uint64_t>{ 10, 60000000 }));
        // A short stall returns, the function runs to its end, and run_to_halt reports false.
        EXPECT_FALSE(fw.run_to_halt([] { BS->Stall(5); }));
}

TEST_F(FakeFirmwareTest, RngPresenceAndFailure) {
        void *p = nullptr;
        EXPECT_EQ(BS->LocateProtocol(&RngProtocolGuid, nullptr, &p), EFI_NOT_FOUND);
        // Three bytes serve a request for four by starting over: the buffer becomes 1, 2, 3, 1.
        fw.rng.bytes = { 1, 2, 3 };
        fw.rng.set(Rng::Mode::Succeed);
        ASSERT_EQ(BS->LocateProtocol(&RngProtocolGuid, nullptr, &p), EFI_SUCCESS);
        auto *rng = (EFI_RNG_PROTOCOL *) p;
        uint8_t buf[4] = {};
        EXPECT_EQ(rng->GetRNG(rng, nullptr, sizeof(buf), buf), EFI_SUCCESS);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[3], 1);
        fw.rng.set(Rng::Mode::Fail);
        // The interface pointer found earlier is used again after the mode change, so the mode is
        // looked at on each call and not just when the protocol is located.
        EXPECT_EQ(rng->GetRNG(rng, nullptr, sizeof(buf), buf), EFI_DEVICE_ERROR);
        fw.rng.set(Rng::Mode::Absent);
        EXPECT_EQ(BS->LocateProtocol(&RngProtocolGuid, nullptr, &p), EFI_NOT_FOUND);
}

TEST_F(FakeFirmwareTest, ImageHandleCarriesLoadedImage) {
        void *p = nullptr;
        ASSERT_EQ(BS->HandleProtocol(fw.image_handle, &LoadedImageProtocolGuid, &p), EFI_SUCCESS);
        // The protocol is the fixture's own structure, so what a test changes in fw.loaded_image
        // is what the code under test sees.
        EXPECT_EQ(p, &fw.loaded_image);
}

/* The counts a benchmark reads off a run: every call by service, once per call, and the bytes
 * that were copied, set and read from files, the short read at a file's end included. */
TEST_F(FakeFirmwareTest, ServiceCountsFollowCallsAndBytes) {
        fake::Volume &v = fw.files.add_volume();
        v.add_file(u"\\f.bin", std::string("0123456789"));
        uint8_t a[16] = {}, b[16] = {};

        BS->CopyMem(a, b, 10);
        BS->CopyMem(a, b, 6);
        BS->SetMem(a, 7, 0x5a);
        void *p = nullptr;
        ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 32, &p), EFI_SUCCESS);
        BS->FreePool(p);

        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        ASSERT_EQ(BS->HandleProtocol(v.handle, &SimpleFileSystemProtocolGuid, (void **) &fs), EFI_SUCCESS);
        EFI_FILE_PROTOCOL *root = nullptr, *f = nullptr;
        ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
        ASSERT_EQ(root->Open(root, &f, u"\\f.bin", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        UINTN n = 4;
        EXPECT_EQ(f->Read(f, &n, a), EFI_SUCCESS);
        // Read overwrites n with the number of bytes delivered, so it is set again before each
        // call. The first read takes 4 of the 10 bytes; this one asks for 16 and gets the
        // remaining 6.
        n = sizeof(a);
        EXPECT_EQ(f->Read(f, &n, a), EFI_SUCCESS);
        EXPECT_EQ(n, 6u);
        f->Close(f);
        root->Close(root);

        // A reference to the live counters, good as long as it is read before the clear() below.
        const fake::ServiceCounts &c = fw.service_counts;
        struct Row {
                const char *service;
                uint64_t calls;
        } rows[] = {
                { "fake_copy_mem", 2 }, { "fake_set_mem", 1 }, { "fake_allocate_pool", 1 }, { "fake_free_pool", 1 },
                { "file_read", 2 },     { "file_close", 2 },
        };
        for (const Row &r : rows)
                EXPECT_EQ(c.count(r.service), r.calls) << r.service;
        EXPECT_EQ(c.copy_mem_bytes, 16u);
        EXPECT_EQ(c.set_mem_bytes, 7u);
        EXPECT_EQ(c.file_read_bytes, 10u);
        // The rows add up to 9 calls. A lower bound leaves room for the other services used on the
        // way, such as HandleProtocol and Open.
        EXPECT_GE(c.total(), 11u);

        fw.service_counts.clear();
        EXPECT_EQ(fw.service_counts.total(), 0u);
        BS->SetMem(a, 3, 0);
        EXPECT_EQ(fw.service_counts.count("fake_set_mem"), 1u);
        // After clear() the map holds no entries for the earlier services, not even with a count
        // of zero.
        EXPECT_EQ(fw.service_counts.by_service(), (std::map<std::string, uint64_t>{ { "fake_set_mem", 1 } }));
        // 3 and not 10: the byte totals start again together with the call counts.
        EXPECT_EQ(fw.service_counts.set_mem_bytes, 3u);
}

/* Writing follows the File protocol: only a writable volume opens for writing, only a handle
 * opened for writing writes or flushes, a write beyond the end grows the file with zeros in the
 * gap, and Create makes a file that is missing. */
TEST_F(FakeFirmwareTest, VolumeWrites) {
        fake::Volume &v = fw.files.add_volume();
        fake::FileNode &f = v.add_file(u"\\d\\f", std::vector<uint8_t>{ 1, 2, 3, 4 });
        fake::FileNode &ro = v.add_file(u"\\d\\ro", std::vector<uint8_t>{ 9 });
        ro.attributes = EFI_FILE_READ_ONLY;
        EFI_FILE_PROTOCOL *root = nullptr, *h = nullptr;
        ASSERT_EQ(v.proto.OpenVolume(&v.proto, &root), EFI_SUCCESS);
        // UEFI has no write-only mode, so the write bit is passed together with the read bit.
        const uint64_t rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

        // The volume is checked first: until writable is set, even a file without the read-only
        // attribute is refused, and with a different status from the one a read-only file gives.
        EXPECT_EQ(root->Open(root, &h, u"\\d\\f", rw, 0), EFI_WRITE_PROTECTED);
        v.writable = true;
        EXPECT_EQ(root->Open(root, &h, u"\\d\\ro", rw, 0), EFI_ACCESS_DENIED);
        EXPECT_EQ(root->Open(root, &h, u"\\d\\new", rw, 0), EFI_NOT_FOUND);

        /* Opened for reading: no writes, no flush. */
        ASSERT_EQ(root->Open(root, &h, u"\\d\\f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        UINTN n = 1;
        uint8_t byte = 7;
        EXPECT_EQ(h->Write(h, &n, &byte), EFI_ACCESS_DENIED);
        EXPECT_EQ(h->Flush(h), EFI_ACCESS_DENIED);
        h->Close(h);

        ASSERT_EQ(root->Open(root, &h, u"\\d\\f", rw, 0), EFI_SUCCESS);
        const uint8_t two[] = { 0xaa, 0xbb };
        n = 2;
        // Two bytes written at position 1 replace 2 and 3 and leave the 4 alone; the file does not
        // grow.
        EXPECT_EQ(h->SetPosition(h, 1), EFI_SUCCESS);
        EXPECT_EQ(h->Write(h, &n, two), EFI_SUCCESS);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(f.data, (std::vector<uint8_t>{ 1, 0xaa, 0xbb, 4 }));
        // Position 6 lies two past the end of the 4-byte file. The seek itself succeeds and
        // changes nothing; the write then fills bytes 4 and 5 with zeros and brings the size to 8.
        EXPECT_EQ(h->SetPosition(h, 6), EFI_SUCCESS);
        EXPECT_EQ(h->Write(h, &n, two), EFI_SUCCESS);
        EXPECT_EQ(f.data, (std::vector<uint8_t>{ 1, 0xaa, 0xbb, 4, 0, 0, 0xaa, 0xbb }));
        EXPECT_EQ(h->Flush(h), EFI_SUCCESS);

        /* The switches: a short write, a failing one, a failing flush and seek. */
        f.max_write = 1;
        n = 2;
        // A short write is still EFI_SUCCESS; the caller learns of it from n alone.
        EXPECT_EQ(h->Write(h, &n, two), EFI_SUCCESS);
        EXPECT_EQ(n, 1u);
        // The fail_..._at switches take a zero-based call index, so the number of calls made so
        // far names the next one.
        f.fail_write_at = (int64_t) f.count_ops(fake::FileNode::Op::Write);
        EXPECT_EQ(h->Write(h, &n, two), EFI_DEVICE_ERROR);
        f.fail_flush_at = (int64_t) f.count_ops(fake::FileNode::Op::Flush);
        EXPECT_EQ(h->Flush(h), EFI_DEVICE_ERROR);
        f.fail_set_position_at = (int64_t) f.count_ops(fake::FileNode::Op::SetPosition);
        EXPECT_EQ(h->SetPosition(h, 0), EFI_DEVICE_ERROR);
        // The index matches one call only, so the same seek goes through the second time.
        EXPECT_EQ(h->SetPosition(h, 0), EFI_SUCCESS);
        // 8 bytes plus the one from the short write; the failed write added nothing.
        EXPECT_EQ(f.data.size(), 9u);
        h->Close(h);

        // The same path gave EFI_NOT_FOUND above, so it is the create bit that brings the file
        // into being.
        ASSERT_EQ(root->Open(root, &h, u"\\d\\new", rw | EFI_FILE_MODE_CREATE, 0), EFI_SUCCESS);
        n = 2;
        EXPECT_EQ(h->Write(h, &n, two), EFI_SUCCESS);
        h->Close(h);
        ASSERT_NE(v.find(u"\\d\\new"), nullptr);
        EXPECT_EQ(v.find(u"\\d\\new")->data, (std::vector<uint8_t>{ 0xaa, 0xbb }));
        root->Close(root);
}

TEST_F(FakeFirmwareTest, MonotonicCountAndTime) {
        UINT64 a = 0, b = 0;
        ASSERT_EQ(BS->GetNextMonotonicCount(&a), EFI_SUCCESS);
        ASSERT_EQ(BS->GetNextMonotonicCount(&b), EFI_SUCCESS);
        EXPECT_EQ(b, a + 1);
        // The high half of the counter starts at 7, so code that drops the upper 32 bits can be
        // noticed.
        EXPECT_EQ(a >> 32, 7u);
        EXPECT_EQ(fw.monotonic.handed, (std::vector<uint64_t>{ a, b }));
        EXPECT_EQ(BS->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
        fw.monotonic.status = EFI_DEVICE_ERROR;
        UINT64 c = 5;
        EXPECT_EQ(BS->GetNextMonotonicCount(&c), EFI_DEVICE_ERROR);
        // A failing call leaves the caller's variable as it was.
        EXPECT_EQ(c, 5u);

        EFI_TIME t = {};
        ASSERT_EQ(RT->GetTime(&t, nullptr), EFI_SUCCESS);
        EXPECT_EQ(t.Year, 2026);
        EXPECT_EQ(t.Nanosecond, fw.clock.time.Nanosecond);
        fw.clock.status = EFI_DEVICE_ERROR;
        EFI_TIME u = {};
        EXPECT_EQ(RT->GetTime(&u, nullptr), EFI_DEVICE_ERROR);
        EXPECT_EQ(u.Year, 0);
        // The clock still has its failure status set, so EFI_INVALID_PARAMETER shows that the
        // pointer is checked before that status is returned.
        EXPECT_EQ(RT->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FakeFirmwareTest, CalculateCrc32IsTheStandardOne) {
        /* The check value of CRC-32/ISO-HDLC, the CRC of the UEFI standard. */
        const char text[] = "123456789";
        UINT32 crc = 0;
        // The length is 9, not sizeof(text), which would take in the terminating NUL and give
        // another sum.
        EXPECT_EQ(BS->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
        EXPECT_EQ(crc, 0xCBF43926u);
        EXPECT_EQ(BS->CalculateCrc32(text, 0, &crc), EFI_INVALID_PARAMETER);
        fw.crc32.fail_from_call = 3; /* calls 0 and 1 are behind, call 2 passes */
        EXPECT_EQ(BS->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
        EXPECT_EQ(BS->CalculateCrc32(text, 9, &crc), EFI_INVALID_PARAMETER);
        // Refused calls are recorded too, the empty one as well as the one the switch made fail;
        // that is why both count towards the call index.
        EXPECT_EQ(fw.crc32.call_sizes, (std::vector<size_t>{ 9, 0, 9, 9 }));
}

TEST_F(FakeFirmwareTest, ProtocolInstalledWithoutInterface) {
        /* Present with a NULL interface, as marker protocols are. */
        EFI_HANDLE h = fw.handles.create();
        fw.handles.install(h, DevicePathProtocolGuid, nullptr);
        // Starts as a non-null pointer so that the null below must have been written by the call.
        void *p = &fw;
        EXPECT_EQ(BS->HandleProtocol(h, &DevicePathProtocolGuid, &p), EFI_SUCCESS);
        EXPECT_EQ(p, nullptr);
        // A protocol that is missing gives an error, which keeps it apart from one that is present
        // without an interface.
        EXPECT_EQ(BS->HandleProtocol(h, &LoadedImageProtocolGuid, &p), EFI_UNSUPPORTED);
}
