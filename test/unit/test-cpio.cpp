/* newc cpio archives: the record writers, one-blob archives and archives of the files of one
 * directory on the image's volume. Expected archives come from a small newc writer of this file's
 * own, written from the format (header words, name and NUL, fill to 4, data, fill to 4), and are
 * read back by a parser of its own; the stub's writers are never used to build an expectation. */
#include "fake-firmware.h"
#include "tpm-events.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>

#include <unistd.h>

#include "cpio.h"
#include "device-path-util.h"
#include "measure.h"
#include "util.h"

namespace {

/* A directory spec that lives for the full expression it is written in. */
const CpioDirSpec *dir_spec(const CpioDirSpec &spec) {
        // The address is that of the caller's temporary, which is destroyed at the end of the full
        // expression. So the call has to stand inside the argument list of pack_cpio, as it does
        // throughout the tests. Keeping the pointer in a variable and using it in the next
        // statement would read a dead object.
        return &spec;
}

using Bytes = std::vector<uint8_t>;
using fake::TpmEvent;
using fake::tpm_events;

// In hexadecimal these are 0x4000 and 0x8000, the form the c_mode words take. A regular file with
// mode 0444 (0x124) therefore gets 0x8124, and a directory with 0555 (0x16d) gets 0x416d.
constexpr uint32_t S_DIR = 0040000, S_REG = 0100000;

// Byte i is i * 13 + seed modulo 256, so the first byte equals the seed and neighbours differ:
// pattern(3, 1) is 1, 14, 27. Since 13 is odd, the values repeat only after 256 bytes, so data
// shifted by a few bytes compares unequal.
Bytes pattern(size_t n, uint8_t seed) {
        Bytes v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (i * 13 + seed);
        return v;
}

// A length of 0 gives an empty vector without looking at p, which may then be null. That is the
// case for an archive nothing was written to yet and for the empty result of pack_cpio.
Bytes span_bytes(const void *p, size_t n) {
        return n == 0 ? Bytes{} : Bytes((const uint8_t *) p, (const uint8_t *) p + n);
}

// Each code unit is cut to one char, so the result is the same name only for units up to 0x7f.
// Names expected in an archive meet this, as the packer takes ASCII names alone.
std::string ascii(const std::u16string &s) {
        std::string r;
        for (char16_t c : s)
                r += (char) c;
        return r;
}

/* ---- The test's own newc writer ---- */

std::string hex8(uint32_t v) {
        // Eight digits and the terminating NUL. A 32-bit value never needs more than eight, so
        // snprintf does not cut anything off.
        char b[9];
        snprintf(b, sizeof(b), "%08x", v);
        return b;
}

// The fill is counted from the start of the vector, not from a record's start. It gives the right
// result for a record because newc_record builds each one in a vector of its own and records begin
// at multiples of 4.
void fill4(Bytes &b) {
        while (b.size() % 4)
                b.push_back(0);
}

/* One record, starting at an offset that is a multiple of 4. */
Bytes newc_record(const std::string &name, uint32_t ino, uint32_t mode, const Bytes &data = {}) {
        // The magic and thirteen words of eight digits make a header of 6 + 13 * 8 = 110 bytes. As
        // 110 is not a multiple of 4, the fill after the name depends on header and name together.
        std::string h = "070701";
        // The order is that of the format: ino, mode, uid, gid, nlink, mtime, filesize, four
        // device numbers, namesize, check. The name size counts the NUL, so ".extra" is entered as
        // 7. The link count is 1 for directories as well.
        for (uint32_t f : { ino, mode, 0u, 0u, 1u, 0u, (uint32_t) data.size(), 0u, 0u, 0u, 0u,
                            (uint32_t) name.size() + 1, 0u })
                h += hex8(f);
        h += name;
        // Added as a character of its own because appending the name does not bring its terminator
        // along, while the name size above has already counted it.
        h += '\0';
        Bytes r(h.begin(), h.end());
        // First fill: header, name and NUL together. For ".extra" that is 110 + 7 = 117, filled to
        // 120. The second fill below does the same for the data and adds nothing when the data is
        // empty.
        fill4(r);
        r.insert(r.end(), data.begin(), data.end());
        fill4(r);
        return r;
}

/* Spelled out field by field: the name size is written "0000000B". */
Bytes newc_trailer() {
        // newc_record cannot stand in for this, since its "%08x" would write the name size as
        // "0000000b". The fixed record has an upper-case B, and the comparison is byte for byte.
        std::string t = "070701";
        t += "00000000";                  /* ino */
        t += "00000000";                  /* mode */
        t += "00000000";                  /* uid */
        t += "00000000";                  /* gid */
        t += "00000001";                  /* nlink */
        for (int i = 0; i < 6; i++)       /* mtime, filesize, devmajor, devminor, rdevmajor, rdevminor */
                t += "00000000";
        t += "0000000B";                  /* namesize */
        t += "00000000";                  /* check */
        t += "TRAILER!!!";
        Bytes r(t.begin(), t.end());
        // The header is 110 bytes and the name 10, so 4 zero bytes bring the record to 124. One of
        // them is the NUL that makes the name size 11.
        r.insert(r.end(), 4, 0); /* the NUL and three bytes of fill */
        return r;
}

/* The directories of a prefix: each non-empty leading component's text up to its slash, then the
 * whole prefix. */
std::vector<std::string> prefix_parts(const std::string &prefix) {
        // A slash ends a component only if it is not the first character and does not follow
        // another slash. "/a//b" thus gives "/a" and "/a//b", and "p/q/r/" gives "p", "p/q",
        // "p/q/r" and "p/q/r/". The whole prefix is added without a condition, so the empty prefix
        // still yields one directory, with an empty name.
        std::vector<std::string> parts;
        for (size_t i = 0; i < prefix.size(); i++)
                if (prefix[i] == '/' && i > 0 && prefix[i - 1] != '/')
                        parts.push_back(prefix.substr(0, i));
        parts.push_back(prefix);
        return parts;
}

// One expected file; its name is relative to the prefix, which newc_archive puts in front.
struct File {
        std::string name;
        Bytes data;
};

/* Prefix directories (0555 for the leading ones), the files in the given order, the trailer. */
Bytes newc_archive(const std::string &prefix, uint32_t dir_mode, const std::vector<File> &files, uint32_t access_mode,
                   bool trailer = true) {
        // Directories and files draw from one inode counter that starts at 1, so the first file
        // after ".extra/credentials" has inode 3. Every record's length is a multiple of 4, which
        // lets the records simply be joined.
        Bytes out;
        uint32_t ino = 1;
        std::vector<std::string> parts = prefix_parts(prefix);
        for (size_t i = 0; i < parts.size(); i++) {
                // Only the last part, the prefix itself, gets dir_mode; the ones leading to it get
                // 0555 whatever was asked for. The bits of dir_mode are not masked, so high bits
                // show up in the expected word too.
                Bytes r = newc_record(parts[i], ino++, S_DIR | (i + 1 == parts.size() ? dir_mode : 0555));
                out.insert(out.end(), r.begin(), r.end());
        }
        for (const File &f : files) {
                // The slash is added even for an empty prefix, so a file "top" there is expected
                // as "/top".
                Bytes r = newc_record(prefix + "/" + f.name, ino++, S_REG | access_mode, f.data);
                out.insert(out.end(), r.begin(), r.end());
        }
        if (trailer) {
                Bytes t = newc_trailer();
                out.insert(out.end(), t.begin(), t.end());
        }
        return out;
}

/* ---- The test's own newc reader ---- */

struct Record {
        // Where the record's header starts, counted from the beginning of the archive. The
        // difference of two offsets is the full length of a record with its fill.
        size_t offset;
        uint32_t ino, mode, filesize, namesize;
        std::string name;
        Bytes data;
};

/* Every record up to and including the trailer; a malformed archive is a test failure. Computed
 * words must be lower-case hexadecimal; the trailer is compared whole by the callers. */
std::vector<Record> parse_newc(const Bytes &a) {
        // Each round reads one record and moves off to the next header. Only the trailer ends the
        // loop without a failure, so an archive given to this function must be closed. When a
        // failure is reported, the records read so far are returned and callers check their number
        // before indexing.
        std::vector<Record> records;
        size_t off = 0;
        for (;;) {
                // The 110 bytes of the header have to lie inside the archive before memcmp and the
                // digit loop look at them. An archive that stops without a trailer also ends here,
                // with off at its end.
                if (off % 4 != 0 || off + 110 > a.size() || memcmp(a.data() + off, "070701", 6) != 0) {
                        ADD_FAILURE() << "no newc header at offset " << off << " of " << a.size();
                        return records;
                }
                uint32_t w[13];
                // Looked up before the digits are checked, because the trailer is the one record
                // in which an upper-case B is accepted. 120 is the header plus the ten letters of
                // the name.
                bool trailer = off + 120 <= a.size() && memcmp(a.data() + off + 110, "TRAILER!!!", 10) == 0;
                for (int i = 0; i < 13; i++) {
                        // Word i starts behind the six bytes of magic and i words of eight digits:
                        // word 11, the name size, is at 6 + 88 = 94.
                        std::string digits((const char *) a.data() + off + 6 + 8 * i, 8);
                        for (char c : digits)
                                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (trailer && c == 'B')))
                                        ADD_FAILURE() << "bad digit '" << c << "' in word " << i << " at " << off;
                        w[i] = (uint32_t) strtoul(digits.c_str(), nullptr, 16);
                }
                // Of the thirteen words, 0 is the inode, 1 the mode, 6 the file size and 11 the
                // name size. The initializer follows the order of the members in Record.
                Record r{ off, w[0], w[1], w[6], w[11], {}, {} };
                size_t name_end = off + 110 + r.namesize;
                // The zero test comes first: with a name size of 0, the subtraction of 1 for the
                // NUL further down would wrap. The last byte the size covers must be the NUL and
                // must lie inside the archive.
                if (r.namesize == 0 || name_end > a.size() || a[name_end - 1] != 0) {
                        ADD_FAILURE() << "bad name at offset " << off;
                        return records;
                }
                r.name.assign((const char *) a.data() + off + 110, r.namesize - 1);
                // Rounded up from the start of the archive, which equals rounding within the
                // record because off is a multiple of 4. A record at 120 with name size 18 has its
                // name end at 248, already aligned, so its data starts right there.
                size_t data = (name_end + 3) / 4 * 4;
                for (size_t i = name_end; i < data && i < a.size(); i++)
                        EXPECT_EQ(a[i], 0) << "fill after the name of " << r.name;
                // Has to precede the copy, whose iterators would otherwise run past the end of the
                // vector.
                if (data + r.filesize > a.size()) {
                        ADD_FAILURE() << "record " << r.name << " runs past the end";
                        return records;
                }
                r.data = Bytes(a.begin() + (ptrdiff_t) data, a.begin() + (ptrdiff_t) (data + r.filesize));
                // The next header follows the filled data. With data at 248 and 186 bytes of it,
                // 434 becomes 436.
                off = (data + r.filesize + 3) / 4 * 4;
                for (size_t i = data + r.filesize; i < off && i < a.size(); i++)
                        EXPECT_EQ(a[i], 0) << "fill after the data of " << r.name;
                records.push_back(r);
                // Nothing may follow the trailer, so the rounded end of this record has to be the
                // size of the archive.
                if (r.name == "TRAILER!!!") {
                        EXPECT_EQ(off, a.size()) << "bytes after the trailer";
                        return records;
                }
        }
}

