/* Device paths: file paths built on a device, the text form (the firmware's and the system's own),
 * the prefix test and node replacement, on well-formed and malformed paths. */
#include "fake-firmware.h"

#include <cstring>

#include "device-path-util.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The Length field counts its own 4-byte header and is stored low byte first: 16 bytes of data
// give Length 20, stored as 0x14, 0x00. Data beyond 65531 bytes would not fit the 16 bits.
Bytes node(uint8_t type, uint8_t subtype, const Bytes &data = {}) {
        size_t length = 4 + data.size();
        Bytes b = { type, subtype, (uint8_t) length, (uint8_t) (length >> 8) };
        b.insert(b.end(), data.begin(), data.end());
        return b;
}

/* A node whose Length field says what the test wants, whatever bytes follow. */
Bytes node_with_length(uint8_t type, uint8_t subtype, uint16_t length, const Bytes &data = {}) {
        Bytes b = { type, subtype, (uint8_t) length, (uint8_t) (length >> 8) };
        b.insert(b.end(), data.begin(), data.end());
        return b;
}

// Characters are written low byte first, so u"ab" becomes 61 00 62 00 and, by default, the two
// zero bytes of the NUL. Passing false makes the text run right up to the end of its node.
Bytes utf16_bytes(const std::u16string &s, bool nul = true) {
        Bytes b;
        for (char16_t c : s) {
                b.push_back((uint8_t) c);
                b.push_back((uint8_t) (c >> 8));
        }
        if (nul)
                b.insert(b.end(), { 0, 0 });
        return b;
}

// The node's Length includes the text's NUL: the two characters of \a make 4 + 2 * 3 = 10 bytes.
Bytes file_node(const std::u16string &text) {
        return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, utf16_bytes(text));
}

// The 16 GUID bytes count up from the argument, so different arguments give nodes of the same 20
// bytes in length that differ in content alone.
Bytes vendor_node(uint8_t first_guid_byte = 0x11) {
        Bytes guid(16);
        for (size_t i = 0; i < guid.size(); i++)
                guid[i] = (uint8_t) (first_guid_byte + i);
        return node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid);
}

// Subtype 0xff closes the whole path. The node below, of the same type but subtype 0x01, merely
// separates two instances, and a walk has to go on past it.
const Bytes end_node = { 0x7f, 0xff, 0x04, 0x00 };
const Bytes end_instance = { 0x7f, 0x01, 0x04, 0x00 };

Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes &p : parts)
                b.insert(b.end(), p.begin(), p.end());
        return b;
}

// The result points into the vector, so the vector must stay alive and unchanged for as long as
// the path is used.
const EFI_DEVICE_PATH *dp_of(const Bytes &b) {
        return (const EFI_DEVICE_PATH *) b.data();
}

/* The bytes of a built path up to and including its end node. */
Bytes built_bytes(const EFI_DEVICE_PATH *dp) {
        // Walks node by node with the helpers under test, so the result also shows that the built
        // path can be walked to its end.
        const uint8_t *start = (const uint8_t *) dp;
        while (!device_path_is_end(dp)) {
                EXPECT_GE(device_path_node_length(dp), 4u) << "a built path holds a short node";
                // EXPECT_GE records the failure but does not stop the walk, and a node of Length 0
                // would keep it on the same spot for good.
                if (device_path_node_length(dp) < 4)
                        break;
                dp = device_path_next_node(dp);
        }
        // The 4 bytes added are the end node itself, so comparisons with an expected path cover
        // the terminator as well.
        return Bytes(start, (const uint8_t *) dp + 4);
}

// A null pointer reads as empty text here, so a test that must tell the two apart has to check the
// pointer itself.
std::string text_of(const char16_t *s) {
        return fake::to_utf8(s ? std::u16string(s) : std::u16string());
}

