/* Initrd assembly: the archives generated at boot from the sidecar files of the image's volume and
 * from its metadata sections, the slots they fill, what is measured and what the road's flags make
 * of it, and the one initrd the kernel finally fetches: joined into pages in a fixed order, or a
 * lone piece handed over in place, or none at all.
 *
 * Archives are checked with a newc reader and built for comparison with a newc writer, both
 * written here from the format alone. The stub's own image is \EFI\Linux\uki.efi on an in-memory
 * volume, so its drop-in directory is \EFI\Linux\uki.efi.extra.d. */
#include "fake-firmware.h"
#include "road-world.h"
#include "fake-kernel.h"
#include "pe-builder.h"
#include "tpm-events.h"

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "device-path-util.h"
#include "initrd.h"
#include "stub.h"
#include "util.h"
#include "sections.h"
#include "initrd-assembly.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake::PeBuilderSection;
using Sections = std::vector<PeBuilderSection>;
using fake::TpmEvent;
using fake::tpm_events;
using fake::utf16z;

using fake::bytes;
using fake::pattern;
using fake::section;

using fake::addon_file;
using fake::loaded_bytes;

/* Pieces joined as the kernel receives them, each padded with zeros to a multiple of 4. */
Bytes joined(const std::vector<Bytes> &pieces) {
        // The buffer is a multiple of 4 long before each piece is added, so padding the whole
        // buffer pads the piece just added. With pieces of 9 and 7 bytes it grows to 9, 12, 19 and
        // then 20. An empty piece adds nothing, not even fill.
        Bytes r;
        for (const Bytes &p : pieces) {
                r.insert(r.end(), p.begin(), p.end());
                r.resize((r.size() + 3) / 4 * 4, 0);
        }
        return r;
}

Bytes span_bytes(const iovec &v) {
        // An unfilled slot has a null base and yields an empty vector, so no range is built on a
        // null pointer. The result is a copy and stays valid after the slot's buffer has been
        // freed.
        if (!v.iov_base)
                return {};
        return Bytes((const uint8_t *) v.iov_base, (const uint8_t *) v.iov_base + v.iov_len);
}

/* ---- newc, from the format ---- */

/* One record as an archive holds it; every header field not named here is 0. */
struct NewcRecord {
        // The name is the whole path inside the archive, such as ".extra/credentials/x.cred",
        // without the NUL that the format stores after it.
        std::string name;
        uint32_t ino, mode;
        Bytes data;
        // The comparison covers name, inode, mode and data, so two vectors of records are equal
        // only if the order and the inode numbering agree as well.
        bool operator==(const NewcRecord &) const = default;
};
// Googletest and the failure text below print records through this operator. It gives the size of
// the data and not its bytes, and it switches the stream back to decimal after the octal mode,
// because the size that follows would otherwise come out in octal.
std::ostream &operator<<(std::ostream &os, const NewcRecord &r) {
        return os << "'" << r.name << "' ino " << r.ino << " mode 0" << std::oct << r.mode << std::dec << " "
                  << r.data.size() << " bytes";
}

// File type bits of a mode in octal, to be joined with permission bits: S_DIR | 0555 is 040555 and
// S_REG | 0400 is 0100400. The reader masks a mode with 0170000 to get the type back.
constexpr uint32_t S_DIR = 0040000, S_REG = 0100000;

/* The records of an archive of files under prefix: a directory record for each leading part of the
 * prefix (0555) and for the prefix itself, then the files in the order given; inodes from 1. */
std::vector<NewcRecord> records_under(const std::string &prefix, uint32_t dir_mode, uint32_t file_mode,
                                      const std::vector<std::pair<std::string, Bytes>> &files) {
        // For ".extra/credentials" with x.cred this gives ".extra" as inode 1,
        // ".extra/credentials" as inode 2 and ".extra/credentials/x.cred" as inode 3. The files
        // are not sorted here, so callers list them in the order in which the archive should hold
        // them.
        std::vector<NewcRecord> r;
        uint32_t ino = 1;
        // Each slash ends one leading part of the path. The search resumes behind the slash just
        // found, and a prefix without a slash, such as ".extra", skips the loop and gets its one
        // directory record below.
        for (size_t slash = prefix.find('/'); slash != std::string::npos; slash = prefix.find('/', slash + 1))
                r.push_back({ prefix.substr(0, slash), ino++, S_DIR | 0555, {} });
        // The last directory takes the caller's mode, while the parents above keep 0555.
        // Credentials use this to have 0500 on their own directory inside a ".extra" that is open
        // to other readers.
        r.push_back({ prefix, ino++, S_DIR | dir_mode, {} });
        for (const auto &[name, data] : files)
                r.push_back({ prefix + "/" + name, ino++, S_REG | file_mode, data });
        return r;
}

void put_hex(Bytes &out, uint32_t v) {
        // Writes exactly eight digits, the highest four bits first, so 300 becomes "0000012c". The
        // digits are lower case because the reader refuses upper case outside the trailer.
        static const char digits[] = "0123456789abcdef";
        for (int shift = 28; shift >= 0; shift -= 4)
                out.push_back((uint8_t) digits[(v >> shift) & 0xF]);
}

void pad_to_4(Bytes &out) {
        // The fill is counted from the start of the buffer, which is right only because an archive
        // begins at offset 0 of it. A length of 117 grows to 120, and a length of 120 stays.
        out.resize((out.size() + 3) / 4 * 4, 0);
}

/* The closing record, as the kernel's own initramfs writer spells it. */
Bytes newc_trailer() {
        // Spelled out by hand and not built with put_hex, since the name size has an upper-case
        // digit: 0000000B is 11, ten letters and the NUL. Header and name take 110 + 11 = 121
        // bytes, which the padding brings to 124.
        std::string t = "070701" "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000"
                        "00000000" "00000000" "00000000" "00000000" "0000000B" "00000000" "TRAILER!!!";
        Bytes b = bytes(t);
        b.push_back(0);
        pad_to_4(b);
        return b;
}

/* The archive of these records, trailer included. */
Bytes newc_archive(const std::vector<NewcRecord> &records) {
        Bytes out;
        for (const NewcRecord &r : records) {
                // A header is the 6 bytes of magic and 13 fields of 8 digits, 110 bytes in total.
                // The reader below relies on the same number.
                out.insert(out.end(), { '0', '7', '0', '7', '0', '1' });
                // The order is fixed by the format: inode, mode, owner, group, link count, time,
                // file size, four device numbers, name size and checksum. The name size counts the
                // NUL, so ".extra" is entered as 7.
                for (uint32_t field : { r.ino, r.mode, 0u, 0u, 1u, 0u, (uint32_t) r.data.size(), 0u, 0u, 0u, 0u,
                                        (uint32_t) r.name.size() + 1, 0u })
                        put_hex(out, field);
                out.insert(out.end(), r.name.begin(), r.name.end());
                out.push_back(0);
                // Header and name are padded together and the data is padded by itself further
                // down. For ".extra" that is 110 + 7 = 117 bytes, filled up to 120, so that data
                // and the next header both start on a multiple of 4.
                pad_to_4(out);
                out.insert(out.end(), r.data.begin(), r.data.end());
                pad_to_4(out);
        }
        Bytes t = newc_trailer();
        out.insert(out.end(), t.begin(), t.end());
        return out;
}

/* Reads an archive back into its records (trailer left out); any departure from the format, from
 * the fixed field values or from 4-byte alignment is reported as an error. */
struct NewcParse {
        // After an error this still holds the records read up to that point, so a caller has to
        // look at the error before it trusts the list.
        std::vector<NewcRecord> records;
        std::string error; /* empty: well formed */
};