/* What holds for every archive: aligned records, inodes 1, 2, 3... in order, the trailer last
 * with inode 0. */
void expect_archive_invariants(const Bytes &a) {
        EXPECT_EQ(a.size() % 4, 0u);
        std::vector<Record> rs = parse_newc(a);
        // Keeps rs.back() and the look at the last 124 bytes from running on an archive in which
        // no record was found.
        ASSERT_FALSE(rs.empty());
        for (size_t i = 0; i < rs.size(); i++) {
                EXPECT_EQ(rs[i].offset % 4, 0u) << rs[i].name;
                // The expected inode is the position counted from 1, except for the last record. A
                // skipped, repeated or restarted number shows up at the record where it occurs.
                EXPECT_EQ(rs[i].ino, i + 1 == rs.size() ? 0u : (uint32_t) (i + 1)) << rs[i].name;
        }
        EXPECT_EQ(rs.back().name, "TRAILER!!!");
        EXPECT_EQ(Bytes(a.end() - 124, a.end()), newc_trailer());
}

/* ---- Archives under construction through the record writers ---- */

struct Archive {
        // These four values are the state the record writers share; each takes them by pointer and
        // updates them. The size counts the bytes written, while allocated is the size of the pool
        // buffer and may be larger.
        char *buffer = nullptr;
        size_t size = 0, allocated = 0;
        // The number the next record will get. Inode 0 is left to the trailer, so counting starts
        // at 1.
        uint32_t inode = 1;

        // A copy, so a snapshot taken before a further call stays valid when that call replaces
        // the buffer.
        Bytes bytes() const { return span_bytes(buffer, size); }
        EFI_STATUS dir(const char *path, uint32_t mode) {
                return pack_cpio_dir(path, mode, &inode, &buffer, &size, &allocated);
        }
        EFI_STATUS prefix(const char *path, uint32_t mode) {
                return pack_cpio_prefix(path, mode, &inode, &buffer, &size, &allocated);
        }
        EFI_STATUS one(const char16_t *name, const void *data, size_t n, const char *prefix, uint32_t mode) {
                return pack_cpio_one(name, data, n, prefix, mode, &inode, &buffer, &size, &allocated);
        }
        // Passes no inode counter, unlike the other writers. An archive is complete only after
        // this call, and parse_newc expects it to have been made.
        void trailer() { pack_cpio_trailer(&buffer, &size, &allocated); }
        void release() {
                // The reset after freeing is what makes the object usable again: the next record
                // starts a new buffer at inode 1. A test that wants another starting inode has to
                // set it after this call, not before.
                free_pool(buffer);
                *this = {};
        }
};

using CpioWriterTest = FirmwareTest;

TEST_F(CpioWriterTest, Pad4FillsUpToTheDistanceFromStart) {
        /* start itself is deliberately not 4-aligned in memory: the distance counts. */
        for (size_t dist = 0; dist < 9; dist++) {
                SCOPED_TRACE(dist);
                Bytes buf(24, 0xAA);
                // Eight bytes of distance at most and a start at index 1 leave room at the end of
                // the 24 bytes, so a write too far lands in the 0xAA bytes and is seen.
                char *start = (char *) buf.data() + 1, *p = start + dist;
                // The distance rounded up: 5 gives 8, so three zeros are due, while 0, 4 and 8
                // stay as they are and call for no write.
                size_t aligned = (dist + 3) / 4 * 4;
                EXPECT_EQ(pad4(p, start), start + aligned);
                for (size_t i = 0; i < buf.size(); i++) {
                        // Indexes into buf are one higher than distances because start is buf + 1.
                        // For a distance of 5 the zeros are expected at indexes 6, 7 and 8, and
                        // 0xAA at all others.
                        bool filled = i >= 1 + dist && i < 1 + aligned;
                        EXPECT_EQ(buf[i], filled ? 0 : 0xAA) << i;
                }
        }
}

TEST_F(CpioWriterTest, WriteCpioWordIsEightLowerCaseDigits) {
        struct Row {
                uint32_t value;
                const char *text;
        } rows[] = {
                { 0, "00000000" },         { 1, "00000001" },         { 0xB, "0000000b" },
                { 0xDEADBEEF, "deadbeef" }, { 0x12345678, "12345678" }, { 0xA0B0C0D0, "a0b0c0d0" },
                { 0x80000000, "80000000" }, { 0xFFFFFFFF, "ffffffff" }, { 0x0F0F0F0F, "0f0f0f0f" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.text);
                // Eight digits with one guard byte on each side. The guard behind also shows that
                // no NUL is written, which in an archive would overwrite the first digit of the
                // next word.
                char buf[10];
                memset(buf, '#', sizeof(buf));
                // The returned pointer is just behind the last digit, ready for the next word.
                EXPECT_EQ(write_cpio_word(buf + 1, r.value), buf + 9);
                EXPECT_EQ(std::string(buf + 1, 8), r.text);
                EXPECT_EQ(buf[0], '#');
                EXPECT_EQ(buf[9], '#');
        }
}

TEST_F(CpioWriterTest, TrailerIsTheFixedRecord) {
        EXPECT_EQ(CPIO_TRAILER_SIZE, 124u);
        Bytes expected = newc_trailer();
        ASSERT_EQ(expected.size(), 124u);
        /* Its name size keeps the upper-case digit of the fixed record. */
        EXPECT_EQ(std::string(expected.begin() + 94, expected.begin() + 102), "0000000B");

        Archive a;
        a.trailer();
        EXPECT_EQ(a.bytes(), expected);
        EXPECT_EQ(a.inode, 1u); /* takes no inode */

        /* Also at the end of a record, which it follows directly. */
        a.release();
        // The name "d" and its NUL bring the 110 bytes of header to 112, a multiple of 4, so the
        // trailer is expected at offset 112 with no fill between.
        ASSERT_EQ(a.dir("d", 0755), EFI_SUCCESS);
        a.trailer();
        Bytes both = newc_record("d", 1, S_DIR | 0755);
        both.insert(both.end(), expected.begin(), expected.end());
        EXPECT_EQ(a.bytes(), both);
        EXPECT_EQ(a.inode, 2u);
        a.release();
}

/* Archives of every combination of name and data lengths around the multiples of 4. */
TEST_F(CpioWriterTest, RecordsStayAlignedAndMatchTheFormat) {
        // Lengths from 0 to 4 run through every remainder modulo 4. The rest add a leading slash,
        // a doubled one, a trailing one and more than one level.
        const std::vector<std::string> prefixes = { "", "a", "ab", "abc", "abcd", ".extra", "x/y", "/a//b",
                                                    "p/q/r/", ".extra/credentials" };
        const std::vector<std::u16string> names = { u"f", u"fi", u"fil", u"file", u"file5" };
        // The small sizes need every amount of fill, 0 to 3 bytes, on both sides of 4 and 8. 255,
        // 256 and 4097 need more than one hexadecimal digit and make the buffer grow.
        const std::vector<size_t> sizes = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 255, 256, 4097 };
        for (const std::string &prefix : prefixes) {
                SCOPED_TRACE("prefix '" + prefix + "'");
                Archive a;
                std::vector<File> files;
                ASSERT_EQ(a.prefix(prefix.c_str(), 0750), EFI_SUCCESS);
                size_t k = 0;
                for (const std::u16string &n : names)
                        for (size_t s : sizes) {
                                // A new seed for each of the 60 files (5 names by 12 sizes), so
                                // contents that end up in the wrong record do not compare equal.
                                // For size 0 the data pointer may be null, which the writer
                                // accepts together with a length of 0.
                                Bytes data = pattern(s, (uint8_t) k++);
                                // The size is part of the name, which keeps the names distinct
                                // within one archive and varies their length further.
                                std::u16string name = n + u"." + fake::to_u16(std::to_string(s));
                                ASSERT_EQ(a.one(name.c_str(), data.data(), data.size(), prefix.c_str(), 0640),
                                          EFI_SUCCESS);
                                // Checked after each file and not just at the end: a record left
                                // unaligned is reported at the file that caused it.
                                EXPECT_EQ(a.size % 4, 0u);
                                files.push_back({ ascii(name), data });
                        }
                a.trailer();
                EXPECT_EQ(a.bytes(), newc_archive(prefix, 0750, files, 0640));
                expect_archive_invariants(a.bytes());
                // The counter holds the next free number. For the prefix "x/y" there are two
                // directories and 60 files, so it stands at 63.
                EXPECT_EQ(a.inode, (uint32_t) (prefix_parts(prefix).size() + files.size() + 1));
                EXPECT_TRUE(fw.memory.is_pool(a.buffer));
                // The allocated value the writers keep must be the true size of the pool buffer: a
                // later record relies on it to decide whether it still fits.
                EXPECT_GE(a.allocated, a.size);
                EXPECT_EQ(fw.memory.pool.at(a.buffer).size, a.allocated);
                a.release();
        }
}