class DevicePathTest : public FirmwareTest {
protected:
        /* A device carrying the path given, or none. */
        EFI_HANDLE device(const Bytes *path) {
                // The loaded image protocol goes onto the handle in both cases, so a device
                // without a path still carries a protocol. The path is installed by pointer, not
                // copied: the caller's bytes must outlive the use of the handle.
                EFI_HANDLE h = fw.handles.create();
                fw.handles.install(h, LoadedImageProtocolGuid, &fw.loaded_image);
                if (path)
                        fw.handles.install(h, DevicePathProtocolGuid, (void *) path->data());
                return h;
        }
};

// Both bytes have to match: type 0x7f with another subtype is not the end, and neither is subtype
// 0xff under another type.
TEST_F(DevicePathTest, IsEndOnlyForTheEndOfThePath) {
        struct Row {
                Bytes n;
                bool end;
        } rows[] = {
                { end_node, true },
                { end_instance, false },
                { node(0x7f, 0x02), false },
                { node(0x01, 0xff), false },
                { file_node(u"\\a"), false },
        };
        // The casts make the failure message show the type and subtype as numbers, since a uint8_t
        // would be printed as a character.
        for (const Row &r : rows)
                EXPECT_EQ(device_path_is_end(dp_of(r.n)), r.end) << (int) r.n[0] << "," << (int) r.n[1];
        expect_assertion("dp", "device_path_is_end", [] { (void) device_path_is_end(nullptr); });
}

TEST_F(DevicePathTest, MakeFileDevicePath) {
        std::u16string longest(FILE_DEVICE_PATH_MAX_CHARS, u'x');
        longest[0] = u'\\';
        Bytes longest_node = file_node(longest);
        // The largest even size that fits a 16-bit Length is 65534. It leaves 65530 bytes for
        // text, which is 32765 characters with the NUL and 32764 without.
        ASSERT_EQ(longest_node.size(), 65534u);

        // The new file node takes the place of the device path's end node, and a fresh end node
        // follows it. A node with a Length below 4 counts as the end, so it is dropped together
        // with what follows. The first row spells out Length 18 (4 + 2 * 6 + 2) so that it does
        // not depend on the helper's arithmetic.
        struct Row {
                const char *name;
                Bytes device_path;
                std::u16string file;
                Bytes expected;
        } rows[] = {
                { "vendor node and six characters", cat({ vendor_node(), end_node }), u"\\a.efi",
                  cat({ vendor_node(), node_with_length(4, 4, 18, utf16_bytes(u"\\a.efi")), end_node }) },
                { "only the end node", end_node, u"\\EFI\\x.addon.efi",
                  cat({ file_node(u"\\EFI\\x.addon.efi"), end_node }) },
                { "empty file text", cat({ vendor_node(), end_node }), u"", cat({ vendor_node(), file_node(u""), end_node }) },
                { "end of instance kept in the prefix",
                  cat({ vendor_node(1), end_instance, vendor_node(2), end_node }), u"\\f",
                  cat({ vendor_node(1), end_instance, vendor_node(2), file_node(u"\\f"), end_node }) },
                { "second instance after the end is not copied",
                  cat({ vendor_node(1), end_node, vendor_node(2), end_node }), u"\\f",
                  cat({ vendor_node(1), file_node(u"\\f"), end_node }) },
                { "node of Length 0 ends the device's path",
                  cat({ vendor_node(), node_with_length(1, 1, 0, { 9, 9, 9, 9 }), end_node }), u"\\f",
                  cat({ vendor_node(), file_node(u"\\f"), end_node }) },
                { "node of Length 3 ends the device's path",
                  cat({ vendor_node(), node_with_length(1, 1, 3, { 9 }), end_node }), u"\\f",
                  cat({ vendor_node(), file_node(u"\\f"), end_node }) },
                { "the longest text a node holds", end_node, longest, cat({ longest_node, end_node }) },
        };
        // Rows are taken by reference because the handle keeps a pointer to device_path's bytes,
        // which a copy made for one pass would not preserve.
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                EFI_HANDLE h = device(&r.device_path);
                EFI_DEVICE_PATH *dp = nullptr;
                ASSERT_EQ(make_file_device_path(h, r.file.c_str(), &dp), EFI_SUCCESS);
                ASSERT_NE(dp, nullptr);
                // The built path is a pool allocation that belongs to the caller, who releases it
                // with free_pool.
                EXPECT_TRUE(fw.memory.is_pool(dp));
                EXPECT_EQ(built_bytes(dp), r.expected);
                free_pool(dp);
        }
        fw.memory.expect_no_leaks();
}

