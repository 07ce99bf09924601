/* Paths in the firmware's form, boot counters and the image's drop-in directory name. */
#include "fake-firmware.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "paths.h"
#include "util.h"

namespace {

// Checks that path strings are normalized and stripped of boot counters, and that a device path
// becomes a drop-in directory name by way of both steps. The string helpers are tested first on
// their own, in place or on pool memory. PathBuilder then supplies binary device paths for the
// directory tests, which switch the fake firmware's text support through fw. The last test covers
// null arguments.
class PathsTest : public FirmwareTest {};

/* A device path built from nodes: file-path nodes from texts, other nodes as raw bytes. */
struct PathBuilder {
        // Holds the nodes back to back with no padding. A row in ImageExtraDirPath edits this
        // buffer directly to make a malformed node.
        std::vector<uint8_t> bytes;

        // The length field counts the 4-byte header as well as the data and is stored low byte
        // first, so data may be at most 65531 bytes before the 16-bit field wraps. Returning the
        // builder lets calls be chained in path order.
        PathBuilder &node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data = {}) {
                size_t len = 4 + data.size();
                bytes.insert(bytes.end(), { type, subtype, (uint8_t) len, (uint8_t) (len >> 8) });
                bytes.insert(bytes.end(), data.begin(), data.end());
                return *this;
        }
        PathBuilder &file(const std::u16string &text) {
                std::vector<uint8_t> data;
                for (char16_t c : text + u'\0') {
                        data.push_back((uint8_t) c);
                        data.push_back((uint8_t) (c >> 8));
                }
                return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, data);
        }
        PathBuilder &end() { return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }
        // Points into the vector, so it is valid only while the builder lives and no further node
        // is added. Call end() first: a reader walking the nodes needs the end node to know where
        // to stop.
        const EFI_DEVICE_PATH *dp() const { return (const EFI_DEVICE_PATH *) bytes.data(); }
};

// Both kinds of slash count as separators, and a run of them, even mixed, becomes one backslash. A
// trailing separator is kept: "a/b\/c//" gives "a\b\c\".
TEST_F(PathsTest, ConvertEfiPath) {
        struct Row {
                std::u16string in, expected;
        } rows[] = {
                { u"", u"" },
                { u"/", u"\\" },
                { u"////", u"\\" },
                { u"\\\\\\", u"\\" },
                { u"/\\/\\", u"\\" },
                { u"name", u"name" },
                { u"/EFI//Linux/uki.efi", u"\\EFI\\Linux\\uki.efi" },
                { u"\\EFI\\Linux\\uki.efi", u"\\EFI\\Linux\\uki.efi" },
                { u"a/b\\/c//", u"a\\b\\c\\" },
                { u"a\\\\/\\b", u"a\\b" },
                { u"dir/ü/€", u"dir\\ü\\€" },
        };
        for (const Row &r : rows) {
                // The conversion works in place, so each row is copied into a writable string.
                std::u16string s = r.in;
                convert_efi_path(s.data());
                // The string object keeps its old size when the text shrinks, so the comparison
                // must stop at the first terminator. "////" still has size 4 after it has become a
                // single backslash.
                EXPECT_EQ(std::u16string(s.c_str()), r.expected) << fake::to_utf8(r.in);
        }
}

// Combines decoding from UTF-8 with the same separator rules as convert_efi_path. The two bytes c3
// bc come out as the single unit "ü".
TEST_F(PathsTest, Xstr8ToPath) {
        struct Row {
                const char *in;
                std::u16string expected;
        } rows[] = {
                { "", u"" },
                { "/", u"\\" },
                { "EFI/Linux//uki.efi", u"EFI\\Linux\\uki.efi" },
                { "//loader/entries/", u"\\loader\\entries\\" },
                { "d/\xc3\xbc.conf", u"d\\ü.conf" },
        };
        for (const Row &r : rows) {
                char16_t *p = xstr8_to_path(r.in);
                // Stops the test on null, since building a string from the result below would read
                // through the pointer.
                ASSERT_NE(p, nullptr) << r.in;
                // The result belongs to the caller and must be pool memory, because free_pool
                // releases it.
                EXPECT_TRUE(fw.memory.is_pool(p));
                EXPECT_EQ(std::u16string(p), r.expected) << r.in;
                free_pool(p);
        }
}