NewcParse read_newc(const Bytes &a) {
        NewcParse p;
        // Records the reason in p and returns a copy of it, so that a check can report and leave
        // the function in one statement. The offset is mostly that of the record, but for bad fill
        // it is that of the byte itself.
        auto fail = [&](size_t at, const std::string &what) {
                p.error = "at offset " + std::to_string(at) + ": " + what;
                return p;
        };
        // The offset of the current record. The loop has no end condition of its own: it is left
        // through the trailer or through a failure.
        size_t o = 0;
        for (;;) {
                if (o % 4 != 0)
                        return fail(o, "record not aligned");
                // This also catches an archive without a trailer: after its last record the offset
                // equals the size, so no header fits. It must come before the magic and the fields
                // are read.
                if (o + 110 > a.size())
                        return fail(o, "archive ends inside a header");
                if (std::memcmp(a.data() + o, "070701", 6) != 0)
                        return fail(o, "bad magic");
                // The 13 header fields as numbers, in file order and indexed by the enum below.
                uint32_t f[13];
                bool lower = true;
                for (size_t i = 0; i < 13; i++) {
                        uint32_t v = 0;
                        for (size_t j = 0; j < 8; j++) {
                                // Digit j of field i lies behind the 6 bytes of magic and i whole
                                // fields. The last digit of the last field is at 6 + 12 * 8 + 7 =
                                // 109, just inside the 110 bytes checked above.
                                char c = (char) a[o + 6 + i * 8 + j];
                                int d = c >= '0' && c <= '9' ? c - '0' :
                                        c >= 'a' && c <= 'f' ? c - 'a' + 10 :
                                        c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                                if (d < 0)
                                        return fail(o, "field " + std::to_string(i) + " is not hexadecimal");
                                // Upper case is noted here and judged later, because the name is
                                // not known yet and the trailer is allowed its "B".
                                if (c >= 'A' && c <= 'F')
                                        lower = false;
                                // Shifts the earlier digits up by four bits, so "0000000B" ends as
                                // 11. Eight digits fill the 32 bits exactly and nothing is shifted
                                // out.
                                v = v << 4 | (uint32_t) d;
                        }
                        f[i] = v;
                }
                // The names follow the order of the fields in the header, so an entry cannot be
                // moved without reading the wrong field.
                enum { INO, MODE, UID, GID, NLINK, MTIME, FILESIZE, DEVMAJ, DEVMIN, RDEVMAJ, RDEVMIN, NAMESIZE, CHECK };
                uint32_t namesize = f[NAMESIZE];
                // A size of 0 has to be refused first, since the next check reads the byte at
                // namesize - 1 and the name is built with that length. The second half keeps both
                // reads inside the archive.
                if (namesize == 0 || o + 110 + namesize > a.size())
                        return fail(o, "name runs past the end");
                if (a[o + 110 + namesize - 1] != 0)
                        return fail(o, "name without its NUL");
                std::string name((const char *) a.data() + o + 110, namesize - 1);
                // The length came from the header, so a NUL earlier in the name would survive in
                // the string. It would mean that the name size and the real end of the name
                // disagree.
                if (name.find('\0') != std::string::npos)
                        return fail(o, "NUL inside the name");
                // From here q runs through the record: first the name fill, then the data, then
                // the data fill.
                size_t q = o + 110 + namesize;
                // Up to three fill bytes are expected. The bound is tested before the byte is
                // read, so an archive that stops short of the boundary is reported and not read
                // past its end.
                for (; q % 4 != 0; q++)
                        if (q >= a.size() || a[q] != 0)
                                return fail(q, "name fill is not zero");
                // Checked before the iterators below are formed, as these must not point beyond
                // the end of the vector. A file size of 0 passes and gives empty data.
                if (q + f[FILESIZE] > a.size())
                        return fail(o, "data runs past the end");
                Bytes data(a.begin() + (ptrdiff_t) q, a.begin() + (ptrdiff_t) (q + f[FILESIZE]));
                q += f[FILESIZE];
                for (; q % 4 != 0; q++)
                        if (q >= a.size() || a[q] != 0)
                                return fail(q, "data fill is not zero");
                // These fields do not go into a NewcRecord, so a wrong value has to be caught here
                // or the comparison of records would miss it.
                if (f[UID] || f[GID] || f[MTIME] || f[DEVMAJ] || f[DEVMIN] || f[RDEVMAJ] || f[RDEVMIN] || f[CHECK])
                        return fail(o, "a field that must be 0 is not");
                if (f[NLINK] != 1)
                        return fail(o, "link count is not 1");
                // The trailer is handled before the tests for letter case and directories and
                // never enters the records. Its inode, mode and size are tested before the bytes
                // are compared, to get the more telling message.
                if (name == "TRAILER!!!") {
                        if (f[INO] != 0 || f[MODE] != 0 || f[FILESIZE] != 0)
                                return fail(o, "trailer with an inode, mode or size");
                        if (Bytes(a.begin() + (ptrdiff_t) o, a.begin() + (ptrdiff_t) q) != newc_trailer())
                                return fail(o, "trailer differs from the fixed record");
                        // The archive must end with the padded trailer. Even zero bytes behind it
                        // are an error, so a slot whose length is rounded up too far is noticed.
                        if (q != a.size())
                                return fail(q, "bytes after the trailer");
                        return p;
                }
                // Reached only by records other than the trailer, which has returned or failed
                // above.
                if (!lower)
                        return fail(o, "upper-case hexadecimal digits");
                if ((f[MODE] & 0170000) == S_DIR && f[FILESIZE] != 0)
                        return fail(o, "directory with data");
                p.records.push_back({ name, f[INO], f[MODE], std::move(data) });
                // The next header starts behind the data fill, so q is a multiple of 4 here.
                o = q;
        }
}

/* The archive in a slot, read back: its records, or a failure naming what is wrong. */
testing::AssertionResult archive_holds(const iovec &slot, const std::vector<NewcRecord> &expected) {
        // Told apart from a malformed archive, because a slot left unfilled is a different failure
        // from one filled with the wrong bytes.
        if (!slot.iov_base || slot.iov_len == 0)
                return testing::AssertionFailure() << "the slot is empty";
        NewcParse p = read_newc(span_bytes(slot));
        if (!p.error.empty())
                return testing::AssertionFailure() << "malformed archive " << p.error;
        // Order counts as well as content: two files swapped, or a gap in the inode numbers, make
        // the lists differ. Both lists are then printed in full for comparison.
        if (p.records != expected) {
                testing::AssertionResult r = testing::AssertionFailure();
                r << "records:";
                for (const NewcRecord &x : p.records)
                        r << "\n  " << x;
                r << "\nexpected:";
                for (const NewcRecord &x : expected)
                        r << "\n  " << x;
                return r;
        }
        return testing::AssertionSuccess();
}

/* ---- The world ---- */

const std::u16string DROPIN = u"\\EFI\\Linux\\uki.efi.extra.d", GLOBAL_CREDS = u"\\loader\\credentials",
                     GLOBAL_ADDONS = u"\\loader\\addons";

/* The sidecar files of most tests and the archives they make. */
const Bytes cred_x = bytes("password=x\n"), cred_g = bytes("token=g"), sysext_a = pattern(37, 1),
            confext_b = pattern(22, 2), sysext_c = pattern(4, 3);

// Objects at namespace scope in one source file are initialized in the order written. This list
// copies cred_x, so it has to stay below it, and the tables further down that copy such objects
// have to stay below them in turn.
const std::vector<NewcRecord> credentials_records =
        records_under(".extra/credentials", 0500, 0400, { { "x.cred", cred_x } });