TEST_F(CpioWriterTest, PrefixDirectoriesAndModes) {
        // Each row lists the records the prefix should produce, in order. A prefix of "/" yields
        // one record, since a slash in first place does not end a component. A trailing slash adds
        // a directory: "a/b/c/" has both "a/b/c" and "a/b/c/".
        struct Row {
                const char *prefix;
                uint32_t dir_mode;
                std::vector<std::pair<std::string, uint32_t>> records; /* name, c_mode */
        } rows[] = {
                /* c_mode by hand: 0555 is 0x16d, 0500 is 0x140, plus 0x4000 for a directory. */
                { ".extra/credentials", 0500, { { ".extra", 0x416d }, { ".extra/credentials", 0x4140 } } },
                { ".extra", 0555, { { ".extra", 0x416d } } },
                { "/a//b", 0700, { { "/a", 0x416d }, { "/a//b", 0x41c0 } } },
                { "", 0755, { { "", 0x41ed } } },
                { "/", 0755, { { "/", 0x41ed } } },
                { "a/b/c/", 0, { { "a", 0x416d }, { "a/b", 0x416d }, { "a/b/c", 0x416d }, { "a/b/c/", 0x4000 } } },
                /* Bits above the permissions are kept as given. */
                { "x", 0xFFFF0000u | 0777, { { "x", 0xFFFF41ff } } },
                { "y", 0x4000, { { "y", 0x4000 } } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.prefix);
                Archive a;
                ASSERT_EQ(a.prefix(r.prefix, r.dir_mode), EFI_SUCCESS);
                // Needed for reading back: parse_newc reports a failure when it reaches the end
                // without a trailer.
                a.trailer();
                std::vector<Record> rs = parse_newc(a.bytes());
                // One more than the row lists, for the trailer. It is an ASSERT because the loop
                // below indexes rs by the row's records.
                ASSERT_EQ(rs.size(), r.records.size() + 1);
                for (size_t i = 0; i < r.records.size(); i++) {
                        EXPECT_EQ(rs[i].name, r.records[i].first);
                        EXPECT_EQ(rs[i].mode, r.records[i].second) << rs[i].name;
                        EXPECT_EQ(rs[i].namesize, r.records[i].first.size() + 1);
                        EXPECT_EQ(rs[i].filesize, 0u);
                        EXPECT_EQ(rs[i].ino, i + 1);
                }
                a.release();
        }

        /* File records: prefix, slash, name; access mode unmasked. 0644 is 0x1a4. */
        struct FileRow {
                // The expected mode word is the access mode with 0x8000 added: 0444 is 0x124 and
                // gives 8124. The last row sets bits far above the permissions and expects them
                // unchanged in the word.
                const char *prefix;
                const char16_t *name;
                uint32_t access_mode;
                const char *full_name, *mode_word;
        } file_rows[] = {
                { ".extra", u"os-release", 0444, ".extra/os-release", "00008124" },
                { "", u"top", 0644, "/top", "000081a4" },
                { "/a//b", u"c", 0644, "/a//b/c", "000081a4" },
                { "d", u"e", 0xA0000000u | 0644, "d/e", "a00081a4" },
        };
        for (const FileRow &r : file_rows) {
                SCOPED_TRACE(r.full_name);
                Archive a;
                Bytes data = pattern(3, 1);
                ASSERT_EQ(a.one(r.name, data.data(), data.size(), r.prefix, r.access_mode), EFI_SUCCESS);
                Bytes b = a.bytes();
                // The mode is word 1, at 6 + 8 = 14, and the file size word 6, at 6 + 48 = 54.
                // Reading them at fixed offsets pins the layout without help from the parser.
                EXPECT_EQ(std::string(b.begin() + 14, b.begin() + 22), r.mode_word);
                EXPECT_EQ(std::string(b.begin() + 54, b.begin() + 62), "00000003");
                // Built from a C string, so it ends at the first NUL. This shows that the name is
                // terminated right behind its last letter.
                EXPECT_EQ(std::string((const char *) b.data() + 110), r.full_name);
                EXPECT_EQ(b, newc_record(r.full_name, 1, S_REG | r.access_mode, data));
                a.release();
        }
}