// A counter is a plus sign, digits and optionally a minus sign with more digits, and it must be
// followed by a dot or the end of the text. In "uki+3-1.efi" the "+3-1" is cut and ".efi" moves
// up; in "uki+3x.efi" the "x" breaks the form, so the text stays unchanged.
TEST_F(PathsTest, RemoveBootCount) {
        struct Row {
                std::u16string in, expected;
        } rows[] = {
                { u"\\EFI\\Linux\\uki+3-1.efi", u"\\EFI\\Linux\\uki.efi" },
                { u"\\EFI\\Linux\\uki+3-0.efi", u"\\EFI\\Linux\\uki.efi" },
                { u"\\EFI\\Linux\\uki+5.efi", u"\\EFI\\Linux\\uki.efi" },
                { u"\\EFI\\Linux\\uki+3", u"\\EFI\\Linux\\uki" },
                { u"\\EFI\\Linux\\uki+0-0", u"\\EFI\\Linux\\uki" },
                { u"\\EFI\\Linux\\uki+3.tar.efi", u"\\EFI\\Linux\\uki.tar.efi" },
                { u"+3", u"" },
                { u"\\EFI\\Linux\\uki.efi", u"\\EFI\\Linux\\uki.efi" },
                { u"", u"" },
                /* Names that only look like counters. */
                { u"\\EFI\\Linux\\uki+3-1-2.efi", u"\\EFI\\Linux\\uki+3-1-2.efi" },
                { u"\\EFI\\Linux\\uki+-3.efi", u"\\EFI\\Linux\\uki+-3.efi" },
                { u"\\EFI\\Linux\\uki+3-.efi", u"\\EFI\\Linux\\uki+3-.efi" },
                { u"\\EFI\\Linux\\uki+.efi", u"\\EFI\\Linux\\uki+.efi" },
                { u"\\EFI\\Linux\\uki+3x.efi", u"\\EFI\\Linux\\uki+3x.efi" },
                { u"\\EFI\\Linux\\uki+3-1x.efi", u"\\EFI\\Linux\\uki+3-1x.efi" },
                { u"\\EFI\\Linux\\uki+3\\x.efi", u"\\EFI\\Linux\\uki+3\\x.efi" },
                { u"\\EFI\\Linux\\uki+3+4.efi", u"\\EFI\\Linux\\uki+3+4.efi" },
                /* Only the first plus sign counts, also in a directory name. */
                { u"\\EFI\\a+b\\uki+3.efi", u"\\EFI\\a+b\\uki+3.efi" },
                { u"\\EFI\\x+1.d\\uki+3.efi", u"\\EFI\\x.d\\uki+3.efi" },
                /* Each number must fit in 64 bits. */
                { u"uki+18446744073709551615.efi", u"uki.efi" },
                { u"uki+18446744073709551616.efi", u"uki+18446744073709551616.efi" },
                { u"uki+1-18446744073709551615.efi", u"uki.efi" },
                { u"uki+1-18446744073709551616.efi", u"uki+1-18446744073709551616.efi" },
        };
        for (const Row &r : rows) {
                std::u16string s = r.in;
                // Also edits in place and can only shorten the text, hence the copy above and the
                // c_str() comparison below.
                remove_boot_count(s.data());
                EXPECT_EQ(std::u16string(s.c_str()), r.expected) << fake::to_utf8(r.in);
        }
}