TEST_F(DevicePathTest, MakeFileDevicePathFailures) {
        Bytes path = cat({ vendor_node(), end_node });
        // One character more would need 4 + 2 * 32766 = 65536 bytes, which a 16-bit Length would
        // store as 0.
        std::u16string too_long(FILE_DEVICE_PATH_MAX_CHARS + 1, u'x');
        struct Row {
                const char *name;
                bool has_path;
                std::u16string file;
                EFI_STATUS expected;
        } rows[] = {
                { "device without a path", false, u"\\a.efi", EFI_UNSUPPORTED },
                { "text longer than a node holds", true, too_long, EFI_INVALID_PARAMETER },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                EFI_HANDLE h = device(r.has_path ? &path : nullptr);
                // The sentinel is compared and not read: on failure the output pointer must keep
                // the value the caller gave it.
                EFI_DEVICE_PATH *sentinel = (EFI_DEVICE_PATH *) &path, *dp = sentinel;
                EXPECT_EQ(make_file_device_path(h, r.file.c_str(), &dp), r.expected);
                EXPECT_EQ(dp, sentinel);
        }
        // Both failures are found before the pool is touched, so there is nothing to release on
        // these paths.
        EXPECT_EQ(fw.memory.pool_allocations, 0u);

        // The device is null here as well, so the check on the file text has to come before the
        // device is used.
        expect_assertion("file", "make_file_device_path", [] {
                EFI_DEVICE_PATH *dp;
                (void) make_file_device_path(nullptr, nullptr, &dp);
        });
        expect_assertion("ret_dp", "make_file_device_path",
                         [] { (void) make_file_device_path(nullptr, u"\\a", nullptr); });
        /* A firmware that reports success with no path. */
        expect_assertion("dp", "make_file_device_path", [] {
                // The lambda captures nothing and reaches the active fake world through
                // fake::current.
                EFI_HANDLE h = fake::current->handles.create();
                fake::current->handles.install(h, DevicePathProtocolGuid, nullptr);
                EFI_DEVICE_PATH *dp;
                // This replacement reports success but stores a null interface. The status alone
                // cannot reveal the missing path, so the assertion on dp has to catch it.
                fake::current->bs.HandleProtocol = [](EFI_HANDLE, const EFI_GUID *, void **iface) -> EFI_STATUS {
                        *iface = nullptr;
                        return EFI_SUCCESS;
                };
                (void) make_file_device_path(h, u"\\a", &dp);
        });
}