// Same modes as for the drop-in credentials, 0500 and 0400, but a directory of its own in the
// archive, so a global file and a drop-in file of the same name would not collide.
const std::vector<NewcRecord> global_credentials_records =
        records_under(".extra/global_credentials", 0500, 0400, { { "g.cred", cred_g } });
/* The suffix matches whatever its case; the order is by code unit. */
const std::vector<NewcRecord> sysext_records =
        records_under(".extra/sysext", 0555, 0444, { { "a.raw", sysext_a }, { "c.RAW", sysext_c } });
// The file name ends in ".raw" too, yet it is expected here and not among the system extensions:
// the longer ".confext.raw" decides where it goes.
const std::vector<NewcRecord> confext_records =
        records_under(".extra/confext", 0555, 0444, { { "b.confext.raw", confext_b } });

// Fixture of the tests below. It starts from an image without extra sections and adds no sidecar
// files, so a test states whatever it wants in the image or on the volume.
class InitrdAssemblyTest : public RoadTest {
public:
        // The base class comes first, since the calls after it work on the world it sets up. A
        // test that needs sections calls use_image again, which puts another image in place of
        // this one.
        void SetUp() override {
                RoadTest::SetUp();
                install_on_volume(u"\\EFI\\Linux\\uki.efi");
                use_image({});
        }

        /* The image: the stub's own code, ".linux", then the given sections in order. */
        void use_image(const Sections &extra) {
                use_kernel_image(extra);
        }

        void add_sidecar_files() {
                // Five files make four archives. Three suffixes share the drop-in directory, so
                // each archive has to pick its own files out of a mixed listing, and the two
                // system extensions show that one archive can hold several files.
                volume->add_file(DROPIN + u"\\x.cred", cred_x);
                volume->add_file(DROPIN + u"\\a.raw", sysext_a);
                volume->add_file(DROPIN + u"\\b.confext.raw", confext_b);
                volume->add_file(DROPIN + u"\\c.RAW", sysext_c);
                volume->add_file(GLOBAL_CREDS + u"\\g.cred", cred_g);
        }

        void sections_of_image(PeSectionLocation sections[]) {
                // The locations belong to the image loaded at this moment, so call this after
                // use_image. A failed ASSERT leaves only this helper: the test goes on with the
                // zeroed array it passed in.
                ASSERT_EQ(find_sections(&fw.loaded_image, 0, sections), EFI_SUCCESS);
        }
};

// The event expected for an archive. The third member, the tag, is 0 here, since only the tagged
// events of the addons carry one.
TpmEvent ipl(uint32_t pcr, const std::u16string &description, Bytes data) {
        return { pcr, EV_IPL, 0, description, std::move(data) };
}

// The tags in the events of microcode and initrd addons. Both kinds go to PCR 12 with the same
// event type and the addon's file name, so the tag is what tells them apart.
constexpr uint32_t UCODE_TAG = 0xDAC08E1A, INITRD_TAG = 0x49DFFE0F;

/* ---- Sidecar archives ---- */

TEST_F(InitrdAssemblyTest, SidecarArchivesFillSlotsTwoToFive) {
        add_sidecar_files();
        fw.tcg2.set_present(true);

        // Zeroed, so a slot that the call leaves alone reads as a null base and a length of 0. The
        // tests below rely on the same start.
        iovec initrds[_INITRD_SLOT_MAX] = {};
        MeasuredFlags flags;
        generate_sidecar_initrds(&fw.loaded_image, initrds, &flags);

        // Read back as records first, so that a difference is shown by name, inode and mode before
        // the raw bytes are compared further down.
        EXPECT_TRUE(archive_holds(initrds[INITRD_SLOT_CREDENTIAL], credentials_records));
        EXPECT_TRUE(archive_holds(initrds[INITRD_SLOT_GLOBAL_CREDENTIAL], global_credentials_records));
        EXPECT_TRUE(archive_holds(initrds[INITRD_SLOT_SYSEXT], sysext_records));
        EXPECT_TRUE(archive_holds(initrds[INITRD_SLOT_CONFEXT], confext_records));
        for (InitrdSlot s : { INITRD_SLOT_UCODE, INITRD_SLOT_BASE, INITRD_SLOT_PCRSIG, INITRD_SLOT_PCRPKEY,
                              INITRD_SLOT_OSREL, INITRD_SLOT_PROFILE })
                EXPECT_EQ(initrds[s].iov_base, nullptr) << "slot " << s;

        /* Each archive is measured whole, trailer included, in table order. */
        EXPECT_EQ(tpm_events(fw), (std::vector<TpmEvent>{
                                          ipl(12, u"Credentials initrd", newc_archive(credentials_records)),
                                          ipl(12, u"Global credentials initrd",
                                              newc_archive(global_credentials_records)),
                                          ipl(13, u"System extension initrd", newc_archive(sysext_records)),
                                          ipl(12, u"Configuration extension initrd", newc_archive(confext_records)),
                                  }));
        // A check of the slot byte by byte, which ties the buffer handed on to the bytes that were
        // measured, as both are compared with the same written archive.
        EXPECT_EQ(span_bytes(initrds[INITRD_SLOT_CREDENTIAL]), newc_archive(credentials_records));
        // The parameters flag joins both credential archives, while each kind of extension has a
        // flag of its own. The value 1 means that the content was measured.
        EXPECT_EQ(flags.parameters, 1);
        EXPECT_EQ(flags.sysext, 1);
        EXPECT_EQ(flags.confext, 1);
        EXPECT_EQ(log(), "");

        /* The generated slots are pool buffers of the road's own. */
        for (size_t s = INITRD_SLOT_CREDENTIAL; s <= INITRD_SLOT_CONFEXT; s++)
                EXPECT_TRUE(fw.memory.is_pool(initrds[s].iov_base)) << "slot " << s;
        // The archives belong to the caller of the generator, so a test that leaves them would
        // hand the fixture a pool with buffers still in it.
        free_generated_initrds(initrds);
}

/* A sidecar file's size comes from the disk. One larger than the pool can hold, or than an
 * archive record can describe, is left out with its read failure; the machine does not halt, and
 * the other files still reach the archive. */