TEST_F(PathsTest, ImageExtraDirPath) {
        struct Row {
                const char *what;
                // Each row owns a copy of its bytes, so dp() stays valid throughout both passes
                // below.
                PathBuilder path;
                const char16_t *expected; /* null: no drop-in directory */
        } rows[] = {
                { "counter left and done", PathBuilder().file(u"\\EFI\\Linux\\uki+3-0.efi").end(), u"\\EFI\\Linux\\uki.efi.extra.d" },
                { "counter left", PathBuilder().file(u"\\EFI\\Linux\\uki+3.efi").end(), u"\\EFI\\Linux\\uki.efi.extra.d" },
                { "no counter", PathBuilder().file(u"\\EFI\\Linux\\uki.efi").end(), u"\\EFI\\Linux\\uki.efi.extra.d" },
                { "counter at the end", PathBuilder().file(u"\\EFI\\Linux\\uki+3").end(), u"\\EFI\\Linux\\uki.extra.d" },
                { "three numbers", PathBuilder().file(u"\\EFI\\Linux\\uki+3-1-2.efi").end(),
                  u"\\EFI\\Linux\\uki+3-1-2.efi.extra.d" },
                { "plus in a directory", PathBuilder().file(u"\\EFI\\a+b\\uki+3.efi").end(), u"\\EFI\\a+b\\uki+3.efi.extra.d" },
                { "slashes", PathBuilder().file(u"/EFI//Linux/uki.efi").end(), u"\\EFI\\Linux\\uki.efi.extra.d" },
                { "two file nodes", PathBuilder().file(u"\\EFI\\Linux").file(u"uki+5-2.efi").end(),
                  u"\\EFI\\Linux\\uki.efi.extra.d" },
                { "two nodes with their own separators", PathBuilder().file(u"\\EFI\\Linux\\").file(u"\\uki.efi").end(),
                  u"\\EFI\\Linux\\uki.efi.extra.d" },
                { "only the end node", PathBuilder().end(), nullptr },
                { "vendor node first",
                  PathBuilder().node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, std::vector<uint8_t>(16, 0x11))
                          .file(u"\\EFI\\Linux\\uki.efi")
                          .end(),
                  nullptr },
                { "hard drive node first",
                  PathBuilder().node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 0)).file(u"\\uki.efi").end(),
                  nullptr },
                { "second instance",
                  PathBuilder().file(u"\\a.efi").node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE).file(u"\\b.efi").end(),
                  nullptr },
                { "node shorter than its header", PathBuilder().node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP).end(), nullptr },
        };
        /* The malformed row's node claims 2 bytes: shorten it in place. */
        rows[ELEMENTSOF(rows) - 1].path.bytes[2] = 2;

        /* The firmware's text joins nodes with slashes; the system's own with backslashes. */
        for (bool firmware_text : { true, false }) {
                SCOPED_TRACE(firmware_text ? "firmware text" : "own text");
                // Every row runs once with each text source, and the expected directory is the
                // same for both.
                fw.device_path_text.set_present(firmware_text);
                for (const Row &r : rows) {
                        SCOPED_TRACE(r.what);
                        char16_t *dir = image_extra_dir_path(r.path.dp());
                        if (!r.expected) {
                                EXPECT_EQ(dir, nullptr);
                                // With no directory there is nothing to compare or free.
                                continue;
                        }
                        ASSERT_NE(dir, nullptr);
                        EXPECT_TRUE(fw.memory.is_pool(dir));
                        EXPECT_EQ(std::u16string(dir), r.expected);
                        free_pool(dir);
                }
                // A null device path is an accepted input that yields null, unlike the null
                // strings in NullArgumentsAreFatal.
                EXPECT_EQ(image_extra_dir_path(nullptr), nullptr);
        }
}

// Uses a path that yields a directory in the test above, so the null here comes from the failed
// text conversion.
TEST_F(PathsTest, ImageExtraDirPathWithoutText) {
        fw.device_path_text.set_present(true);
        fw.device_path_text.fail = true;
        PathBuilder path;
        path.file(u"\\EFI\\Linux\\uki+3-0.efi").end();
        EXPECT_EQ(image_extra_dir_path(path.dp()), nullptr);
        // Exactly one call shows that the firmware was asked and that its failure was not retried.
        EXPECT_EQ(fw.device_path_text.calls.size(), 1u);
}

// Each call sits in a lambda so that it runs inside expect_assertion, which is given the asserted
// expression and the function name to expect.
TEST_F(PathsTest, NullArgumentsAreFatal) {
        expect_assertion("path", "convert_efi_path", [] { convert_efi_path(nullptr); });
        expect_assertion("str8", "xstr8_to_path", [] { xstr8_to_path(nullptr); });
        expect_assertion("path", "remove_boot_count", [] { remove_boot_count(nullptr); });
}

} // namespace