/* The last inode number is 0xFFFFFFFE; with the counter at 0xFFFFFFFF nothing is written. */
TEST_F(CpioWriterTest, InodeCounterLimit) {
        Archive a;
        // Two below the limit: the directory takes 0xFFFFFFFD, the file 0xFFFFFFFE, and the
        // counter comes to rest at 0xFFFFFFFF.
        a.inode = 0xFFFFFFFD;
        ASSERT_EQ(a.dir("d", 0755), EFI_SUCCESS);
        Bytes data = pattern(5, 3);
        ASSERT_EQ(a.one(u"f", data.data(), data.size(), "d", 0644), EFI_SUCCESS);
        EXPECT_EQ(a.inode, 0xFFFFFFFFu);
        Bytes expected = newc_record("d", 0xFFFFFFFD, S_DIR | 0755);
        Bytes f = newc_record("d/f", 0xFFFFFFFE, S_REG | 0644, data);
        expected.insert(expected.end(), f.begin(), f.end());
        ASSERT_EQ(a.bytes(), expected);
        EXPECT_EQ(std::string(a.buffer + 6, 8), "fffffffd");
        // The file's record starts where the directory's ends; the total less the length of the
        // file's record gives that offset, here 112.
        EXPECT_EQ(std::string(a.buffer + (expected.size() - f.size()) + 6, 8), "fffffffe");

        struct Row {
                const char *what;
                std::function<EFI_STATUS(Archive &)> call;
                // Counts the pool requests a refused call may make. "p/q" has a leading part to
                // copy and costs one, "p" has none and costs none.
                size_t allocations; /* a prefix copies its leading part before the counter refuses it */
        } rows[] = {
                { "directory", [](Archive &x) { return x.dir("e", 0755); }, 0 },
                { "prefix", [](Archive &x) { return x.prefix("p/q", 0755); }, 1 },
                { "prefix of one part", [](Archive &x) { return x.prefix("p", 0755); }, 0 },
                { "file", [&data](Archive &x) { return x.one(u"g", data.data(), data.size(), "d", 0644); }, 0 },
                { "empty file", [](Archive &x) { return x.one(u"g", nullptr, 0, "d", 0644); }, 0 },
        };
        // All rows run on the same archive with its counter used up. That works because every
        // refused call must leave it as it was, so a change made by one row would also be seen by
        // the rows after it.
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                char *buffer = a.buffer;
                // Buffer address and allocation count are noted before the call. Comparing
                // contents alone would not show that the buffer had been replaced by an equal
                // copy.
                size_t allocated = a.allocated, allocations = fw.memory.pool_allocations;
                EXPECT_EQ(r.call(a), EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(a.buffer, buffer);
                EXPECT_EQ(a.allocated, allocated);
                EXPECT_EQ(a.bytes(), expected);
                EXPECT_EQ(a.inode, 0xFFFFFFFFu);
                EXPECT_EQ(fw.memory.pool_allocations - allocations, r.allocations);
        }
        a.release();

        /* A prefix that runs out part way keeps the records it wrote and fails as a whole. */
        a.inode = 0xFFFFFFFE;
        // The leading "a" takes the last number and is written; "a/b" then finds the counter at
        // its limit. The status is that of the refused record, though the archive has grown by
        // one.
        EXPECT_EQ(a.prefix("a/b", 0700), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(a.bytes(), newc_record("a", 0xFFFFFFFE, S_DIR | 0555));
        a.release();
        a.inode = 0xFFFFFFFE;
        // With three parts, the call has to stop at the first refusal: neither "a/b" nor "a/b/c"
        // may leave a record.
        EXPECT_EQ(a.prefix("a/b/c", 0700), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(a.bytes(), newc_record("a", 0xFFFFFFFE, S_DIR | 0555));
        a.release();
}

/* c_filesize has 32 bits. One byte beyond is refused before anything is read or allocated, also
 * ahead of an exhausted counter; the pointer is to 8 bytes only. (Contents of exactly 0xFFFFFFFF
 * bytes would need 4 GiB of memory on each side of the copy and are not tried here.) */
TEST_F(CpioWriterTest, ContentsLargerThan32BitsAreRefused) {
        // The sizes claimed below are far beyond these 8 bytes, so the contents must be refused by
        // their size before the first byte is copied.
        static const uint8_t small[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        struct Row {
                // UINT32_MAX + 1 is 0x100000000, whose low 32 bits are zero: cut down to the width
                // of the field it would pass for an empty file. The sizes near SIZE_MAX would wrap
                // if header and fill were added to them before the check.
                size_t size;
                uint32_t inode;
        } rows[] = {
                { (size_t) UINT32_MAX + 1, 1 },
                { (size_t) UINT32_MAX + 1, UINT32_MAX },
                { SIZE_MAX, 1 },
                { SIZE_MAX - 3, 7 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(testing::Message() << std::hex << r.size << " inode " << r.inode);
                Archive a;
                ASSERT_EQ(a.dir("d", 0755), EFI_SUCCESS);
                Bytes before = a.bytes();
                char *buffer = a.buffer;
                // Set after the directory was written, because that call takes a number itself and
                // would be refused at UINT32_MAX.
                a.inode = r.inode;
                size_t allocations = fw.memory.pool_allocations;
                // The status tells the two refusals apart: a size too large is EFI_LOAD_ERROR, a
                // used-up counter EFI_OUT_OF_RESOURCES. The row with inode UINT32_MAX meets both
                // conditions, so it fixes which check comes first.
                EXPECT_EQ(a.one(u"big", small, r.size, "d", 0644), EFI_LOAD_ERROR);
                EXPECT_EQ(fw.memory.pool_allocations, allocations);
                EXPECT_EQ(a.buffer, buffer);
                EXPECT_EQ(a.bytes(), before);
                EXPECT_EQ(a.inode, r.inode);
                a.release();
        }
}

/* A record that would take the archive's size past SIZE_MAX is refused before the buffer is touched:
 * the archive here is a pretended one whose bytes are never read. Contents of 0xFFFFFFFF bytes pass
 * the 32-bit check and meet the size check. */
TEST_F(CpioWriterTest, ArchiveSizeOverflowIsRefused) {
        static char pretend[8];
        static const uint8_t small[8] = {};
        struct Row {
                const char *what;
                // A directory "d" takes 112 bytes, and SIZE_MAX - 111 plus 112 is one more than a
                // size_t can hold. The empty name takes 111 bytes filled to 112, and with SIZE_MAX
                // - 3 already used even its header does not fit.
                size_t size; /* of the pretended archive */
                std::function<EFI_STATUS(Archive &)> call;
        } rows[] = {
                /* 112 bytes would end exactly at SIZE_MAX (and be asked of the allocator). */
                { "directory", SIZE_MAX - 111, [](Archive &x) { return x.dir("d", 0755); } },
                { "directory at the top", SIZE_MAX - 3, [](Archive &x) { return x.dir("", 0755); } },
                { "prefix", SIZE_MAX - 15, [](Archive &x) { return x.prefix("a/b", 0755); } },
                { "empty file", SIZE_MAX - 111, [](Archive &x) { return x.one(u"f", nullptr, 0, "", 0644); } },
                { "largest contents", SIZE_MAX - 0xFFFFFFFFu,
                  [](Archive &x) { return x.one(u"f", small, 0xFFFFFFFF, "d", 0644); } },
                { "largest contents, empty archive at the top", SIZE_MAX - 3,
                  [](Archive &x) { return x.one(u"f", small, 0xFFFFFFFF, "", 0644); } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // This archive is not released at the end of a row: its buffer is a static array
                // and not pool memory, so it must not reach free_pool.
                Archive a;
                a.buffer = pretend;
                // Size and allocated are equal, so there is no spare room and each call has to
                // work out a new size. That is the sum that would overflow.
                a.size = a.allocated = r.size;
                // Any value other than the starting 1 would do; it shows that a refused record
                // does not use up or reset the number.
                a.inode = 5;
                size_t allocations = fw.memory.pool_allocations;
                EXPECT_EQ(r.call(a), EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(a.buffer, pretend);
                EXPECT_EQ(a.size, r.size);
                EXPECT_EQ(a.allocated, r.size);
                EXPECT_EQ(a.inode, 5u);
                /* Only the prefix's copy of its leading part, freed again. */
                EXPECT_LE(fw.memory.pool_allocations - allocations, 1u);
        }
}

/* Appending many records replaces the buffer only a logarithmic number of times: each new buffer
 * is at least twice the last, so the bytes copied stay proportional to the archive. */
TEST_F(CpioWriterTest, BufferGrowsGeometrically) {
        Archive a;
        Bytes expected;
        // Empties the fake's list of request sizes, so that it starts with the first buffer of
        // this archive.
        fw.memory.pool_sizes.clear();
        const size_t n = 4096;
        for (size_t i = 0; i < n; i++) {
                std::string name = "d" + std::to_string(i);
                ASSERT_EQ(a.dir(name.c_str(), 0755), EFI_SUCCESS);
                Bytes r = newc_record(name, (uint32_t) (i + 1), S_DIR | 0755);
                expected.insert(expected.end(), r.begin(), r.end());
        }
        EXPECT_EQ(a.bytes(), expected);
        // A reference to the live list, not a copy. It is read only up to the next section, whose
        // requests are of other sizes.
        const std::vector<size_t> &sizes = fw.memory.pool_sizes;
        ASSERT_FALSE(sizes.empty());
        for (size_t i = 1; i < sizes.size(); i++)
                EXPECT_GE(sizes[i], 2 * sizes[i - 1]) << i;
        /* 4096 records of at least 112 bytes from a first buffer of a few hundred bytes. */
        EXPECT_LE(sizes.size(), 14u);
        // Just the current buffer is left, so each replaced one was freed when its contents had
        // moved.
        EXPECT_EQ(fw.memory.outstanding(), 1u);
        a.release();

        /* One large file: the trailer fits in what was taken along, and nothing is copied again. */
        Bytes big = pattern(1 << 20, 9);
        // The buffer for a large record also has to leave room for the 124 bytes of the trailer.
        // Otherwise closing the archive would copy the whole megabyte once more.
        ASSERT_EQ(a.one(u"big", big.data(), big.size(), ".extra", 0444), EFI_SUCCESS);
        size_t allocations = fw.memory.pool_allocations;
        a.trailer();
        EXPECT_EQ(fw.memory.pool_allocations, allocations);
        Bytes closed = newc_record(".extra/big", 1, S_REG | 0444, big), trailer = newc_trailer();
        closed.insert(closed.end(), trailer.begin(), trailer.end());
        EXPECT_EQ(a.bytes(), closed);
        a.release();
}

/* ---- pack_cpio_literal ---- */

struct Result {
        // The members are filled by position in take(), so their order matters there. The status
        // and the two outputs are kept apart because a call may succeed with an empty archive, or
        // fail and leave both outputs alone.
        EFI_STATUS status;
        bool returned;     /* ret_buffer was written */
        Bytes archive;
        bool measured;
        std::string log;
};

// Its address serves as the initial iov_base. No allocation can have this address, so finding it
// afterwards means the output was not written.
uint8_t sentinel_byte;
// An arbitrary length to go with the sentinel address. An output counts as untouched only if both
// are still in place, so writing just one of the two is noticed as well.
constexpr size_t SENTINEL_LEN = 77;

/* Takes an archive out of the span, checking it is a pool buffer, and frees it. */
Result take(EFI_STATUS status, iovec &buf, bool measured) {
        // A null base with length 0 counts as returned: it is how pack_cpio reports that there was
        // nothing to pack, and differs from an output left alone.
        Result r{ status, !(buf.iov_base == &sentinel_byte && buf.iov_len == SENTINEL_LEN), {}, measured,
                  fake::current->con_out.text() };
        if (r.returned && buf.iov_base) {
                EXPECT_TRUE(fake::current->memory.is_pool(buf.iov_base));
                // Repeats the check above as a condition, because at() would throw for a buffer
                // that is not in the pool map and end the test before its other checks.
                if (fake::current->memory.is_pool(buf.iov_base))
                        EXPECT_GE(fake::current->memory.pool.at(buf.iov_base).size, buf.iov_len);
                // Copied out before the buffer is freed. From here on the tests work on the copy
                // and have nothing to release.
                r.archive = span_bytes(buf.iov_base, buf.iov_len);
                free_pool(buf.iov_base);
        }
        if (r.returned && !buf.iov_base)
                EXPECT_EQ(buf.iov_len, 0u);
        return r;
}

Result literal(const void *data, size_t size, const char *prefix, const char16_t *name, uint32_t dir_mode,
               uint32_t access_mode, TpmPcrIndex pcr, const char16_t *description, bool measured_before = false) {
        // Cleared so that the log in the result holds the output of this call alone, which lets
        // the callers compare it with an empty string.
        fake::current->con_out.clear();
        iovec buf = { &sentinel_byte, SENTINEL_LEN };
        // Callers pass true when they expect the call to clear the flag, or to leave it alone on
        // failure. With false, neither could be told from a call that ignores the flag.
        bool measured = measured_before;
        EFI_STATUS err = pack_cpio_literal(data, size, prefix, name, dir_mode, access_mode, pcr, description, &buf,
                                           &measured);
        return take(err, buf, measured);
}

using CpioLiteralTest = FirmwareTest;

TEST_F(CpioLiteralTest, OsReleaseLayout) {
        Bytes data = pattern(186, 5);
        Result r = literal(data.data(), data.size(), ".extra", u"os-release", 0555, 0444, UINT32_MAX, nullptr);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        ASSERT_TRUE(r.returned);
        const Bytes &a = r.archive;
        /* ".extra": 110 + 7 -> 120; ".extra/os-release": 110 + 18 -> 128, then 186 -> 188; trailer 124. */
        ASSERT_EQ(a.size(), 560u);
        // Reads one eight-digit word of the record that starts at the given offset. The offsets
        // used are 6 for the inode, 14 for the mode, 38 for the link count, 54 for the file size
        // and 94 for the name size.
        auto field = [&](size_t record, size_t offset) {
                return std::string(a.begin() + (ptrdiff_t) (record + offset),
                                   a.begin() + (ptrdiff_t) (record + offset + 8));
        };
        EXPECT_EQ(std::string(a.begin(), a.begin() + 6), "070701");
        EXPECT_EQ(field(0, 6), "00000001");
        EXPECT_EQ(field(0, 14), "0000416d");
        EXPECT_EQ(field(0, 94), "00000007");
        EXPECT_EQ(std::string((const char *) a.data() + 110), ".extra");
        EXPECT_EQ(std::string(a.begin() + 120, a.begin() + 126), "070701");
        EXPECT_EQ(field(120, 6), "00000002");
        EXPECT_EQ(field(120, 14), "00008124");
        EXPECT_EQ(field(120, 38), "00000001");
        // 186 in hexadecimal. The name size below is 0x12, that is 18: the 17 characters of
        // ".extra/os-release" and the NUL.
        EXPECT_EQ(field(120, 54), "000000ba");
        EXPECT_EQ(field(120, 94), "00000012");
        // The second record starts at 120 and its name 110 bytes later, at 230. Header and name
        // fill 128 bytes, so the data runs from 248 to 434, two zeros follow, and the trailer
        // begins at 436.
        EXPECT_EQ(std::string((const char *) a.data() + 230), ".extra/os-release");
        EXPECT_EQ(Bytes(a.begin() + 248, a.begin() + 434), data);
        EXPECT_EQ(Bytes(a.begin() + 434, a.begin() + 436), Bytes(2, 0));
        EXPECT_EQ(Bytes(a.begin() + 436, a.end()), newc_trailer());
        EXPECT_EQ(a, newc_archive(".extra", 0555, { { "os-release", data } }, 0444));
        EXPECT_FALSE(r.measured);
        EXPECT_EQ(r.log, "");
}

TEST_F(CpioLiteralTest, ArchivesOfOneBlob) {
        struct Row {
                // The sizes run through all remainders modulo 4, zero included. The last row has
                // bits above the permissions in both modes, which are expected in the archive as
                // given.
                const char *prefix;
                const char16_t *name;
                size_t size;
                uint32_t dir_mode, access_mode;
        } rows[] = {
                { ".extra", u"os-release", 0, 0555, 0444 },
                { ".extra", u"profile", 1, 0555, 0444 },
                { ".extra", u"tpm2-pcr-signature.json", 2, 0555, 0444 },
                { ".extra", u"tpm2-pcr-public-key.pem", 3, 0555, 0444 },
                { ".extra", u"x", 4, 0555, 0444 },
                { ".extra/credentials", u"a.cred", 5, 0500, 0400 },
                { "/a//b", u"c", 6, 0700, 0600 },
                { "", u"root-file", 7, 0755, 0644 },
                { "m", u"n", 9, 0x12340000u | 0755, 0xFFFF0000u | 0644 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(std::string(r.prefix) + " " + ascii(r.name));
                Bytes data = pattern(r.size, 2);
                // An empty blob is passed with a null pointer, the one case in which null data is
                // accepted. A PCR index of UINT32_MAX asks for no measurement, and the flag goes
                // in as true to see it cleared.
                Result res = literal(r.size ? data.data() : nullptr, r.size, r.prefix, r.name, r.dir_mode,
                                     r.access_mode, UINT32_MAX, nullptr, true);
                ASSERT_EQ(res.status, EFI_SUCCESS);
                EXPECT_EQ(res.archive, newc_archive(r.prefix, r.dir_mode, { { ascii(r.name), data } }, r.access_mode));
                expect_archive_invariants(res.archive);
                EXPECT_FALSE(res.measured);
                EXPECT_EQ(res.log, "");
        }

        /* An empty blob: a file record of size 0 and no data bytes before the trailer. */
        Result empty = literal(nullptr, 0, ".extra", u"e", 0555, 0444, UINT32_MAX, nullptr);
        std::vector<Record> rs = parse_newc(empty.archive);
        ASSERT_EQ(rs.size(), 3u);
        EXPECT_EQ(rs[1].name, ".extra/e");
        EXPECT_EQ(rs[1].filesize, 0u);
        EXPECT_EQ(rs[2].offset, rs[1].offset + 120); /* 110 + 9 -> 120, nothing more */
}

TEST_F(CpioLiteralTest, Measurement) {
        const Bytes data = pattern(40, 7);
        const Bytes expected = newc_archive(".extra", 0555, { { "profile", data } }, 0444);
        // The columns "returned", "measured" and "event" are separate because they do not go
        // together: a failed measurement reaches the TPM and so leaves an event, but returns no
        // archive and leaves the flag as it was.
        struct Row {
                const char *what;
                bool tpm;
                TpmPcrIndex pcr;
                const char16_t *description;
                // The statuses the fake TPM is to answer with; an empty list stands for success.
                std::vector<EFI_STATUS> extend_results;
                bool measured_before;
                EFI_STATUS expected;
                bool returned, measured, event;
                const char *message;
        } rows[] = {
                { "measured", true, 12, u"Profile", {}, false, EFI_SUCCESS, true, true, true, nullptr },
                { "into PCR 11", true, 11, u"Other", {}, false, EFI_SUCCESS, true, true, true, nullptr },
                { "not to be measured", true, UINT32_MAX, nullptr, {}, true, EFI_SUCCESS, true, false, false, nullptr },
                { "not to be measured, with a description", true, UINT32_MAX, u"Profile", {}, true, EFI_SUCCESS, true,
                  false, false, nullptr },
                { "no TPM", false, 12, u"Profile", {}, true, EFI_SUCCESS, true, false, false, nullptr },
                { "measurement fails", true, 12, u"Profile", { EFI_DEVICE_ERROR }, true, EFI_DEVICE_ERROR, false, true,
                  true, "Unable to add cpio TPM measurement for PCR 12 (Profile), ignoring: Device error" },
                { "measurement fails, flag clear", true, 13, u"Sysext", { EFI_OUT_OF_RESOURCES }, false,
                  EFI_OUT_OF_RESOURCES, false, false, true,
                  "Unable to add cpio TPM measurement for PCR 13 (Sysext), ignoring: Out of resources" },
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                // Presence, recorded events and prepared answers are all set anew for each row, as
                // they would otherwise carry over from the row before.
                fw.tcg2.set_present(row.tpm);
                fw.tcg2.extends.clear();
                fw.tcg2.extend_results = row.extend_results;
                Result r = literal(data.data(), data.size(), ".extra", u"profile", 0555, 0444, row.pcr,
                                   row.description, row.measured_before);
                EXPECT_EQ(r.status, row.expected);
                EXPECT_EQ(r.returned, row.returned);
                // With success the flag says whether a measurement took place, so it turns false
                // without a TPM or a PCR. On failure it keeps its old value, which is why the two
                // failing rows start with different ones.
                EXPECT_EQ(r.measured, row.measured);
                if (row.returned)
                        EXPECT_EQ(r.archive, expected);
                if (row.event) {
                        /* The whole archive, trailer included, in place. */
                        EXPECT_EQ(tpm_events(fw), (std::vector<TpmEvent>{
                                                          { row.pcr, EV_IPL, 0, row.description, expected } }));
                        // The event list compares contents; the recorded size is checked on its
                        // own, against the exact length of the archive and not that of its buffer.
                        ASSERT_EQ(fw.tcg2.extends.size(), 1u);
                        EXPECT_EQ(fw.tcg2.extends[0].data_size, expected.size());
                } else
                        EXPECT_TRUE(fw.tcg2.extends.empty());
                if (row.message) {
                        EXPECT_NE(r.log.find(row.message), std::string::npos) << r.log;
                        // The message must also be among the text printed in light red, the colour
                        // the tests expect for errors.
                        EXPECT_NE(fw.con_out.text_in(EFI_LIGHTRED).find(row.message), std::string::npos);
                } else
                        EXPECT_EQ(r.log, "");
        }

        /* The measured buffer is the one handed over. */
        fw.tcg2.set_present(true);
        fw.tcg2.extends.clear();
        fw.tcg2.extend_results.clear();
        iovec buf{};
        // Called directly, without the helper, because take() frees the buffer and the address is
        // needed here. It also shows that the pointer to the flag may be null.
        ASSERT_EQ(pack_cpio_literal(data.data(), data.size(), ".extra", u"profile", 0555, 0444, 12, u"Profile", &buf,
                                    nullptr),
                  EFI_SUCCESS);
        ASSERT_EQ(fw.tcg2.extends.size(), 1u);
        // Equal addresses mean that what was measured is the very memory the caller receives, not
        // a copy of it.
        EXPECT_EQ(fw.tcg2.extends[0].data_address, POINTER_TO_PHYSICAL_ADDRESS(buf.iov_base));
        EXPECT_EQ(fw.tcg2.extends[0].data_size, buf.iov_len);
        free_pool(buf.iov_base);
        fw.tcg2.set_present(false);
}

TEST_F(CpioLiteralTest, BlobLargerThan32BitsIsRefused) {
        static const uint8_t small[4] = { 1, 2, 3, 4 };
        fw.tcg2.set_present(true);
        Result r = literal(small, (size_t) UINT32_MAX + 1, ".extra", u"os-release", 0555, 0444, 12, u"x", true);
        // The refusal comes before the measurement: the flag keeps its value, the output is
        // untouched and the TPM has not been called, though it is present and a PCR is given.
        EXPECT_EQ(r.status, EFI_LOAD_ERROR);
        EXPECT_FALSE(r.returned);
        EXPECT_TRUE(r.measured);
        EXPECT_NE(r.log.find("@pack_cpio_literal: Failed to pack cpio file os-release: Load error"), std::string::npos)
                << r.log;
        EXPECT_TRUE(fw.tcg2.extends.empty());
        fw.tcg2.set_present(false);
}

/* ---- pack_cpio ---- */

const std::u16string DROPIN = u"\\EFI\\Linux\\uki.efi.extra.d", CREDS = u"\\loader\\credentials";

Bytes file_path(const std::u16string &path) {
        return fake::file_path_device_path(path);
}

// Gives each test, and each row through reset(), an image on a fake volume with a TPM present.
// Everything is public because the row lambdas reach it through a PackCpioTest reference, which
// protected access would not allow from the test classes derived from this one.
class PackCpioTest : public FirmwareTest {
public:
        using FirmwareTest::fw;
        // The volume of the current row. It belongs to fw.files, and each reset() points this at a
        // new one, so node pointers taken from it should not be carried over to the next row.
        fake::Volume *volume = nullptr;
        // Holds the bytes fw.loaded_image.FilePath points into, so it must live as long as the
        // loaded image is used.
        Bytes image_path;

        void SetUp() override {
                // The base class goes first here and last in TearDown, so the fake firmware is up
                // whenever this class touches it.
                FirmwareTest::SetUp();
                fw.tcg2.set_present(true);
                reset();
        }
        void TearDown() override {
                fw.tcg2.set_present(false);
                FirmwareTest::TearDown();
        }

        void set_image_path(const std::u16string &path) {
                // The assignment may move the vector's storage, so the pointer in the loaded image
                // is taken again after it.
                image_path = file_path(path);
                fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
        }

        /* A new empty volume and a quiet world for the next row. The old volume stays as it was,
         * so that a handle left open on it is still reported rather than dangling. */
        void reset() {
                // Older volumes stay registered, but the image's DeviceHandle is moved to the new
                // one below, and that is where the packer looks.
                volume = &fw.files.add_volume({ 0x01, 0x05, 0x05, 0x00, 0x01, 0x7f, 0xff, 0x04, 0x00 });
                // The counter "+3-0" in the name has to be dropped to arrive at DROPIN, so every
                // test that uses the default directory depends on that step as well.
                set_image_path(u"\\EFI\\Linux\\uki+3-0.efi");
                fw.loaded_image.DeviceHandle = volume->handle;
                // Events, prepared answers and console are emptied. Whether a TPM is present is
                // not reset here, so a test that switches it off has to switch it on again itself.
                fw.tcg2.extends.clear();
                fw.tcg2.extend_results.clear();
                fw.con_out.clear();
        }

        /* A directory entry that add_file cannot make: a name holding a backslash. */
        void add_raw_entry(const std::u16string &dir, const std::u16string &name) {
                // The directory must exist already. A failed ASSERT returns from this helper only,
                // not from the test that called it.
                fake::FileNode *d = volume->find(dir);
                ASSERT_NE(d, nullptr);
                auto n = std::make_unique<fake::FileNode>();
                n->name = name;
                // The node is linked both ways by hand, upwards here and through the list of
                // children below, in place of what add_file would do.
                n->parent = d;
                n->data = { 'x' };
                d->children.push_back(std::move(n));
        }

        // Called after the last entry was added, so that the order in which a test adds its files
        // says nothing about the order in which they are listed. A sorted archive then has to be
        // the packer's doing.
        void scramble(const std::u16string &dir) {
                fake::FileNode *d = volume->find(dir);
                ASSERT_NE(d, nullptr);
                d->scramble_listing();
        }

        Result pack(const char16_t *dropin, const char16_t *match, const char16_t *exclude, const char *prefix,
                    uint32_t dir_mode, uint32_t access_mode, TpmPcrIndex pcr, const char16_t *description,
                    bool measured_before) {
                fw.con_out.clear();
                iovec buf = { &sentinel_byte, SENTINEL_LEN };
                bool measured = measured_before;
                // The spec is filled by position: directory, required suffix, excluded suffix,
                // prefix in the archive, the two modes, PCR and description. A null directory
                // means the image's own.
                EFI_STATUS err = pack_cpio(&fw.loaded_image, dir_spec({ dropin, match, exclude, prefix, dir_mode, access_mode, pcr, description }), &buf, &measured);
                // Checked after every call, whatever its outcome, so a handle left open on an
                // error path fails the row that took this path.
                EXPECT_EQ(fw.files.open_handles(), 0u);
                return take(err, buf, measured);
        }
        // The fixed settings of most tests here: names ending in ".cred", leaf directory 0500,
        // files 0400, PCR 12. A null dropin selects the image's own directory.
        Result pack_creds(const char16_t *dropin, bool measured_before = false) {
                return pack(dropin, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12, u"Credentials",
                            measured_before);
        }

        /* The names the code opened below the directory. */
        std::vector<std::u16string> opened_files() const {
                std::vector<std::u16string> r;
                // Entry 0 is the directory itself, so the files start at 1. If nothing was opened
                // at all, the loop does not run and the list is empty.
                for (size_t i = 1; i < volume->opens.size(); i++)
                        r.push_back(volume->opens[i].name);
                return r;
        }
};

TEST_F(PackCpioTest, NothingToPack) {
        struct Row {
                const char *what;
                const char16_t *dropin;
                // Runs after reset() and may change the volume or the loaded image. The next
                // reset() sets the image's path and device again, which undoes the rows that take
                // them away.
                std::function<void(PackCpioTest &)> arrange;
        } rows[] = {
                { "directory missing", CREDS.c_str(), [](PackCpioTest &) {} },
                { "default drop-in directory missing", nullptr, [](PackCpioTest &) {} },
                { "empty directory", CREDS.c_str(), [](PackCpioTest &t) { t.volume->add_dir(CREDS); } },
                { "decoys only", CREDS.c_str(),
                  [](PackCpioTest &t) {
                          // Each decoy fails one condition: a leading dot twice, a directory with
                          // a fitting name, three names without the suffix at their end, and two
                          // with characters beyond ASCII. Then come a name of 251 + 5 = 256
                          // characters, one more than is accepted, and names holding a slash or a
                          // backslash.
                          t.volume->add_file(CREDS + u"\\.hidden.cred", "h");
                          t.volume->add_file(CREDS + u"\\.cred", "h");
                          t.volume->add_dir(CREDS + u"\\sub.cred");
                          t.volume->add_file(CREDS + u"\\notes.txt", "n");
                          t.volume->add_file(CREDS + u"\\cred", "n");
                          t.volume->add_file(CREDS + u"\\a.cred.bak", "n");
                          t.volume->add_file(CREDS + u"\\caf\u00e9.cred", "c");
                          t.volume->add_file(CREDS + u"\\\u4e2d.cred", "c");
                          t.volume->add_file(CREDS + u"\\" + std::u16string(251, u'm') + u".cred", "m");
                          t.volume->add_file(CREDS + u"\\a/b.cred", "s");
                          t.add_raw_entry(CREDS, u"x\\y.cred");
                          t.add_raw_entry(CREDS, u"\\z.cred");
                          t.scramble(CREDS);
                  } },
                { "no device handle", CREDS.c_str(),
                  [](PackCpioTest &t) {
                          t.volume->add_file(CREDS + u"\\a.cred", "a");
                          // Without a device there is nowhere to look, and this counts as nothing
                          // to pack and not as an error, even though a fitting file exists on the
                          // volume.
                          t.fw.loaded_image.DeviceHandle = nullptr;
                  } },
                { "no file system on the device", CREDS.c_str(),
                  [](PackCpioTest &t) {
                          t.volume->add_file(CREDS + u"\\a.cred", "a");
                          // This status is taken to mean that there is no file system. Another one
                          // from the same call, EFI_MEDIA_CHANGED, ends the call with an error in
                          // the Failures test.
                          t.volume->open_volume_status = EFI_UNSUPPORTED;
                  } },
                { "device without a file system", CREDS.c_str(),
                  [](PackCpioTest &t) { t.fw.loaded_image.DeviceHandle = t.fw.image_handle; } },
                { "image path not of file nodes", nullptr,
                  [](PackCpioTest &t) {
                          t.volume->add_file(DROPIN + u"\\a.cred", "a");
                          // A valid device path, but the volume's own and not that of a file. No
                          // drop-in directory can be derived from it, so the file placed there is
                          // not found.
                          t.fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) t.volume->device_path.data();
                  } },
                { "no image path", nullptr,
                  [](PackCpioTest &t) {
                          t.volume->add_file(DROPIN + u"\\a.cred", "a");
                          t.fw.loaded_image.FilePath = nullptr;
                  } },
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                reset();
                row.arrange(*this);
                // The flag goes in as true, so the check for false below shows that it is written
                // even when there is nothing to measure.
                Result r = pack_creds(row.dropin, true);
                EXPECT_EQ(r.status, EFI_SUCCESS);
                EXPECT_TRUE(r.returned);
                // No directories and no trailer either: the result is a null buffer of length 0,
                // not an archive without files.
                EXPECT_TRUE(r.archive.empty());
                EXPECT_FALSE(r.measured);
                EXPECT_TRUE(fw.tcg2.extends.empty());
                EXPECT_EQ(r.log, "");
                // The directory itself may have been opened, but none of the decoys: they are
                // ruled out by the listing alone.
                EXPECT_EQ(opened_files(), std::vector<std::u16string>{});

                /* Without the flag, the same. */
                iovec buf = { &sentinel_byte, SENTINEL_LEN };
                EXPECT_EQ(pack_cpio(&fw.loaded_image, dir_spec({ row.dropin, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12, u"Credentials" }), &buf, nullptr),
                          EFI_SUCCESS);
                EXPECT_EQ(buf.iov_base, nullptr);
                EXPECT_EQ(buf.iov_len, 0u);
        }
}

/* Which names are packed, and in what order: the expected order is written out by hand. */
TEST_F(PackCpioTest, NamesSuffixesAndOrder) {
        // 251 + 4 and 252 + 4 characters: one name at the limit of 255 and one just beyond. Their
        // first letters differ, so a mix-up is visible.
        const std::u16string n255 = std::u16string(251, u'n') + u".raw", n256 = std::u16string(252, u'o') + u".raw";
        struct Row {
                const char *what;
                // A file is packed if its name ends in match and does not end in exclude, ignoring
                // case. A null pointer switches the respective test off. "K.SIG.x" passes the
                // exclusion of ".sig" because only the end of the name counts.
                const char16_t *match, *exclude;
                std::vector<std::u16string> on_disk;
                // Sorted by the value of the code units and not as a dictionary would: digits,
                // upper case, underscore, lower case, tilde. "Z.cred" therefore comes before
                // "_x.cred" and "a.cred", and "AA.cred" before "Ab.cred".
                std::vector<std::u16string> packed;
        } rows[] = {
                { "suffixes ignore case", u".raw", u".confext.raw",
                  { u"a.raw", u"B.RAW", u"c.confext.raw", u"d.CONFEXT.RAW", u"e.txt", u"f.Raw", u"g.ConfExt.Raw" },
                  { u"B.RAW", u"a.raw", u"f.Raw" } },
                { "code-unit order", u".cred", nullptr,
                  { u"a.cred", u"Z.cred", u"_x.cred", u"0.cred", u"~.cred", u"Ab.cred", u"AA.cred", u"b.cred" },
                  { u"0.cred", u"AA.cred", u"Ab.cred", u"Z.cred", u"_x.cred", u"a.cred", u"b.cred", u"~.cred" } },
                { "exclude alone", nullptr, u".sig", { u"k", u"k.sig", u"K.SIG.x", u"j.SiG" }, { u"K.SIG.x", u"k" } },
                { "no filter", nullptr, nullptr, { u"b", u"A", u"empty", u"x.y.z" },
                  { u"A", u"b", u"empty", u"x.y.z" } },
                { "name lengths and characters", u".raw", nullptr,
                  { n255, n256, u"caf\u00e9.raw", u"\u00ff.raw", u"a/b.raw", u"ok.raw", u"\x7f.raw" },
                  { n255, u"ok.raw", u"\x7f.raw" } },
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                reset();
                std::map<std::u16string, Bytes> contents;
                uint8_t seed = 1;
                for (const std::u16string &n : row.on_disk) {
                        /* "empty" is a file of 0 bytes; the others differ in length and bytes. */
                        Bytes data = n == u"empty" ? Bytes{} : pattern(seed * 3 + 1, seed);
                        // Counted up for every file, the empty one too. The lengths are 4, 7, 10
                        // and so on, so files packed in the wrong order cannot produce the
                        // expected archive.
                        seed++;
                        volume->add_file(DROPIN + u"\\" + n, data);
                        contents[n] = data;
                }
                // These three are added to every row, including the one without a filter: a hidden
                // file, a directory and a name with a backslash are left out whatever the suffixes
                // say.
                volume->add_file(DROPIN + u"\\.hidden", "h");
                volume->add_dir(DROPIN + u"\\subdir");
                add_raw_entry(DROPIN, u"back\\slash.raw");
                scramble(DROPIN);

                Result r = pack(nullptr, row.match, row.exclude, ".extra/sysext", 0555, 0444, 13,
                                u"System extension initrd", false);
                ASSERT_EQ(r.status, EFI_SUCCESS);
                std::vector<File> files;
                for (const std::u16string &n : row.packed)
                        files.push_back({ ascii(n), contents[n] });
                EXPECT_EQ(r.archive, newc_archive(".extra/sysext", 0555, files, 0444));
                expect_archive_invariants(r.archive);
                EXPECT_TRUE(r.measured);
                // The event is expected to hold the returned archive, and the archive was compared
                // above with one built independently, so both are tied to the same bytes.
                EXPECT_EQ(tpm_events(fw), (std::vector<TpmEvent>{ { 13, EV_IPL, 0, u"System extension initrd",
                                                                     r.archive } }));
                EXPECT_EQ(r.log, "");
                /* Skipped names are never opened; the packed ones once each, in order. */
                EXPECT_EQ(opened_files(), row.packed);
        }
}

/* The credentials layout: ".extra" 0555, ".extra/credentials" 0500, files 0400, trailer. */
TEST_F(PackCpioTest, CredentialsLayout) {
        volume->add_file(CREDS + u"\\b.cred", "bee");
        volume->add_file(CREDS + u"\\a.cred", "ay!");
        volume->add_file(CREDS + u"\\zero.cred", "");
        Result r = pack_creds(CREDS.c_str());
        ASSERT_EQ(r.status, EFI_SUCCESS);
        std::vector<Record> rs = parse_newc(r.archive);
        // The sizes and modes are written by hand: 0x8100 is 0x8000 for a regular file plus 0400,
        // which is 0x100. A file of 0 bytes still has a record of its own.
        struct Expected {
                const char *name;
                uint32_t mode, size;
        } expected[] = {
                { ".extra", 0x416d, 0 },
                { ".extra/credentials", 0x4140, 0 },
                { ".extra/credentials/a.cred", 0x8100, 3 },
                { ".extra/credentials/b.cred", 0x8100, 3 },
                { ".extra/credentials/zero.cred", 0x8100, 0 },
                { "TRAILER!!!", 0, 0 },
        };
        ASSERT_EQ(rs.size(), std::size(expected));
        for (size_t i = 0; i < rs.size(); i++) {
                EXPECT_EQ(rs[i].name, expected[i].name);
                EXPECT_EQ(rs[i].mode, expected[i].mode) << rs[i].name;
                EXPECT_EQ(rs[i].filesize, expected[i].size) << rs[i].name;
        }
        // Records 0 and 1 are the directories, so 2 is the first file. It is "a.cred", though
        // "b.cred" was added to the volume before it.
        EXPECT_EQ(std::string(rs[2].data.begin(), rs[2].data.end()), "ay!");
        EXPECT_EQ(r.archive, newc_archive(".extra/credentials", 0500,
                                          { { "a.cred", Bytes{ 'a', 'y', '!' } }, { "b.cred", Bytes{ 'b', 'e', 'e' } },
                                            { "zero.cred", Bytes{} } },
                                          0400));
        EXPECT_TRUE(r.measured);
        EXPECT_EQ(tpm_events(fw), (std::vector<TpmEvent>{ { 12, EV_IPL, 0, u"Credentials", r.archive } }));
}

/* GNU cpio, a reader written by others, lists and extracts the archive as meant. */
TEST_F(PackCpioTest, GnuCpioReadsTheArchive) {
        // The test depends on a program of the host and is skipped, not failed, where that is not
        // installed.
        if (access("/usr/bin/cpio", X_OK) != 0)
                GTEST_SKIP() << "no /usr/bin/cpio";
        volume->add_file(CREDS + u"\\b.cred", "second\n");
        volume->add_file(CREDS + u"\\A.cred", "first, odd\n");
        volume->add_file(CREDS + u"\\zero.cred", "");
        Result r = pack_creds(CREDS.c_str());
        ASSERT_EQ(r.status, EFI_SUCCESS);

        // An array and not a pointer to a literal, because mkstemp writes the final name into it.
        char path[] = "/tmp/test-cpio-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, r.archive.data(), r.archive.size()), (ssize_t) r.archive.size());
        close(fd);
        // The shell opens the file by name on each call, so the file must stay in place until both
        // runs are done.
        auto run = [&](const char *args) {
                // The second declarator is the string that collects the output; the command itself
                // ends with path.
                std::string cmd = std::string("/usr/bin/cpio ") + args + " --quiet < " + path, out;
                FILE *f = popen(cmd.c_str(), "r");
                EXPECT_NE(f, nullptr);
                if (!f)
                        return out;
                char chunk[512];
                size_t n;
                while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
                        out.append(chunk, n);
                // pclose returns the exit status of the command, so a complaint by cpio that ends
                // in a non-zero status fails the test even if its output looks right.
                EXPECT_EQ(pclose(f), 0) << cmd;
                return out;
        };
        std::string listing = run("-itv"), contents = run("-i --to-stdout");
        unlink(path);

        /* Mode, size and name of each line of the verbose listing. */
        std::vector<std::string> entries;
        // Walks the listing line by line. If the last line has no newline, find returns npos,
        // substr takes the rest, and at is moved to the end so that the loop stops.
        for (size_t at = 0; at < listing.size();) {
                size_t end = listing.find('\n', at);
                std::string line = listing.substr(at, end - at);
                at = end == std::string::npos ? listing.size() : end + 1;
                char mode[16], links[16], user[32], group[32], size[32];
                // Filled by %n with the number of characters read so far, which is where the name
                // begins. Taking the rest of the line keeps the name whole even if it held a
                // space.
                int consumed = 0;
                // The result is 5, for mode, links, user, group and size. The three starred
                // fields, the date, are skipped without being counted, and %n is not counted
                // either. User, group and date vary between hosts and stay out of the comparison.
                ASSERT_EQ(sscanf(line.c_str(), "%15s %15s %31s %31s %31s %*s %*s %*s %n", mode, links, user, group,
                                 size, &consumed),
                          5)
                        << line;
                entries.push_back(std::string(mode) + " " + size + " " + line.substr((size_t) consumed));
        }
        EXPECT_EQ(entries, (std::vector<std::string>{
                                   "dr-xr-xr-x 0 .extra",
                                   "dr-x------ 0 .extra/credentials",
                                   "-r-------- 11 .extra/credentials/A.cred",
                                   "-r-------- 7 .extra/credentials/b.cred",
                                   "-r-------- 0 .extra/credentials/zero.cred",
                           }))
                << listing;
        // The contents follow each other in archive order: 11 bytes of "A.cred", 7 of "b.cred" and
        // none of "zero.cred". Both lengths are no multiple of 4, so fill taken for data would
        // show up here.
        EXPECT_EQ(contents, "first, odd\nsecond\n");
}

/* Without a directory given, the image's own: its path without the boot counter, ".extra.d". */
TEST_F(PackCpioTest, WhichDirectory) {
        const std::u16string OTHER = u"\\EFI\\Linux\\other.efi.extra.d";
        struct Row {
                const char16_t *image, *dropin;
                // The directory expected to be opened, and below it the single file that stands
                // there. The name of this file and its contents differ from directory to
                // directory.
                std::u16string opened;
                std::string packed;
        } rows[] = {
                { u"\\EFI\\Linux\\uki+3-0.efi", nullptr, DROPIN, "dropin.cred" },
                { u"\\EFI\\Linux\\uki+3.efi", nullptr, DROPIN, "dropin.cred" },
                { u"\\EFI\\Linux\\uki.efi", nullptr, DROPIN, "dropin.cred" },
                { u"\\EFI\\Linux\\other.efi", nullptr, OTHER, "other.cred" },
                { u"\\EFI\\Linux\\uki+3-0.efi", u"\\loader\\credentials", CREDS, "global.cred" },
                { u"\\EFI\\Linux\\uki+3-0.efi", OTHER.c_str(), OTHER, "other.cred" },
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(fake::to_utf8(row.image) + " " + (row.dropin ? fake::to_utf8(row.dropin) : "(null)"));
                reset();
                // All three directories exist in every row. A wrong choice then yields an archive
                // with another file, not just an empty result.
                volume->add_file(DROPIN + u"\\dropin.cred", "d");
                volume->add_file(CREDS + u"\\global.cred", "g");
                volume->add_file(OTHER + u"\\other.cred", "o");
                set_image_path(row.image);
                Result r = pack_creds(row.dropin);
                ASSERT_EQ(r.status, EFI_SUCCESS);
                ASSERT_FALSE(volume->opens.empty());
                // The first open on the volume has to be the directory. This checks the path
                // itself and not only what was found in it.
                EXPECT_EQ(volume->opens[0].name, row.opened);
                // Each file holds the first letter of its own name: "dropin.cred" contains "d",
                // "global.cred" a "g" and "other.cred" an "o".
                Bytes data{ (uint8_t) row.packed[0] };
                EXPECT_EQ(r.archive, newc_archive(".extra/credentials", 0500, { { row.packed, data } }, 0400));
                EXPECT_TRUE(r.measured);
        }
}

/* A file that cannot be read is left out; the rest is packed and measured. */
/* The listing's file sizes size the archive ahead, so large files are copied into it once and it
 * holds no spare room; a size that turns out wrong only costs the room or a regrowth. */
TEST_F(PackCpioTest, ArchiveSizedFromTheListing) {
        struct Row {
                const char *what;
                std::function<void(fake::FileNode &)> second; /* applied to b.raw */
                bool exact;                                    /* no spare room left */
        } rows[] = {
                { "sizes as listed", [](fake::FileNode &) {}, true },
                { "a file fails to read", [](fake::FileNode &n) { n.fail_read_at = 0; }, false },
                { "a file shorter than listed", [](fake::FileNode &n) { n.reported_size = 205000; }, false },
        };
        // The first size is a multiple of 4; the others need 3 and 2 bytes of fill. An estimate
        // that leaves out the fill would thus be too small.
        const size_t sizes[] = { 100000, 200001, 300002 };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                // The rows share one volume, so the files of the row before are removed here in
                // place of a full reset().
                volume->root.children.clear();
                std::vector<File> want;
                const char *names[] = { "a.raw", "b.raw", "c.raw" };
                for (size_t i = 0; i < 3; i++) {
                        Bytes data(sizes[i]);
                        for (size_t k = 0; k < data.size(); k++)
                                data[k] = (uint8_t) (k * 7 + i);
                        fake::FileNode &n = volume->add_file(DROPIN + u"\\" + fake::to_u16(names[i]), data);
                        if (i == 1)
                                row.second(n);
                        // The file b.raw is missing from the expected archive only in the row
                        // where reading it fails, which is the one with neither exact nor a
                        // reported size. In the last row it is packed with its real 200001 bytes,
                        // not the 205000 of the listing.
                        if (i != 1 || row.exact || n.reported_size)
                                want.push_back({ names[i], data });
                }

                // The list of requests goes on from earlier rows, so this call's share begins at
                // this index.
                size_t first_request = fw.memory.pool_sizes.size();
                iovec buf = {};
                bool measured = false;
                ASSERT_EQ(pack_cpio(&fw.loaded_image, dir_spec({ nullptr, u".raw", nullptr, ".extra/sysext", 0555, 0444, UINT32_MAX, nullptr }), &buf, &measured),
                          EFI_SUCCESS);
                ASSERT_TRUE(fw.memory.is_pool(buf.iov_base));
                EXPECT_EQ(Bytes((uint8_t *) buf.iov_base, (uint8_t *) buf.iov_base + buf.iov_len),
                          newc_archive(".extra/sysext", 0555, want, 0444));

                /* Requests larger than every file are the archive's own buffers. */
                size_t archive_buffers = 0;
                // The largest file has 300002 bytes, and a buffer for reading it may be a few
                // bytes larger. Only requests above 300010 are counted, which leaves those that
                // can hold more than one file.
                for (size_t i = first_request; i < fw.memory.pool_sizes.size(); i++)
                        archive_buffers += fw.memory.pool_sizes[i] > sizes[2] + 8;
                if (row.exact) {
                        EXPECT_EQ(archive_buffers, 1u);
                        // No spare byte: directories 120 + 124, three file headers of 132, data of
                        // 100000 + 200004 + 300004 and a trailer of 124 make 600772, for the
                        // buffer as for the archive.
                        EXPECT_EQ(fw.memory.pool.at(buf.iov_base).size, buf.iov_len);
                } else
                        EXPECT_GE(fw.memory.pool.at(buf.iov_base).size, buf.iov_len);
                free_pool(buf.iov_base);
        }
}

TEST_F(PackCpioTest, UnreadableFilesAreLeftOut) {
        struct Row {
                const char *what;
                // Pairs a file name with a function that makes this file fail. The files not named
                // here keep working and must end up in the archive.
                std::vector<std::pair<std::u16string, std::function<void(fake::FileNode &)>>> failing;
                std::vector<std::string> packed;
                std::vector<std::string> messages;
        } rows[] = {
                { "one read fails",
                  { { u"b.cred", [](fake::FileNode &n) { n.fail_read_at = 0; } } },
                  { "a.cred", "c.cred" },
                  { "@pack_cpio: Failed to read b.cred, ignoring: Device error" } },
                { "a read fails part way",
                  { { u"c.cred", [](fake::FileNode &n) {
                             // Reads deliver one byte at a time and the failure comes after the
                             // first. The part already read must not be packed as a shortened
                             // file.
                             n.max_read = 1;
                             n.fail_read_at = 1;
                             n.read_status = EFI_VOLUME_CORRUPTED;
                     } } },
                  { "a.cred", "b.cred" },
                  { "@pack_cpio: Failed to read c.cred, ignoring: Volume corrupt" } },
                { "every file fails",
                  { { u"a.cred", [](fake::FileNode &n) { n.open_status = EFI_ACCESS_DENIED; } },
                    { u"b.cred", [](fake::FileNode &n) { n.info_status = EFI_DEVICE_ERROR; } },
                    { u"c.cred", [](fake::FileNode &n) {
                             // The three files fail at different steps: opening, asking for the
                             // file information, and reading. All three are handled alike, with
                             // one message each that carries the respective status.
                             n.fail_read_at = 0;
                             n.read_status = EFI_NO_MEDIA;
                     } } },
                  {},
                  { "Failed to read a.cred, ignoring: Access denied", "Failed to read b.cred, ignoring: Device error",
                    "Failed to read c.cred, ignoring: No media" } },
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                reset();
                for (const char16_t *n : { u"c.cred", u"a.cred", u"b.cred" })
                        volume->add_file(CREDS + u"\\" + n, ascii(n) + " contents");
                // Runs after all files were added, since find() has to return a node to change.
                for (auto &[name, breakit] : row.failing)
                        breakit(*volume->find(CREDS + u"\\" + name));
                Result r = pack_creds(CREDS.c_str());
                ASSERT_EQ(r.status, EFI_SUCCESS);
                std::vector<File> files;
                for (const std::string &n : row.packed)
                        files.push_back({ n, [&] {
                                                 std::string s = n + " contents";
                                                 return Bytes(s.begin(), s.end());
                                         }() });
                // In the row where every file fails, this is an archive of the two directories and
                // the trailer. It is returned and measured, unlike the result for a directory with
                // no fitting file, which has no archive at all.
                EXPECT_EQ(r.archive, newc_archive(".extra/credentials", 0500, files, 0400));
                expect_archive_invariants(r.archive);
                EXPECT_TRUE(r.measured);
                EXPECT_EQ(tpm_events(fw), (std::vector<TpmEvent>{ { 12, EV_IPL, 0, u"Credentials", r.archive } }));
                for (const std::string &m : row.messages)
                        EXPECT_NE(fw.con_out.text_in(EFI_LIGHTRED).find(m), std::string::npos) << m << "\n" << r.log;
                /* One line per unreadable file, nothing else. */
                EXPECT_EQ((size_t) std::count(r.log.begin(), r.log.end(), '\n'), row.messages.size()) << r.log;
        }
}

/* Failures that end the call: the status is returned and neither output is written. */
TEST_F(PackCpioTest, Failures) {
        struct Row {
                const char *what;
                // Null stands for the image's own directory, as in the other tests. One row names
                // a file as the directory and gets EFI_LOAD_ERROR.
                const char16_t *dropin;
                std::function<void(PackCpioTest &)> arrange;
                EFI_STATUS expected;
                const char *message;
                // Set only for the row in which the archive was finished and the measurement
                // itself failed. The others stop earlier and must not reach the TPM.
                bool measured_event;
        } rows[] = {
                { "root directory", CREDS.c_str(),
                  [](PackCpioTest &t) { t.volume->open_volume_status = EFI_MEDIA_CHANGED; }, EFI_MEDIA_CHANGED,
                  "Unable to open root directory: Media changed", false },
                { "directory refused", CREDS.c_str(),
                  [](PackCpioTest &t) { t.volume->find(CREDS)->open_status = EFI_ACCESS_DENIED; }, EFI_ACCESS_DENIED,
                  "@pack_cpio: Failed to open extra directory of loaded image: Access denied", false },
                { "default directory is a file", nullptr,
                  [](PackCpioTest &t) { t.volume->add_file(DROPIN, "not a directory"); }, EFI_LOAD_ERROR,
                  "@pack_cpio: Failed to open extra directory of loaded image: Load error", false },
                { "given directory is a file", u"\\loader\\credentials\\a.cred", [](PackCpioTest &) {}, EFI_LOAD_ERROR,
                  "@pack_cpio: Failed to open extra directory of loaded image: Load error", false },
                { "listing breaks off", CREDS.c_str(),
                  [](PackCpioTest &t) { t.volume->find(CREDS)->fail_read_at = 3; }, EFI_DEVICE_ERROR,
                  "@pack_cpio: Failed to read extra directory of loaded image: Device error", false },
                { "measurement", CREDS.c_str(),
                  [](PackCpioTest &t) { t.fw.tcg2.extend_results = { EFI_DEVICE_ERROR }; }, EFI_DEVICE_ERROR,
                  "Unable to add cpio TPM measurement for PCR 12 (Credentials), ignoring: Device error", true },
        };
        // What the TPM is given in the measurement row. That call fails and withholds the archive
        // from its caller, so the recorded event is the one place to compare it.
        const Bytes expected_archive = newc_archive(
                ".extra/credentials", 0500, { { "a.cred", Bytes{ 'A' } }, { "b.cred", Bytes{ 'B', 'B' } } }, 0400);
        for (const Row &row : rows)
                for (bool measured_before : { false, true }) {
                        SCOPED_TRACE(testing::Message() << row.what << ", flag " << measured_before);
                        reset();
                        volume->add_file(CREDS + u"\\a.cred", "A");
                        volume->add_file(CREDS + u"\\b.cred", "BB");
                        // Comes after the files are in place, as some rows change the credentials
                        // directory, which exists only once they were added.
                        row.arrange(*this);
                        Result r = pack_creds(row.dropin, measured_before);
                        EXPECT_EQ(r.status, row.expected);
                        EXPECT_FALSE(r.returned);
                        // Run with both starting values, because a flag that is set to a fixed
                        // value on failure would agree with one of them by chance.
                        EXPECT_EQ(r.measured, measured_before);
                        EXPECT_NE(fw.con_out.text_in(EFI_LIGHTRED).find(row.message), std::string::npos) << r.log;
                        // Exactly one line: the failure is reported once, where it occurs, and not
                        // again further up.
                        EXPECT_EQ((size_t) std::count(r.log.begin(), r.log.end(), '\n'), 1u) << r.log;
                        const std::vector<TpmEvent> measured = { { 12, EV_IPL, 0, u"Credentials", expected_archive } };
                        if (row.measured_event)
                                EXPECT_EQ(tpm_events(fw), measured);
                        else
                                EXPECT_TRUE(fw.tcg2.extends.empty());
                }
}

TEST_F(PackCpioTest, MeasuredNothingOrNowhere) {
        struct Row {
                const char *what;
                bool tpm;
                TpmPcrIndex pcr;
                const char16_t *description;
        } rows[] = {
                { "not to be measured", true, UINT32_MAX, nullptr },
                { "no TPM", false, 13, u"System extension initrd" },
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.what);
                reset();
                // Must follow reset(), though reset() does not change it. The value would
                // otherwise last into the next row, so every row sets its own.
                fw.tcg2.set_present(row.tpm);
                volume->add_file(DROPIN + u"\\a.raw", "a");
                Result r = pack(nullptr, u".raw", nullptr, ".extra/sysext", 0555, 0444, row.pcr, row.description, true);
                EXPECT_EQ(r.status, EFI_SUCCESS);
                EXPECT_EQ(r.archive, newc_archive(".extra/sysext", 0555, { { "a.raw", Bytes{ 'a' } } }, 0444));
                // The archive is complete in both rows, and the flag, passed as true, is cleared
                // because no measurement was made. Neither case counts as an error or prints a
                // message.
                EXPECT_FALSE(r.measured);
                EXPECT_TRUE(fw.tcg2.extends.empty());
                EXPECT_EQ(r.log, "");
        }
        // Restores the state SetUp established, since the last row ran without a TPM.
        fw.tcg2.set_present(true);
}

/* ---- Halts ---- */

void literal_into(iovec *out, const void *data, size_t size, const char *prefix, const char16_t *name,
                  TpmPcrIndex pcr, const char16_t *description) {
        // Fixes the modes and the null flag pointer, so that a row below states just the arguments
        // its assertion is about. The output comes first here, unlike in pack_cpio_literal.
        pack_cpio_literal(data, size, prefix, name, 0555, 0444, pcr, description, out, nullptr);
}

TEST_F(CpioWriterTest, Assertions) {
        // All static, so the lambdas can use them without capturing anything.
        static char buf[16];
        static uint32_t inode = 1;
        static char *buffer = nullptr;
        static size_t size = 0, allocated = 0;
        static iovec out;
        struct Row {
                // The text of the asserted condition and the function it stands in, both as they
                // are expected in the report. The function may be one further down: a name outside
                // ASCII is caught in mangle_filename, a PCR without a description in
                // tpm_log_ipl_event.
                const char *expr, *function;
                std::function<void()> fn;
        } rows[] = {
                { "p", "pad4", [] { pad4(nullptr, buf); } },
                { "start", "pad4", [] { pad4(buf, nullptr); } },
                { "p >= start", "pad4", [] { pad4(buf, buf + 1); } },
                { "p", "write_cpio_word", [] { write_cpio_word(nullptr, 1); } },
                { "path", "pack_cpio_dir", [] { pack_cpio_dir(nullptr, 0, &inode, &buffer, &size, &allocated); } },
                { "inode_counter", "pack_cpio_dir",
                  [] { pack_cpio_dir("d", 0, nullptr, &buffer, &size, &allocated); } },
                { "cpio_buffer", "pack_cpio_dir", [] { pack_cpio_dir("d", 0, &inode, nullptr, &size, &allocated); } },
                { "cpio_buffer_size", "pack_cpio_dir",
                  [] { pack_cpio_dir("d", 0, &inode, &buffer, nullptr, &allocated); } },
                { "cpio_buffer_allocated", "pack_cpio_dir",
                  [] { pack_cpio_dir("d", 0, &inode, &buffer, &size, nullptr); } },
                { "path", "pack_cpio_prefix",
                  [] { pack_cpio_prefix(nullptr, 0, &inode, &buffer, &size, &allocated); } },
                { "fname", "pack_cpio_one",
                  [] { pack_cpio_one(nullptr, buf, 1, "d", 0, &inode, &buffer, &size, &allocated); } },
                { "contents || contents_size == 0", "pack_cpio_one",
                  [] { pack_cpio_one(u"f", nullptr, 1, "d", 0, &inode, &buffer, &size, &allocated); } },
                { "target_dir_prefix", "pack_cpio_one",
                  [] { pack_cpio_one(u"f", buf, 1, nullptr, 0, &inode, &buffer, &size, &allocated); } },
                { "inode_counter", "pack_cpio_one",
                  [] { pack_cpio_one(u"f", buf, 1, "d", 0, nullptr, &buffer, &size, &allocated); } },
                { "cpio_buffer", "pack_cpio_one",
                  [] { pack_cpio_one(u"f", buf, 1, "d", 0, &inode, nullptr, &size, &allocated); } },
                { "cpio_buffer_size", "pack_cpio_one",
                  [] { pack_cpio_one(u"f", buf, 1, "d", 0, &inode, &buffer, nullptr, &allocated); } },
                { "cpio_buffer_allocated", "pack_cpio_one",
                  [] { pack_cpio_one(u"f", buf, 1, "d", 0, &inode, &buffer, &size, nullptr); } },
                /* Checked in that order: a NULL name wins over NULL contents. */
                { "fname", "pack_cpio_one",
                  [] { pack_cpio_one(nullptr, nullptr, 1, nullptr, 0, &inode, &buffer, &size, &allocated); } },
                { "*f <= 0x7fu", "mangle_filename",
                  [] { pack_cpio_one(u"caf\u00e9", buf, 1, "d", 0, &inode, &buffer, &size, &allocated); } },
                { "*f <= 0x7fu", "mangle_filename",
                  [] { pack_cpio_one(u"\u0080", nullptr, 0, "", 0, &inode, &buffer, &size, &allocated); } },
                { "cpio_buffer", "pack_cpio_trailer", [] { pack_cpio_trailer(nullptr, &size, &allocated); } },
                { "cpio_buffer_size", "pack_cpio_trailer", [] { pack_cpio_trailer(&buffer, nullptr, &allocated); } },
                { "cpio_buffer_allocated", "pack_cpio_trailer", [] { pack_cpio_trailer(&buffer, &size, nullptr); } },
                { "data || data_size == 0", "pack_cpio_literal",
                  [] { literal_into(&out, nullptr, 1, ".extra", u"f", UINT32_MAX, nullptr); } },
                { "target_dir_prefix", "pack_cpio_literal",
                  [] { literal_into(&out, buf, 1, nullptr, u"f", UINT32_MAX, nullptr); } },
                { "target_filename", "pack_cpio_literal",
                  [] { literal_into(&out, buf, 1, ".extra", nullptr, UINT32_MAX, nullptr); } },
                { "ret_buffer", "pack_cpio_literal",
                  [] { literal_into(nullptr, buf, 1, ".extra", u"f", UINT32_MAX, nullptr); } },
                { "*f <= 0x7fu", "mangle_filename",
                  [] { literal_into(&out, buf, 1, ".extra", u"r\u00e9sum\u00e9", UINT32_MAX, nullptr); } },
                { "description || pcrindex == UINT32_MAX", "tpm_log_ipl_event",
                  [] { literal_into(&out, buf, 1, ".extra", u"f", 12, nullptr); } },
                { "loaded_image", "pack_cpio",
                  [] {
                          // Everything but the image is valid here, and the two rows below
                          // likewise spoil one argument each. This way it is clear which assertion
                          // has to stop the call.
                          pack_cpio(nullptr, dir_spec({ nullptr, nullptr, nullptr, ".extra", 0555, 0444, UINT32_MAX, nullptr }), &out, nullptr);
                  } },
                { "target_dir_prefix", "pack_cpio",
                  [] {
                          pack_cpio(&fake::current->loaded_image, dir_spec({ nullptr, nullptr, nullptr, nullptr, 0555, 0444, UINT32_MAX, nullptr }), &out, nullptr);
                  } },
                { "ret_buffer", "pack_cpio",
                  [] {
                          pack_cpio(&fake::current->loaded_image, dir_spec({ nullptr, nullptr, nullptr, ".extra", 0555, 0444, UINT32_MAX, nullptr }), nullptr, nullptr);
                  } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.expr);
                // The rows share these variables, so they are set back to an empty archive with
                // the first inode before each one. No row then depends on what an earlier call
                // left behind when it was halted.
                inode = 1;
                buffer = nullptr;
                size = allocated = 0;
                expect_assertion(r.expr, r.function, r.fn);
        }
}

} // namespace