TEST_F(InitrdAssemblyTest, OversizedSidecarFileIsSkipped) {
        // Two limits, each reached without the other. 3 GiB is 3221225472, which still fits a
        // 32-bit size field but not a pool of 64 MiB. 5 GiB exceeds 32 bits, so it must be refused
        // even though the pool has no limit.
        struct Row {
                const char *name;
                uint64_t listed;
                size_t pool_limit;
                const char *message;
        } rows[] = {
                { "more than the pool holds", UINT64_C(3) << 30, 64u << 20,
                  "@pack_cpio: Failed to read big.cred, ignoring: Out of resources" },
                { "more than a record holds", UINT64_C(5) << 30, SIZE_MAX,
                  "@pack_cpio: Failed to read big.cred, ignoring: Bad buffer size" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // A new firmware for each row, so the console text, the pool limit and the list of
                // requested sizes hold nothing from the row before.
                fake::Firmware world;
                world.activate();
                fake::Volume &v = world.files.add_volume();
                // The loaded image is given a pointer into this vector, so the vector has to live
                // until the row is done.
                std::vector<uint8_t> path = fake::file_path_device_path(u"\\EFI\\Linux\\uki.efi");
                world.loaded_image.DeviceHandle = v.handle;
                world.loaded_image.FilePath = (EFI_DEVICE_PATH *) path.data();
                v.add_file(DROPIN + u"\\x.cred", cred_x);
                // The file really holds a small pattern and only its reported size is huge, so the
                // test needs no gigabytes of memory.
                v.add_file(DROPIN + u"\\big.cred", pattern(64, 9)).reported_size = r.listed;
                world.memory.pool_limit = r.pool_limit;

                iovec initrds[_INITRD_SLOT_MAX] = {};
                MeasuredFlags flags;
                EXPECT_FALSE(world.run_to_halt([&] { generate_sidecar_initrds(&world.loaded_image, initrds, &flags); }));
                // big.cred sorts before x.cred, yet x.cred must still be inode 3, directly behind
                // the two directories. The skipped file leaves neither a record nor a gap in the
                // numbering.
                EXPECT_TRUE(archive_holds(initrds[INITRD_SLOT_CREDENTIAL], credentials_records));
                EXPECT_NE(world.con_out.text().find(r.message), std::string::npos) << world.con_out.text();
                /* Nothing beyond 32 bits was ever asked of the pool. */
                for (size_t size : world.memory.pool_sizes)
                        EXPECT_LE(size, (size_t) UINT32_MAX + 4096);

                // The archive that was built is given back first, or the leak check on the next
                // line would count it.
                free_generated_initrds(initrds);
                world.memory.expect_no_leaks();
                world.files.expect_all_closed();
                world.deactivate();
        }
        // Makes the fixture's own firmware the active one again, as each row activated another in
        // its place.
        fw.activate();
}

/* The measured flags the sidecar archives leave, whatever the system and configuration extension
 * flags held before; the parameters flag is folded from its own value. */
struct FlagRow {
        // The name stands for the row in messages. A row describes one world and what must come
        // out of it.
        const char *name;
        bool tpm;
        // Takes the fixture as an argument because the table is built before any fixture exists.
        std::function<void(InitrdAssemblyTest &)> arrange;
        // Results of the TPM extends in the order in which they happen, one for each archive.
        // Extends beyond the end of the list succeed: with { DEV } the first archive fails and the
        // other three are measured.
        std::vector<EFI_STATUS> extend_results;
        // A flag is -1 while nothing is known, 0 for not measured and 1 for measured. The
        // parameters flag is joined with its earlier value, hence before and after, while the two
        // extension flags have just a result.
        int parameters_before, parameters_after, sysext, confext;
        // In ascending slot order, because the test collects the filled slots that way and
        // compares the lists directly.
        std::vector<InitrdSlot> filled;
        const char *message; /* logged, or nothing logged */
};
void PrintTo(const FlagRow &r, std::ostream *os) {
        *os << r.name;
}
// Runs one test for each row, with a new fixture each time.
class SidecarFlagTest : public InitrdAssemblyTest, public testing::WithParamInterface<FlagRow> {};

void all_files(InitrdAssemblyTest &t) {
        t.add_sidecar_files();
}
void nothing(InitrdAssemblyTest &) {}

// Has to be defined above the table that copies it, and it lists the slots in ascending order for
// the comparison with the filled ones.
const std::vector<InitrdSlot> SIDECAR_SLOTS = { INITRD_SLOT_CREDENTIAL, INITRD_SLOT_GLOBAL_CREDENTIAL,
                                                INITRD_SLOT_SYSEXT, INITRD_SLOT_CONFEXT };
constexpr EFI_STATUS OK = EFI_SUCCESS, DEV = EFI_DEVICE_ERROR;

// In the parameters column -1 takes over whatever comes next, and a single 0 outweighs any 1. A
// drop-in credential alone therefore ends at 0, since the missing global credentials count as not
// measured. An archive whose measurement failed is dropped from its slot, and the others stay.
const FlagRow flag_rows[] = {
        /* No credentials anywhere counts as not measured. */
        { "nothing anywhere", true, nothing, {}, -1, 0, 0, 0, {}, nullptr },
        { "nothing anywhere, parameters were measured", true, nothing, {}, 1, 0, 0, 0, {}, nullptr },
        { "nothing anywhere, parameters were not", true, nothing, {}, 0, 0, 0, 0, {}, nullptr },
        { "empty directories and decoys", true,
          [](InitrdAssemblyTest &t) {
                  // A directory that exists but is empty must give the same result as one that is
                  // absent.
                  t.volume->add_dir(GLOBAL_CREDS);
                  // Matches the suffix but starts with a dot. The two directories below match a
                  // suffix without being files, and notes.txt matches none, so no archive has
                  // anything to hold.
                  t.volume->add_file(DROPIN + u"\\.hidden.cred", "h");
                  t.volume->add_dir(DROPIN + u"\\dir.cred");
                  t.volume->add_dir(DROPIN + u"\\dir.raw");
                  t.volume->add_file(DROPIN + u"\\notes.txt", "n");
          },
          {}, -1, 0, 0, 0, {}, nullptr },
        { "everything, TPM", true, all_files, {}, -1, 1, 1, 1, SIDECAR_SLOTS, nullptr },
        { "everything, TPM, parameters not measured before", true, all_files, {}, 0, 0, 1, 1, SIDECAR_SLOTS,
          nullptr },
        /* Built all the same, only not measured. */
        { "everything, no TPM", false, all_files, {}, -1, 0, 0, 0, SIDECAR_SLOTS, nullptr },
        { "everything, no TPM, parameters measured before", false, all_files, {}, 1, 0, 0, 0, SIDECAR_SLOTS,
          nullptr },
        { "drop-in credentials only", true,
          [](InitrdAssemblyTest &t) { t.volume->add_file(DROPIN + u"\\x.cred", cred_x); }, {}, -1, 0, 0, 0,
          { INITRD_SLOT_CREDENTIAL }, nullptr },
        { "global credentials only", true,
          [](InitrdAssemblyTest &t) { t.volume->add_file(GLOBAL_CREDS + u"\\g.cred", cred_g); }, {}, -1, 0, 0, 0,
          { INITRD_SLOT_GLOBAL_CREDENTIAL }, nullptr },
        { "system extension only", true,
          [](InitrdAssemblyTest &t) { t.volume->add_file(DROPIN + u"\\a.raw", sysext_a); }, {}, -1, 0, 1, 0,
          { INITRD_SLOT_SYSEXT }, nullptr },
        { "configuration extension only", true,
          [](InitrdAssemblyTest &t) { t.volume->add_file(DROPIN + u"\\b.confext.raw", confext_b); }, {}, -1, 0, 0,
          1, { INITRD_SLOT_CONFEXT }, nullptr },
        /* A failed archive folds nothing into the parameters flag. */
        { "global credentials directory fails to open", true,
          [](InitrdAssemblyTest &t) {
                  t.add_sidecar_files();
                  // Set after the files were added, as the directory has to exist before it can be
                  // found. The other three archives come from the drop-in directory and are not
                  // touched by this.
                  t.volume->find(GLOBAL_CREDS)->open_status = EFI_DEVICE_ERROR;
          },
          {}, -1, 1, 1, 1,
          { INITRD_SLOT_CREDENTIAL, INITRD_SLOT_SYSEXT, INITRD_SLOT_CONFEXT },
          "Failed to open extra directory of loaded image: Device error" },
        { "drop-in directory fails to open", true,
          [](InitrdAssemblyTest &t) {
                  t.add_sidecar_files();
                  // Three archives read this one directory, so a single failure empties three
                  // slots. Both extension flags become -1, for not known, and the parameters flag
                  // follows the global credentials alone: -1 and then 1 gives 1.
                  t.volume->find(DROPIN)->open_status = EFI_DEVICE_ERROR;
          },
          {}, -1, 1, -1, -1, { INITRD_SLOT_GLOBAL_CREDENTIAL },
          "Failed to open extra directory of loaded image: Device error" },
        { "drop-in directory fails to open, nothing else", true,
          [](InitrdAssemblyTest &t) {
                  // The directory exists and cannot be opened, which is not the same as an absent
                  // one: the extension flags are -1 and not 0. The missing global credentials
                  // still turn the parameters flag from 1 to 0.
                  t.volume->add_dir(DROPIN).open_status = EFI_DEVICE_ERROR;
          },
          {}, 1, 0, -1, -1, {}, "Failed to open extra directory of loaded image: Device error" },
        { "credentials measurement fails", true, all_files, { DEV }, -1, 1, 1, 1,
          { INITRD_SLOT_GLOBAL_CREDENTIAL, INITRD_SLOT_SYSEXT, INITRD_SLOT_CONFEXT },
          "Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), ignoring: Device error" },
        { "global credentials measurement fails", true, all_files, { OK, DEV }, -1, 1, 1, 1,
          { INITRD_SLOT_CREDENTIAL, INITRD_SLOT_SYSEXT, INITRD_SLOT_CONFEXT },
          "Unable to add cpio TPM measurement for PCR 12 (Global credentials initrd), ignoring: Device error" },
        { "system extension measurement fails", true, all_files, { OK, OK, DEV }, -1, 1, -1, 1,
          { INITRD_SLOT_CREDENTIAL, INITRD_SLOT_GLOBAL_CREDENTIAL, INITRD_SLOT_CONFEXT },
          "Unable to add cpio TPM measurement for PCR 13 (System extension initrd), ignoring: Device error" },
        { "configuration extension measurement fails", true, all_files, { OK, OK, OK, DEV }, -1, 1, 1, -1,
          { INITRD_SLOT_CREDENTIAL, INITRD_SLOT_GLOBAL_CREDENTIAL, INITRD_SLOT_SYSEXT },
          "Unable to add cpio TPM measurement for PCR 12 (Configuration extension initrd), ignoring: Device error" },
};

TEST_P(SidecarFlagTest, FoldsWhatWasMeasured) {
        const FlagRow &r = GetParam();
        // The expected extension flags are the same for all three starting values, which shows
        // that the call overwrites them and does not join them with what they held.
        for (int before : { -1, 0, 1 }) {
                SCOPED_TRACE(testing::Message() << "extension flags before: " << before);
                // The three passes share one fixture, so the volume is emptied before the row adds
                // its files again.
                volume->root.children.clear();
                r.arrange(*this);
                fw.tcg2.set_present(r.tpm);
                fw.tcg2.extends.clear();
                // Given anew in each pass, so that the failure falls on the same archive each
                // time. The log is cleared as well, or a message of an earlier pass could satisfy
                // this one.
                fw.tcg2.extend_results = r.extend_results;
                fw.con_out.clear();

                iovec initrds[_INITRD_SLOT_MAX] = {};
                MeasuredFlags flags;
                flags.parameters = r.parameters_before;
                flags.sysext = flags.confext = before;
                generate_sidecar_initrds(&fw.loaded_image, initrds, &flags);
                // References to the members and not copies, bound after the call has written its
                // results.
                int &parameters = flags.parameters, &sysext = flags.sysext, &confext = flags.confext;

                EXPECT_EQ(parameters, r.parameters_after);
                EXPECT_EQ(sysext, r.sysext);
                EXPECT_EQ(confext, r.confext);
                std::vector<InitrdSlot> filled;
                for (uint32_t s = 0; s < _INITRD_SLOT_MAX; s++) {
                        /* A slot is either a whole span or empty. */
                        EXPECT_EQ(initrds[s].iov_base == nullptr, initrds[s].iov_len == 0) << "slot " << s;
                        if (initrds[s].iov_base)
                                filled.push_back((InitrdSlot) s);
                }
                EXPECT_EQ(filled, r.filled);
                if (r.message)
                        EXPECT_TRUE(logged(r.message)) << log();
                else
                        EXPECT_EQ(log(), "");
                // Inside the loop, because the next pass starts with a new slot array and the
                // pointers in this one would be lost.
                free_generated_initrds(initrds);
        }
}

INSTANTIATE_TEST_SUITE_P(Rows, SidecarFlagTest, testing::ValuesIn(flag_rows));

/* ---- Embedded archives and sections ---- */

struct EmbeddedRow {
        const char *name;
        // In file order, which may differ from the slot order on purpose. The archives below have
        // to be in slot order, since they are compared with the filled slots one by one.
        Sections sections;
        /* Per filled slot 6 to 9: the file name under ".extra" and the section it holds. */
        std::vector<std::tuple<InitrdSlot, std::string, std::string>> archives;
};
void PrintTo(const EmbeddedRow &r, std::ostream *os) {
        *os << r.name;
}
// The image depends on the row, so the test installs it itself, in place of the bare one from
// SetUp.
class EmbeddedInitrdTest : public InitrdAssemblyTest, public testing::WithParamInterface<EmbeddedRow> {};

// The last argument of section is the size in memory. With 0x240 the 11 bytes of ".osrel" become a
// file of 576 bytes, zeros at the end, and with 11 only "-----BEGIN " is left of the key. A
// ".ucode", ".initrd" or ".cmdline" section makes no archive here.
const EmbeddedRow embedded_rows[] = {
        /* VirtualSize counts, both longer than the data and its file space (zero-filled) and
         * shorter than the data (cut). */
        { "all four, in the file out of slot order",
          { section(".osrel", "ID=trelvex\n", 0x240), section(".pcrpkey", "-----BEGIN PUBLIC KEY-----\nAAAA\n", 11),
            section(".pcrsig", "{\"sha256\":[]}"), section(".ucode", pattern(5, 9)), section(".profile", "ID=default\n") },
          { { INITRD_SLOT_PCRSIG, "tpm2-pcr-signature.json", ".pcrsig" },
            { INITRD_SLOT_PCRPKEY, "tpm2-pcr-public-key.pem", ".pcrpkey" },
            { INITRD_SLOT_OSREL, "os-release", ".osrel" },
            { INITRD_SLOT_PROFILE, "profile", ".profile" } } },
        { ".osrel and .pcrpkey", { section(".pcrpkey", pattern(300, 4)), section(".osrel", "NAME=x") },
          { { INITRD_SLOT_PCRPKEY, "tpm2-pcr-public-key.pem", ".pcrpkey" },
            { INITRD_SLOT_OSREL, "os-release", ".osrel" } } },
        { "none of them", { section(".initrd", pattern(9, 1)), section(".cmdline", "quiet") }, {} },
};

TEST_P(EmbeddedInitrdTest, OneFileArchivesUnderExtra) {
        const EmbeddedRow &r = GetParam();
        // Comes before the sections are located, as the locations are those of the image then
        // loaded.
        use_image(r.sections);
        // With a TPM present, the empty list of extends further down shows that nothing was
        // measured and not merely that nothing could be.
        fw.tcg2.set_present(true);
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        sections_of_image(sections);

        iovec initrds[_INITRD_SLOT_MAX] = {};
        generate_embedded_initrds(&fw.loaded_image, sections, initrds);

        std::vector<InitrdSlot> filled, expected_filled;
        for (uint32_t s = 0; s < _INITRD_SLOT_MAX; s++)
                if (initrds[s].iov_base)
                        filled.push_back((InitrdSlot) s);
        for (const auto &[slot, file, section_name] : r.archives) {
                expected_filled.push_back(slot);
                // One directory record and one file record, with the section as it lies in memory.
                // A cut or zero-filled section is therefore expected in that form and not as the
                // data given in the row.
                EXPECT_TRUE(archive_holds(initrds[slot],
                                          records_under(".extra", 0555, 0444, { { file, loaded_section(section_name) } })))
                        << file;
        }
        EXPECT_EQ(filled, expected_filled);
        /* Not measured as archives: the sections are measured on their own. */
        EXPECT_TRUE(fw.tcg2.extends.empty());
        EXPECT_EQ(log(), "");
        free_generated_initrds(initrds);
}

INSTANTIATE_TEST_SUITE_P(Rows, EmbeddedInitrdTest, testing::ValuesIn(embedded_rows));

/* ".ucode" and ".initrd" are not copied: the slots point into the loaded image. */
TEST_F(InitrdAssemblyTest, EmbeddedInitrdsInPlace) {
        // The flags say which of the two slots must be filled. Each row has a size in memory that
        // is equal to, above or below the data: 0x2001 gives a span of 8193 bytes for a pattern of
        // 10, and 7 cuts a pattern of 30.
        struct Row {
                const char *name;
                Sections sections;
                bool ucode, initrd;
        } rows[] = {
                { "both, .initrd longer in memory",
                  { section(".initrd", pattern(10, 1), 0x2001), section(".ucode", pattern(3, 2)) }, true, true },
                { "only .initrd", { section(".initrd", pattern(10, 1)) }, false, true },
                { "only .ucode, shorter in memory", { section(".ucode", pattern(30, 2), 7) }, true, false },
                { "neither", { section(".osrel", "ID=x") }, false, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                use_image(r.sections);
                PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
                sections_of_image(sections);
                // Counted after the image and its locations are in place, so a buffer added later
                // could come only from the lookup.
                size_t pool = fw.memory.pool.size();

                iovec initrds[_INITRD_SLOT_MAX] = {};
                lookup_embedded_initrds(&fw.loaded_image, sections, initrds);

                // Runs the same checks for both slots. The two tuples need identical types to form
                // one list.
                for (auto [slot, present, name] : { std::tuple{ INITRD_SLOT_UCODE, r.ucode, ".ucode" },
                                                    std::tuple{ INITRD_SLOT_BASE, r.initrd, ".initrd" } }) {
                        if (!present) {
                                EXPECT_EQ(initrds[slot].iov_base, nullptr) << name;
                                EXPECT_EQ(initrds[slot].iov_len, 0u) << name;
                                continue;
                        }
                        // The address shows that nothing was copied and the bytes show that the
                        // length is right. A copy would pass the second check alone.
                        EXPECT_EQ(initrds[slot].iov_base, section_address(name)) << name;
                        EXPECT_EQ(span_bytes(initrds[slot]), loaded_section(name)) << name;
                }
                for (uint32_t s = INITRD_SLOT_CREDENTIAL; s < _INITRD_SLOT_MAX; s++)
                        EXPECT_EQ(initrds[s].iov_base, nullptr);
                // No new pool buffer, so there is nothing to free at the end of this test.
                EXPECT_EQ(fw.memory.pool.size(), pool);
        }
}

/* Freeing takes the generated archives and leaves the image's own spans alone. */
TEST_F(InitrdAssemblyTest, FreeGeneratedInitrds) {
        add_sidecar_files();
        // Has a section for each of the six slots that come from the image. Together with the
        // sidecar files every slot gets filled.
        use_image({ section(".ucode", pattern(3, 1)), section(".initrd", pattern(8, 2)), section(".osrel", "ID=x"),
                    section(".pcrsig", "{}"), section(".pcrpkey", "key"), section(".profile", "ID=p") });
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        sections_of_image(sections);
        // The base for the counts below, taken before the generators run.
        size_t pool = fw.memory.pool.size();

        iovec initrds[_INITRD_SLOT_MAX] = {};
        MeasuredFlags flags;
        // The three calls fill separate slots: the sidecar files 2 to 5, the metadata sections 6
        // to 9, and the lookup 0 and 1. None overwrites a buffer of another.
        generate_sidecar_initrds(&fw.loaded_image, initrds, &flags);
        generate_embedded_initrds(&fw.loaded_image, sections, initrds);
        lookup_embedded_initrds(&fw.loaded_image, sections, initrds);
        for (uint32_t s = 0; s < _INITRD_SLOT_MAX; s++)
                ASSERT_NE(initrds[s].iov_base, nullptr) << "slot " << s;
        // Eight archives with one pool buffer each. The two slots pointing into the image add
        // nothing, and buffers used while packing must be gone by now.
        EXPECT_EQ(fw.memory.pool.size(), pool + 8);
        // Copies of the spans, to compare with after the slots have been through the freeing.
        iovec ucode = initrds[INITRD_SLOT_UCODE], base = initrds[INITRD_SLOT_BASE];

        // The second round frees an array that has been freed already. It must change nothing,
        // which works because the first round left null pointers in the generated slots.
        for (int round = 0; round < 2; round++) {
                free_generated_initrds(initrds);
                EXPECT_EQ(fw.memory.pool.size(), pool);
                EXPECT_EQ(initrds[INITRD_SLOT_UCODE].iov_base, ucode.iov_base);
                EXPECT_EQ(initrds[INITRD_SLOT_UCODE].iov_len, ucode.iov_len);
                EXPECT_EQ(initrds[INITRD_SLOT_BASE].iov_base, base.iov_base);
                EXPECT_EQ(initrds[INITRD_SLOT_BASE].iov_len, base.iov_len);
                for (uint32_t s = INITRD_SLOT_CREDENTIAL; s < _INITRD_SLOT_MAX; s++) {
                        EXPECT_EQ(initrds[s].iov_base, nullptr) << "slot " << s;
                        EXPECT_EQ(initrds[s].iov_len, 0u) << "slot " << s;
                }
        }
}

TEST_F(InitrdAssemblyTest, Assertions) {
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        iovec initrds[_INITRD_SLOT_MAX] = {};
        // The expected text is the asserted expression and the name of the function, so renaming
        // the parameter or the function changes this test as well. The other arguments are valid,
        // which leaves the null image as the one cause.
        expect_assertion("loaded_image", "generate_sidecar_initrds", [&] {
                MeasuredFlags flags;
                generate_sidecar_initrds(nullptr, initrds, &flags);
        });
        expect_assertion("loaded_image", "generate_embedded_initrds",
                         [&] { generate_embedded_initrds(nullptr, sections, initrds); });
        expect_assertion("loaded_image", "lookup_embedded_initrds",
                         [&] { lookup_embedded_initrds(nullptr, sections, initrds); });
}

/* ---- On the road ---- */

/* Everything at once: the kernel fetches microcode addons (last loaded first), ".ucode",
 * ".initrd", the four sidecar archives, the four metadata archives, then the initrd addons (first
 * loaded first), each padded to 4 bytes, in one run of whole pages; every archive and addon was
 * measured before it was handed over, and the generated archives are gone before the kernel runs. */
TEST_F(InitrdAssemblyTest, TheWholeInitrdOnTheRoad) {
        // None of the lengths 7, 13, 9 and 3 is a multiple of 4, so the fill between the addon
        // pieces is tested too.
        const Bytes ucode_a = pattern(7, 20), initrd_a = pattern(13, 21), ucode_b = pattern(9, 22),
                    initrd_b = pattern(3, 23);
        add_sidecar_files();
        // The two addons hold their sections in opposite order, which must not matter. The global
        // directory is loaded before the drop-in one, so a comes first: the microcode order is b,
        // a and the initrd order a, b.
        add_addon(GLOBAL_ADDONS, u"a.addon.efi", addon_file({ section(".ucode", ucode_a), section(".initrd", initrd_a) }));
        add_addon(DROPIN, u"b.addon.efi", addon_file({ section(".initrd", initrd_b), section(".ucode", ucode_b) }));
        /* ".profile" last: profile 0 is that section alone, over the base sections. */
        use_image({ section(".ucode", pattern(5, 30)), section(".initrd", pattern(5000, 31)),
                    section(".osrel", "ID=trelvex\nVERSION_ID=1\n", 0x210), section(".pcrsig", "{\"sha256\":[]}"),
                    section(".pcrpkey", "-----BEGIN PUBLIC KEY-----\n"), section(".profile", "ID=default\n") });
        fw.tcg2.set_present(true);

        // Gives the archive expected for one metadata section, a single file directly under
        // ".extra".
        auto extra = [](const std::string &file, const Bytes &data) {
                return newc_archive(records_under(".extra", 0555, 0444, { { file, data } }));
        };
        // Built after use_image, since it reads the sections as they are loaded. Microcode has to
        // lead because the kernel looks for it at the start of the initrd.
        const Bytes expected = joined({
                ucode_b, ucode_a, loaded_section(".ucode"), loaded_section(".initrd"),
                newc_archive(credentials_records), newc_archive(global_credentials_records),
                newc_archive(sysext_records), newc_archive(confext_records),
                extra("tpm2-pcr-signature.json", loaded_section(".pcrsig")),
                extra("tpm2-pcr-public-key.pem", loaded_section(".pcrpkey")),
                extra("os-release", loaded_section(".osrel")),
                extra("profile", loaded_section(".profile")),
                initrd_a, initrd_b,
        });
        // Rounds up to whole pages of 4096 bytes: 4096 bytes need one page and 4097 need two.
        const size_t n_pages = (expected.size() + 4095) / 4096;
        // Guards the test itself: with an initrd of one page, an allocation of a fixed single page
        // would go unnoticed.
        ASSERT_GE(n_pages, 2u);

        // The fake kernel fills the view while it runs, so the view shows what was held at that
        // moment, and the checks on fw.memory show what is left after the return.
        EXPECT_EQ(boot(), EFI_SUCCESS);
        ASSERT_TRUE(view.ran);
        EXPECT_EQ(view.log, "");
        EXPECT_EQ(view.initrd_lookup, EFI_SUCCESS);
        // The bytes are compared whole, so a wrong order, missing fill or a stray byte between two
        // pieces would show.
        EXPECT_EQ(view.initrd, expected);

        /* One allocation, anywhere, of loader data, just large enough; held while the kernel ran. */
        ASSERT_EQ(fw.memory.page_requests.size(), 1u);
        EXPECT_EQ(fw.memory.page_requests[0].type, AllocateAnyPages);
        EXPECT_EQ(fw.memory.page_requests[0].memory_type, EfiLoaderData);
        EXPECT_EQ(fw.memory.page_requests[0].n_pages, n_pages);
        ASSERT_EQ(view.pages.size(), 1u);
        // The kernel must get the allocated pages themselves and not a further copy.
        EXPECT_EQ(PHYSICAL_ADDRESS_TO_POINTER(view.pages.begin()->first), view.initrd_address);
        EXPECT_EQ(view.pages.begin()->second.n_pages, n_pages);
        EXPECT_EQ(view.pages.begin()->second.type, EfiLoaderData);
        EXPECT_TRUE(view.archives.empty()) << view.archives.size() << " archives still held";

        // The order in PCR 12 is the order of events on the road: first the sidecar archives, then
        // the microcode of b and a, then the initrds of a and b, as they are handed over. The
        // metadata archives do not appear.
        EXPECT_EQ(tpm_events(fw, 12), (std::vector<TpmEvent>{
                                              ipl(12, u"Credentials initrd", newc_archive(credentials_records)),
                                              ipl(12, u"Global credentials initrd",
                                                  newc_archive(global_credentials_records)),
                                              ipl(12, u"Configuration extension initrd",
                                                  newc_archive(confext_records)),
                                              { 12, EV_EVENT_TAG, UCODE_TAG, u"b.addon.efi", ucode_b },
                                              { 12, EV_EVENT_TAG, UCODE_TAG, u"a.addon.efi", ucode_a },
                                              { 12, EV_EVENT_TAG, INITRD_TAG, u"a.addon.efi", initrd_a },
                                              { 12, EV_EVENT_TAG, INITRD_TAG, u"b.addon.efi", initrd_b },
                                      }));
        EXPECT_EQ(tpm_events(fw, 13),
                  (std::vector<TpmEvent>{ ipl(13, u"System extension initrd", newc_archive(sysext_records)) }));

        /* The kernel came back: its pages went in the clean-up. */
        EXPECT_TRUE(fw.memory.pages.empty());
        // One request above and one release here, so the pages were freed once and not twice.
        EXPECT_EQ(fw.memory.page_frees, 1u);
        EXPECT_TRUE(fw.handles.with(LoadFile2ProtocolGuid).empty());
}

/* A failed addon measurement shortens only its own list: the image's initrd and the other list
 * still reach the kernel. */
TEST_F(InitrdAssemblyTest, FailedAddonMeasurementOnTheRoad) {
        const Bytes ucode_a = pattern(7, 20), initrd_a = pattern(13, 21), ucode_b = pattern(9, 22),
                    initrd_b = pattern(3, 23);
        add_addon(GLOBAL_ADDONS, u"a.addon.efi", addon_file({ section(".ucode", ucode_a), section(".initrd", initrd_a) }));
        add_addon(DROPIN, u"b.addon.efi", addon_file({ section(".initrd", initrd_b), section(".ucode", ucode_b) }));
        use_image({ section(".initrd", pattern(50, 31)) });
        fw.tcg2.set_present(true);

        /* Before the addons the TPM sees the name and content of ".linux" and of ".initrd"; the
         * sidecar directories are absent, so no archive is measured. */
        struct Row {
                // The names say which extend fails, and the message is the one logged for it.
                const char *name;
                // The four OKs are the name and the content of two sections. The fifth extend is
                // the microcode of b, the sixth that of a, and the seventh the initrd of a.
                std::vector<EFI_STATUS> results;
                // What still reaches the kernel. When the microcode of b fails, that of a behind
                // it is left out as well, but both initrd addons stay. When the initrd of a fails,
                // that of b is missing too.
                std::vector<Bytes> queued;
                const char *message;
        } rows[] = {
                { "the first microcode addon", { OK, OK, OK, OK, DEV }, { pattern(50, 31), initrd_a, initrd_b },
                  "Unable to extend PCR 12 with UCODE addon 'b.addon.efi': Device error" },
                { "the first initrd addon", { OK, OK, OK, OK, OK, OK, DEV }, { ucode_b, ucode_a, pattern(50, 31) },
                  "Unable to extend PCR 12 with INITRD addon 'a.addon.efi': Device error" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Both rows boot the same image in one fixture, so what the first left in the
                // view, the console and the TPM is cleared before the second.
                view = {};
                fw.con_out.clear();
                fw.tcg2.extends.clear();
                fw.tcg2.extend_results = r.results;

                // A failed addon measurement is reported but does not stop the boot.
                EXPECT_EQ(boot(), EFI_SUCCESS);
                ASSERT_TRUE(view.ran);
                EXPECT_TRUE(view.log.find(r.message) != std::string::npos) << view.log;
                EXPECT_EQ(view.initrd, joined(r.queued));
                EXPECT_TRUE(fw.memory.pages.empty());
        }
}

/* How the initrd is handed over: none, a lone piece in place, or several joined. */
struct HandOverRow {
        // NONE offers nothing, the two kinds in place hand over the address of the only piece, and
        // JOINED copies several pieces into pages. The kind selects the checks on memory made in
        // the test.
        enum Kind { NONE, IN_PLACE_SECTION, IN_PLACE_ARCHIVE, JOINED };
        const char *name;
        Sections sections;
        std::function<void(InitrdAssemblyTest &)> files;
        // A function and not a stored value, because the contents of a loaded section exist only
        // after the test has installed the row's image.
        std::function<Bytes(const InitrdAssemblyTest &)> expected;
        Kind kind;
        // What the fake kernel returns, which boot has to pass on.
        EFI_STATUS kernel_returns;
};
void PrintTo(const HandOverRow &r, std::ostream *os) {
        *os << r.name;
}
class HandOverTest : public InitrdAssemblyTest, public testing::WithParamInterface<HandOverRow> {};

void decoys_only(InitrdAssemblyTest &t) {
        // Leaves both sidecar directories in place without a single usable file, so that no
        // archive is made, not even an empty one that would count as a second piece.
        t.volume->add_dir(GLOBAL_CREDS);
        t.volume->add_file(DROPIN + u"\\.hidden.cred", "h");
        t.volume->add_dir(DROPIN + u"\\sub.raw");
        t.volume->add_file(DROPIN + u"\\notes.txt", "n");
}

// The joined row with ".initrd" has 4093 bytes, padded to 4096, so the archive begins exactly on
// the second page. In the rows with one piece no padding is expected, as the piece is offered with
// its own length.
const HandOverRow hand_over_rows[] = {
        { "nothing to offer", {}, decoys_only, [](const InitrdAssemblyTest &) { return Bytes{}; },
          HandOverRow::NONE, EFI_SUCCESS },
        { "only .initrd, beside empty sidecar directories", { section(".initrd", pattern(1001, 5)) }, decoys_only,
          [](const InitrdAssemblyTest &t) { return t.loaded_section(".initrd"); }, HandOverRow::IN_PLACE_SECTION,
          EFI_SUCCESS },
        /* A lone archive is not copied either: the slot's own buffer serves the kernel. */
        { "only an os-release archive", { section(".osrel", "ID=x\n") }, nothing,
          [](const InitrdAssemblyTest &t) {
                  return newc_archive(records_under(".extra", 0555, 0444, { { "os-release", t.loaded_section(".osrel") } }));
          },
          HandOverRow::IN_PLACE_ARCHIVE, EFI_SUCCESS },
        { "only a credential", {}, [](InitrdAssemblyTest &t) { t.volume->add_file(DROPIN + u"\\x.cred", cred_x); },
          [](const InitrdAssemblyTest &) { return newc_archive(credentials_records); }, HandOverRow::IN_PLACE_ARCHIVE,
          EFI_SUCCESS },
        { "a credential and .initrd", { section(".initrd", pattern(4093, 6)) },
          [](InitrdAssemblyTest &t) { t.volume->add_file(DROPIN + u"\\x.cred", cred_x); },
          [](const InitrdAssemblyTest &t) {
                  return joined({ t.loaded_section(".initrd"), newc_archive(credentials_records) });
          },
          HandOverRow::JOINED, EFI_SUCCESS },
        { "the sidecar archives and a profile archive, the kernel fails", { section(".profile", "ID=p") }, all_files,
          [](const InitrdAssemblyTest &t) {
                  return joined({ newc_archive(credentials_records), newc_archive(global_credentials_records),
                                  newc_archive(sysext_records), newc_archive(confext_records),
                                  newc_archive(records_under(".extra", 0555, 0444,
                                                             { { "profile", t.loaded_section(".profile") } })) });
          },
          HandOverRow::JOINED, EFI_ABORTED },
};

TEST_P(HandOverTest, WhatTheKernelIsOffered) {
        const HandOverRow &r = GetParam();
        use_image(r.sections);
        r.files(*this);
        kernel_returns = r.kernel_returns;
        // Taken before the boot, with the image and the files in place, so that nothing done on
        // the road can change what is expected.
        const Bytes expected = r.expected(*this);

        EXPECT_EQ(boot(), r.kernel_returns);
        ASSERT_TRUE(view.ran);
        switch (r.kind) {
        case HandOverRow::NONE:
                // With nothing to offer, the lookup itself must fail, which differs from finding
                // an initrd of length 0.
                EXPECT_EQ(view.initrd_lookup, EFI_NOT_FOUND);
                EXPECT_TRUE(view.archives.empty());
                EXPECT_TRUE(fw.memory.page_requests.empty());
                break;
        case HandOverRow::IN_PLACE_SECTION:
                // The address of the section inside the loaded image, so neither pages nor an
                // archive buffer are needed.
                EXPECT_EQ(view.initrd_address, section_address(".initrd"));
                EXPECT_TRUE(view.archives.empty());
                EXPECT_TRUE(fw.memory.page_requests.empty());
                break;
        case HandOverRow::IN_PLACE_ARCHIVE:
                // One buffer is still held while the kernel runs, and it is the one offered.
                // Freeing it before the start, as is done after joining, would leave the kernel
                // with a dangling address.
                ASSERT_EQ(view.archives.size(), 1u);
                EXPECT_EQ(view.initrd_address, view.archives[0]);
                EXPECT_TRUE(fw.memory.page_requests.empty());
                break;
        // The braces give n_pages a scope of its own within the switch.
        case HandOverRow::JOINED: {
                size_t n_pages = (expected.size() + 4095) / 4096;
                // The pages hold copies, so the archives behind them must be gone before the
                // kernel starts.
                EXPECT_TRUE(view.archives.empty()) << view.archives.size() << " archives still held";
                ASSERT_EQ(view.pages.size(), 1u);
                EXPECT_EQ(PHYSICAL_ADDRESS_TO_POINTER(view.pages.begin()->first), view.initrd_address);
                EXPECT_EQ(view.pages.begin()->second.n_pages, n_pages);
                ASSERT_EQ(fw.memory.page_requests.size(), 1u);
                EXPECT_EQ(fw.memory.page_requests[0].type, AllocateAnyPages);
                EXPECT_EQ(fw.memory.page_requests[0].memory_type, EfiLoaderData);
                EXPECT_EQ(fw.memory.page_requests[0].n_pages, n_pages);
                break;
        }
        }
        // Without an initrd there are no bytes to compare, and the failed lookup was checked
        // above.
        if (r.kind != HandOverRow::NONE) {
                EXPECT_EQ(view.initrd_lookup, EFI_SUCCESS);
                EXPECT_EQ(view.initrd, expected);
        }
        /* Whatever the kernel did, nothing outlives the road; the fixture checks the pool. */
        EXPECT_TRUE(fw.memory.pages.empty());
        // Both counts are 0 for a piece in place or none at all and 1 after joining, so one check
        // serves all the kinds, including the row in which the kernel returns an error.
        EXPECT_EQ(fw.memory.page_frees, fw.memory.page_allocations);
        EXPECT_TRUE(fw.handles.with(LoadFile2ProtocolGuid).empty());
        // No image that the boot loaded may stay registered, even when the kernel returns an
        // error.
        EXPECT_TRUE(fw.images.images.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, HandOverTest, testing::ValuesIn(hand_over_rows));

} // namespace