TEST_F(DevicePathTest, ToStrWithoutTheFirmwareConverter) {
        // With the protocol absent, the text has to come from the project's own conversion.
        fw.device_path_text.set_present(false);
        // A file node gives its text and other nodes give Path(type,subtype,data), with the
        // numbers in decimal and the data in lowercase hex. From the second node on, a backslash
        // goes before a file node or an instance's comma and a slash before other nodes. The
        // separator is added even if the file text starts with a backslash, so \x\y after
        // Path(1,5) reads Path(1,5)\\x\y.
        struct Row {
                const char *name;
                // File text ends at its first NUL or at the end of its node, whichever comes
                // first, and an odd last byte is dropped. A 5-byte node in front puts the text at
                // offset 9, so its characters cannot be read as aligned 16-bit values.
                Bytes path;
                std::string expected;
        } rows[] = {
                { "only the end node", end_node, "" },
                { "node with data", cat({ node(3, 1, { 0x01, 0x0a }), end_node }), "Path(3,1,010a)" },
                { "node without data", cat({ node(3, 1), end_node }), "Path(3,1)" },
                { "single file node", cat({ file_node(u"\\EFI\\Linux\\a.efi"), end_node }), "\\EFI\\Linux\\a.efi" },
                { "directory and relative file", cat({ file_node(u"\\EFI"), file_node(u"a.efi"), end_node }),
                  "\\EFI\\a.efi" },
                { "hardware node then absolute file", cat({ node(1, 5), file_node(u"\\x\\y"), end_node }),
                  "Path(1,5)\\\\x\\y" },
                { "file text at an odd address", cat({ node(1, 1, { 9 }), file_node(u"\\a"), end_node }),
                  "Path(1,1,09)\\\\a" },
                { "two nodes of other kinds", cat({ node(1, 5), node(2, 1, { 0xff }), end_node }),
                  "Path(1,5)/Path(2,1,ff)" },
                { "two instances, the second a file", cat({ node(1, 5), end_instance, file_node(u"\\a"), end_node }),
                  "Path(1,5)\\,\\\\a" },
                { "two instances, the second another node",
                  cat({ node(1, 5), end_instance, node(1, 5), end_node }), "Path(1,5)\\,/Path(1,5)" },
                { "end of instance first", cat({ end_instance, node(1, 5), end_node }), ",/Path(1,5)" },
                { "0x7f node of another subtype", cat({ node(0x7f, 0x02), end_node }), "Path(127,2)" },
                { "nodes after the end are not read", cat({ node(1, 5), end_node, node(3, 1), end_node }), "Path(1,5)" },
                { "file text without NUL inside the node",
                  cat({ node(4, 4, utf16_bytes(u"ab", false)), node(1, 5), end_node }), "ab/Path(1,5)" },
                { "file text with bytes after its NUL", cat({ node(4, 4, cat({ utf16_bytes(u"ab"), utf16_bytes(u"cd") })), end_node }),
                  "ab" },
                { "file node of odd length", cat({ node(4, 4, { 'a', 0, 'b' }), end_node }), "a" },
                { "node of Length 0 ends the path", cat({ file_node(u"\\a"), node_with_length(1, 1, 0), end_node }),
                  "\\a" },
                { "node of Length 2 first", cat({ node_with_length(4, 4, 2), end_node }), "" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                char16_t *s = nullptr;
                ASSERT_EQ(device_path_to_str(dp_of(r.path), &s), EFI_SUCCESS);
                ASSERT_NE(s, nullptr);
                EXPECT_TRUE(fw.memory.is_pool(s));
                EXPECT_EQ(text_of(s), r.expected);
                free_pool(s);
        }
        // An empty call list shows that the texts above owe nothing to the firmware's converter.
        EXPECT_TRUE(fw.device_path_text.calls.empty());
}

TEST_F(DevicePathTest, ToStrAsksTheFirmwareConverterFirst) {
        // The expected texts show who made them: the fake firmware writes hex in capitals and
        // joins two file nodes with a slash, where the own conversion writes lowercase and a
        // backslash.
        struct Row {
                const char *name;
                Bytes path;
                std::string expected;
        } rows[] = {
                { "single file node", cat({ file_node(u"\\EFI\\a.efi"), end_node }), "\\EFI\\a.efi" },
                /* The firmware joins nodes with a slash, also two file nodes. */
                { "directory and relative file", cat({ file_node(u"\\EFI"), file_node(u"a.efi"), end_node }),
                  "\\EFI/a.efi" },
                { "node with data", cat({ node(3, 1, { 0x01, 0x0a }), end_node }), "Path(3,1,010A)" },
                { "only the end node", end_node, "" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Cleared for each row, so that the count of one below refers to this conversion
                // alone.
                fw.device_path_text.calls.clear();
                char16_t *s = nullptr;
                ASSERT_EQ(device_path_to_str(dp_of(r.path), &s), EFI_SUCCESS);
                EXPECT_EQ(text_of(s), r.expected);
                EXPECT_TRUE(fw.memory.is_pool(s));
                free_pool(s);
                ASSERT_EQ(fw.device_path_text.calls.size(), 1u);
                const auto &c = fw.device_path_text.calls[0];
                EXPECT_TRUE(c.path);
                // The converter gets the caller's own pointer rather than a copy, and both options
                // that could alter or shorten the text are off.
                EXPECT_EQ(c.device_path, dp_of(r.path));
                EXPECT_FALSE(c.display_only);
                EXPECT_FALSE(c.allow_shortcuts);
        }
}

TEST_F(DevicePathTest, ToStrFailingConverterHasNoFallback) {
        fw.device_path_text.fail = true;
        // The own conversion could render this single file node without trouble, so an error here
        // shows that a converter that is present but fails is not replaced by it.
        Bytes path = cat({ file_node(u"\\a"), end_node });
        char16_t *sentinel = (char16_t *) u"untouched", *s = sentinel;
        EXPECT_EQ(device_path_to_str(dp_of(path), &s), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(s, sentinel);
        EXPECT_EQ(fw.device_path_text.calls.size(), 1u);
        EXPECT_EQ(fw.memory.pool_allocations, 0u);

        expect_assertion("dp", "device_path_to_str", [] {
                char16_t *t;
                (void) device_path_to_str(nullptr, &t);
        });
        expect_assertion("ret", "device_path_to_str", [&] { (void) device_path_to_str(dp_of(path), nullptr); });
}

TEST_F(DevicePathTest, StartsWith) {
        // The first two nodes have equal length and different bytes, so telling them apart takes a
        // comparison of content and not just of headers.
        Bytes a = vendor_node(1), b = vendor_node(2), f = file_node(u"\\a");
        Bytes a_b = cat({ a, b, end_node });
        // The start's end node is not compared: it just marks where the comparison stops
        // successfully. A null start is a prefix of anything, even of a null path, so it is
        // decided before the path is looked at. A node with a Length below 4 counts as the end on
        // either side.
        struct Row {
                const char *name;
                std::optional<Bytes> dp, start;
                bool expected;
        } rows[] = {
                { "NULL start", std::nullopt, std::nullopt, true },
                { "NULL start, a path", a_b, std::nullopt, true },
                { "NULL path", std::nullopt, a_b, false },
                { "equal", a_b, a_b, true },
                { "start one node shorter", a_b, cat({ a, end_node }), true },
                { "start one node longer", cat({ a, end_node }), a_b, false },
                { "start only the end node", a_b, end_node, true },
                { "both only the end node", end_node, end_node, true },
                { "same length, other bytes", cat({ a, end_node }), cat({ b, end_node }), false },
                { "other Length, same first bytes", cat({ node(3, 1, { 1, 2 }), end_node }),
                  cat({ node(3, 1, { 1 }), end_node }), false },
                { "other header only", cat({ node(3, 1, { 1 }), end_node }), cat({ node(3, 2, { 1 }), end_node }), false },
                { "end of instance is an ordinary node", cat({ a, end_instance, f, end_node }),
                  cat({ a, end_instance, end_node }), true },
                { "end of instance does not end the path", cat({ a, end_instance, f, end_node }), cat({ a, f, end_node }),
                  false },
                { "start with a node of Length 0 ends there", a_b, cat({ a, node_with_length(1, 1, 0), end_node }), true },
                { "path with a node of Length 1 ends there", cat({ a, node_with_length(1, 1, 1), end_node }), a_b, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                EXPECT_EQ(device_path_startswith(r.dp ? dp_of(*r.dp) : nullptr, r.start ? dp_of(*r.start) : nullptr),
                          r.expected);
        }
}

TEST_F(DevicePathTest, ReplaceNode) {
        // The new node is 42 bytes long while the nodes it replaces have 20, so a result sized
        // from the old node would show up in the comparison.
        Bytes a = vendor_node(1), b = vendor_node(2), x = node(4, 1, Bytes(38, 0x5a));
        Bytes path = cat({ a, b, end_node });
        // The node to replace is named by its address within the same path, here offsets 0, 20 and
        // 40, so path must not be resized while these pointers are in use.
        const EFI_DEVICE_PATH *first = dp_of(path), *second = (const EFI_DEVICE_PATH *) (path.data() + a.size()),
                              *end = (const EFI_DEVICE_PATH *) (path.data() + a.size() + b.size());
        Bytes zero_length = node_with_length(4, 1, 0, { 1, 2, 3, 4 }), short_node = node_with_length(4, 1, 2, { 1, 2 });
        // The result holds what comes before the named node, then the new node if there is one,
        // then an end node. Nodes after the named one are not kept: replacing the first of two
        // gives the new node and the end. Naming the end node therefore appends, and a new node
        // with a Length below 4 counts as none.
        struct Row {
                const char *name;
                const EFI_DEVICE_PATH *node;
                const Bytes *new_node;
                Bytes expected;
        } rows[] = {
                { "first node, no new node", first, nullptr, end_node },
                { "first node, a new node", first, &x, cat({ x, end_node }) },
                { "second node, no new node", second, nullptr, cat({ a, end_node }) },
                { "second node, a new node", second, &x, cat({ a, x, end_node }) },
                { "the end node, a new node", end, &x, cat({ a, b, x, end_node }) },
                { "new node of Length 0", second, &zero_length, cat({ a, end_node }) },
                { "new node of Length 2", second, &short_node, cat({ a, end_node }) },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                EFI_DEVICE_PATH *dp = device_path_replace_node(first, r.node, r.new_node ? dp_of(*r.new_node) : nullptr);
                ASSERT_NE(dp, nullptr);
                EXPECT_TRUE(fw.memory.is_pool(dp));
                EXPECT_EQ(built_bytes(dp), r.expected);
                free_pool(dp);
        }
        // The pointers above lead into this vector, so a change made in place instead of in the
        // new allocation would show here.
        EXPECT_EQ(path, cat({ a, b, end_node })) << "the source path changed";

        expect_assertion("path", "device_path_replace_node",
                         [&] { (void) device_path_replace_node(nullptr, first, nullptr); });
        expect_assertion("node", "device_path_replace_node",
                         [&] { (void) device_path_replace_node(first, nullptr, nullptr); });
}

/* A built file path reads back as the file's text, through either converter. */
TEST_F(DevicePathTest, BuiltFilePathReadsBack) {
        // The volume has exactly one node in front of its end, which is what lets a single step
        // below reach the file node.
        Bytes volume = cat({ node(1, 5), end_node });
        EFI_HANDLE h = device(&volume);
        for (bool firmware : { true, false }) {
                SCOPED_TRACE(firmware ? "firmware converter" : "own text");
                fw.device_path_text.set_present(firmware);
                EFI_DEVICE_PATH *dp = nullptr;
                ASSERT_EQ(make_file_device_path(h, u"\\loader\\addons\\a.addon.efi", &dp), EFI_SUCCESS);
                // Steps over the volume's node. Converting from the start would put Path(1,5) and
                // a separator in front of the file's text.
                const EFI_DEVICE_PATH *file = device_path_next_node(dp);
                char16_t *s = nullptr;
                ASSERT_EQ(device_path_to_str(file, &s), EFI_SUCCESS);
                EXPECT_EQ(text_of(s), "\\loader\\addons\\a.addon.efi");
                EXPECT_TRUE(device_path_startswith(dp, dp_of(volume)));
                free_pool(s);
                free_pool(dp);
        }
}

} // namespace
