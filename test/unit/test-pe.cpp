/* PE header checks, section lookup, profiles and kernel entry-point information, on images made
 * by the PE builder. */
#include <functional>
#include <memory>
#include <optional>

#include "fake-firmware.h"
#include "fdt-builder.h"
#include "pe-builder.h"

#include "chid.h"
#include "pe.h"
#include "files.h"
#include "log.h"
#include "util.h"

using fake::PeBuilder;
using fake::PeBuilderSection;
using fake::PeImage;

namespace {

// The count comes first and the fill byte second; both are integers, so swapped arguments still
// compile. The parentheses matter too: with braces the vector would hold two elements, n and v,
// and not n copies of v.
std::vector<uint8_t> bytes(size_t n, uint8_t v) {
        return std::vector<uint8_t>(n, v);
}

/* A record no lookup writes by itself: it shows which records a lookup touched. */
constexpr PeSectionLocation UNTOUCHED = { 0xDEAD, 0xBEEF, 0xCAFE, 0xF00D };

// Compares field by field. A field added to PeSectionLocation has to be added here, in describe
// and in location_of, or a lookup could fill it wrongly with no test noticing.
bool same(const PeSectionLocation &a, const PeSectionLocation &b) {
        return a.virtual_size == b.virtual_size && a.virtual_address == b.virtual_address &&
               a.raw_size == b.raw_size && a.raw_offset == b.raw_offset;
}

std::string describe(const PeSectionLocation &l) {
        // Large enough for the widest result: each value prints as at most 18 characters (0x and
        // 16 digits), four of them make 72, and the fixed text adds 19, so 91 characters and the
        // NUL fit.
        char buf[128];
        // The casts make the arguments match %llx whatever width the fields have.
        snprintf(buf, sizeof buf, "{vs=%#llx va=%#llx raw=%#llx off=%#llx}", (unsigned long long) l.virtual_size,
                 (unsigned long long) l.virtual_address, (unsigned long long) l.raw_size,
                 (unsigned long long) l.raw_offset);
        return buf;
}

/* The record a lookup writes for section i of a built image. */
PeSectionLocation location_of(const PeImage &img, size_t i) {
        // The index counts section headers in table order, not names, so with repeated names it
        // tells exactly which of them answered.
        const PeImage::Section &s = img.sections[i];
        // The raw size is the smaller of the two sizes. A section of 0x30 bytes whose raw data is
        // padded to 0x200 gives 0x30; one with VirtualSize 0x1800 and raw data of 0x200 gives
        // 0x200.
        return { s.virtual_size, s.virtual_address, std::min(s.size_of_raw_data, s.virtual_size), s.pointer_to_raw_data };
}

// The pointer leads into img.memory, so it holds for as long as the image lives and its memory is
// not resized. It reads the table straight from the offset the builder recorded, without pe.cpp's
// header checks, so lookups can be tested apart from them.
const PeSectionHeader *table_of(const PeImage &img) {
        return (const PeSectionHeader *) (img.memory.data() + img.section_table_offset);
}

// Several tests rely on there being exactly two sections: they take section_header_offset(2) as
// the end of the table and expect a count of 2. A third section here would break those numbers.
PeBuilder two_sections() {
        PeBuilder b;
        b.section(".text", bytes(0x30, 0xC3)).section(".data", bytes(0x10, 0x11));
        return b;
}

} // namespace

class PeTest : public FirmwareTest {
protected:
        /* As the fixture's check, and raised in this module. */
        void expect_assertion(const char *expr, const std::function<void()> &fn) {
                // The text is present only if fn halted, so a function that merely returns an
                // error fails the test at the next line.
                std::optional<std::string> text = halt_text(fn);
                ASSERT_TRUE(text.has_value()) << expr << " did not halt";
                // The searched text stops before the line number, so edits that move lines in
                // pe.cpp do not matter. The quotes around the expression make it match whole:
                // 'sections' is not satisfied by an assertion on section_names. Rewording an
                // assertion in pe.cpp does require the same change in the rows that expect it.
                EXPECT_NE(text->find(std::string("Assertion '") + expr + "' failed at src/boot/pe.cpp:"),
                          std::string::npos)
                        << *text;
        }
};

// Each row spoils one thing in an otherwise valid image. The builder hook changes a field before
// layout, so the rest of the image follows it: e_lfanew 0x1000 really moves the PE header there.
// The corrupt hook patches the finished bytes, so the field disagrees with the layout, as with
// e_lfanew 63.
TEST_F(PeTest, HeaderChecks) {
        struct Row {
                const char *what;
                std::function<void(PeBuilder &)> build;
                std::function<void(PeImage &)> corrupt;
                // Some values are picked for arithmetic that could wrap. With e_lfanew 0xFFFFFFF0,
                // adding the 24 bytes of signature and file header gives 0x100000008, which in 32
                // bits would be 8 and look well inside the image. 0xFFFF sections of 40 bytes need
                // 2621400 bytes, far beyond the end.
                EFI_STATUS expected;
        } rows[] = {
                { "valid PE32+", nullptr, nullptr, EFI_SUCCESS },
                { "valid PE32 magic", [](PeBuilder &b) { b.magic = 0x10B; }, nullptr, EFI_SUCCESS },
                { "e_lfanew far in", [](PeBuilder &b) { b.e_lfanew = 0x1000; }, nullptr, EFI_SUCCESS },
                { "short optional header", [](PeBuilder &b) { b.size_of_optional_header = 2; }, nullptr, EFI_SUCCESS },
                { "bad MZ", [](PeBuilder &b) { b.dos_magic = 0x4D5A; }, nullptr, EFI_LOAD_ERROR },
                { "e_lfanew 63", nullptr, [](PeImage &i) { i.patch32(i.e_lfanew_offset(), 63); }, EFI_LOAD_ERROR },
                { "e_lfanew 0", nullptr, [](PeImage &i) { i.patch32(i.e_lfanew_offset(), 0); }, EFI_LOAD_ERROR },
                { "PE header inside the DOS header", [](PeBuilder &b) { b.e_lfanew = 0x10; }, nullptr, EFI_LOAD_ERROR },
                { "e_lfanew past the end", nullptr, [](PeImage &i) { i.patch32(i.e_lfanew_offset(), 0xFFFFFFF0); },
                  EFI_LOAD_ERROR },
                { "bad signature", [](PeBuilder &b) { b.signature = 0x01004550; }, nullptr, EFI_LOAD_ERROR },
                { "machine x64", [](PeBuilder &b) { b.machine = 0x8664; }, nullptr, EFI_LOAD_ERROR },
                { "machine 0", [](PeBuilder &b) { b.machine = 0; }, nullptr, EFI_LOAD_ERROR },
                { "machine i386", [](PeBuilder &b) { b.machine = 0x14C; }, nullptr, EFI_LOAD_ERROR },
                { "no sections", [](PeBuilder &b) { b.number_of_sections = 0; }, nullptr, EFI_LOAD_ERROR },
                { "optional magic ROM", [](PeBuilder &b) { b.magic = 0x107; }, nullptr, EFI_LOAD_ERROR },
                { "optional magic byte-swapped", [](PeBuilder &b) { b.magic = 0x0B02; }, nullptr, EFI_LOAD_ERROR },
                { "table one header past the end", [](PeBuilder &b) { b.number_of_sections = 3; }, nullptr,
                  EFI_LOAD_ERROR },
                { "huge NumberOfSections", [](PeBuilder &b) { b.number_of_sections = 0xFFFF; }, nullptr,
                  EFI_LOAD_ERROR },
                { "huge SizeOfOptionalHeader", nullptr,
                  [](PeImage &i) { i.patch16(i.size_of_optional_header_offset(), 0xFFFF); }, EFI_LOAD_ERROR },
        };

        for (const Row &r : rows) {
                // A fresh builder for each row, so that one row's change cannot leak into the
                // next.
                PeBuilder b = two_sections();
                if (r.build)
                        r.build(b);
                PeImage img = fake::build_pe(b);
                // Runs after the build because the patch positions are taken from the finished
                // image's own offsets.
                if (r.corrupt)
                        r.corrupt(img);
                /* The image ends where its section table does, so nothing past it can rescue a
                 * table that runs over. */
                size_t size = std::min(img.memory.size(), img.section_header_offset(2));

                // Recognisable values that no successful call would produce. The pointer is only
                // compared, not followed, and shows whether a failed call wrote to its outputs.
                const PeSectionHeader *table = (const PeSectionHeader *) 1;
                size_t n = 12345;
                EXPECT_EQ(pe_section_table_from_base(img.memory.data(), size, &table, &n), r.expected) << r.what;
                if (r.expected == EFI_SUCCESS) {
                        // Compares addresses, not contents: the function hands out a pointer into
                        // the caller's image, so the result must not outlive that buffer.
                        EXPECT_EQ(table, table_of(img)) << r.what;
                        EXPECT_EQ(n, 2u) << r.what;
                } else {
                        // On failure both outputs keep what the caller had in them. Callers may
                        // preset them, and a half-done check must not leave a table without its
                        // count.
                        EXPECT_EQ(table, (const PeSectionHeader *) 1) << r.what;
                        EXPECT_EQ(n, 12345u) << r.what;
                }
        }
}

// Walks the size through each stage of the header parse. Every length short of the end of the
// section table is refused, and the first accepted one is table_end itself, so the bound is exact:
// 39 of the last header's 40 bytes fail and the fortieth makes it pass.
TEST_F(PeTest, HeaderReadsStayWithinTheImage) {
        PeImage img = fake::build_pe(two_sections());
        const size_t table_end = img.section_header_offset(2);
        struct Row {
                size_t size;
                EFI_STATUS expected;
        } rows[] = {
                { 0, EFI_LOAD_ERROR },
                { 63, EFI_LOAD_ERROR },                                /* inside the DOS header */
                { 64, EFI_LOAD_ERROR },                                /* the DOS header alone */
                { img.pe_offset + 4, EFI_LOAD_ERROR },                 /* up to the signature */
                { img.optional_header_offset - 1, EFI_LOAD_ERROR },    /* inside the file header */
                { img.optional_header_offset, EFI_LOAD_ERROR },        /* up to the optional header */
                { img.optional_header_offset + 1, EFI_LOAD_ERROR },    /* half the Magic */
                { img.optional_header_offset + 2, EFI_LOAD_ERROR },    /* Magic, no table */
                { img.section_table_offset, EFI_LOAD_ERROR },          /* no table */
                { img.section_header_offset(1) + 39, EFI_LOAD_ERROR }, /* last header short by a byte */
                { table_end, EFI_SUCCESS },
                { img.memory.size(), EFI_SUCCESS },
        };
        for (const Row &r : rows) {
                /* A copy of exactly that length, so the sanitizer sees any read beyond it. */
                std::vector<uint8_t> cut(img.memory.begin(), img.memory.begin() + r.size);
                // An empty vector may return a null data pointer, and a null base halts on an
                // assertion. The row of size 0 therefore passes the real image with length 0, to
                // test the length check and not the argument check.
                const void *base = r.size ? (const void *) cut.data() : img.memory.data();
                // Left unset on purpose of the check: only the status is examined here, and
                // HeaderChecks covers what the outputs hold.
                const PeSectionHeader *table;
                size_t n;
                EXPECT_EQ(pe_section_table_from_base(base, r.size, &table, &n), r.expected) << r.size;
        }
}

// Names are compared as in a section header: at most 8 bytes, ending early at a NUL. Two nulls are
// equal, and a null differs from any string. Case counts, and a shorter name is not a match for a
// longer one that begins with it, unless they differ only after the eighth byte.
TEST_F(PeTest, SectionNameEquality) {
        // The same pointer on both sides, to cover equality by address as well as by contents.
        const char *same_pointer = ".text";
        // Exactly 8 bytes with nothing after them, so a comparison that looked for a terminator
        // would read outside the array.
        char eight[8] = { '.', 'a', 'b', 'c', 'd', 'e', 'f', 'g' }; /* a header name with no NUL */
        struct Row {
                const char *a, *b;
                bool expected;
        } rows[] = {
                { nullptr, nullptr, true },
                { same_pointer, same_pointer, true },
                { ".text", nullptr, false },
                { nullptr, ".text", false },
                { ".text", ".text", true },
                { ".text", ".textx", false },
                { ".tex", ".text", false },
                { "", "", true },
                { ".abcdefg", eight, true },
                { ".abcdefgh", eight, true },  /* the ninth character is never compared */
                { ".abcdefx", eight, false },
                { ".Text", ".text", false },
        };
        // The names are printed through strnlen with a limit of 8 because one of them has no NUL;
        // building a string from the bare pointer would run past it.
        for (const Row &r : rows)
                EXPECT_EQ(pe_section_name_equal(r.a, r.b), r.expected)
                        << (r.a ? std::string(r.a, strnlen(r.a, 8)) : "(null)") << " / "
                        << (r.b ? std::string(r.b, strnlen(r.b, 8)) : "(null)");

        // Name lists end with a null pointer and carry no count; each lookup in these tests relies
        // on that terminator.
        const char *const with[] = { ".linux", ".dtbauto", nullptr };
        const char *const without[] = { ".linux", ".dtb", ".dtbautox", nullptr };
        const char *const none[] = { nullptr };
        EXPECT_TRUE(looking_for_dbauto(with));
        EXPECT_TRUE(looking_for_dbauto(without)); /* ".dtbautox" agrees in its first 8 bytes */
        // A shared beginning is not enough: .dtb ends after 4 characters, where .dtbauto goes on.
        const char *const plain[] = { ".linux", ".dtb", nullptr };
        EXPECT_FALSE(looking_for_dbauto(plain));
        EXPECT_FALSE(looking_for_dbauto(none));
}

// Lookup by name in an image in memory. The first header with the name whose span lies inside the
// image answers; one whose span does not is passed over and the search goes on. A header with
// VirtualSize 0 still counts as the answer, so the later .linux with data is not taken.
TEST_F(PeTest, LocateSections) {
        struct Row {
                const char *what;
                // The initialisers give name, contents, VirtualSize, VirtualAddress and
                // SizeOfRawData in that order. Those left out, or given as nullopt, are for the
                // builder to choose.
                std::vector<PeBuilderSection> sections;
                const char *name;
                // Indexes into the sections of the same row. For the last row the answer is none:
                // .linux sits at 0x2000, and 0x2000 + 0x1001 = 0x3001 is one more than the image's
                // 0x3000 bytes. In the row before it, 0xFFFFFFFF + 0xFFFFFFFF does not fit in 32
                // bits, so the sum has to be formed in a wider type or checked for overflow.
                int expected; /* the header that answers, -1 for none */
        } rows[] = {
                { "found", { { ".text", bytes(0x30, 1) }, { ".linux", bytes(0x40, 2) } }, ".linux", 1 },
                { "absent", { { ".text", bytes(0x30, 1) } }, ".linux", -1 },
                { "8-character name without NUL", { { ".abcdefg", bytes(8, 1) } }, ".abcdefg", 0 },
                { "prefix is not a match", { { ".linuxx", bytes(8, 1) } }, ".linux", -1 },
                { "first header of a name wins",
                  { { ".linux", bytes(0x10, 1) }, { ".linux", bytes(0x20, 2) } }, ".linux", 0 },
                { "a first header of VirtualSize 0 ends the search",
                  { { ".linux", {}, 0 }, { ".linux", bytes(0x20, 2) } }, ".linux", 0 },
                { "VirtualSize above SizeOfRawData",
                  { { ".bss", bytes(0x10, 1), 0x1800 } }, ".bss", 0 },
                { "SizeOfRawData above VirtualSize",
                  { { ".osrel", bytes(0x10, 1), std::nullopt, std::nullopt, 0x400 } }, ".osrel", 0 },
                { "a span past the image is skipped for the next header",
                  { { ".linux", bytes(0x10, 1), 0x10, 0x7FFF0000 }, { ".linux", bytes(0x20, 2) } }, ".linux", 1 },
                { "a span past 32 bits is skipped",
                  { { ".linux", bytes(0x10, 1), 0xFFFFFFFF, 0xFFFFFFFF }, { ".linux", bytes(0x20, 2) } }, ".linux",
                  1 },
                { "a span ending one byte past the image",
                  { { ".text", bytes(0x10, 1) }, { ".linux", bytes(0x10, 2), 0x1001 } }, ".linux", -1 },
        };

        for (const Row &r : rows) {
                PeBuilder b;
                b.sections = r.sections;
                b.size_of_image = 0x3000; /* the image is 0x3000 bytes whatever the headers claim */
                PeImage img = fake::build_pe(b);
                // The lookup below is told the image has 0x3000 bytes, so that many must really
                // exist. The memory is only grown, with zeros.
                if (img.memory.size() < 0x3000)
                        img.memory.resize(0x3000);

                // Records run parallel to names. No row has a .cmdline section, so record 0 must
                // stay as it was, and record 2 lies where the terminator stands, so it shows a
                // write beyond the last name.
                const char *const names[] = { ".cmdline", r.name, nullptr };
                PeSectionLocation sections[3] = { UNTOUCHED, UNTOUCHED, UNTOUCHED };
                // The status speaks of the headers alone: a name that is not found is still
                // EFI_SUCCESS, and the caller has to look at the record to learn whether the
                // section exists.
                EXPECT_EQ(pe_memory_locate_sections(img.memory.data(), 0x3000, names, sections), EFI_SUCCESS) << r.what;

                // An absent section leaves its record alone and does not clear it. That is why
                // callers start from zeroed records and why lookups can be laid over each other.
                PeSectionLocation want = r.expected < 0 ? UNTOUCHED : location_of(img, r.expected);
                EXPECT_TRUE(same(sections[1], want)) << r.what << ": " << describe(sections[1]) << " want "
                                                     << describe(want);
                EXPECT_TRUE(same(sections[0], UNTOUCHED)) << r.what;
                EXPECT_TRUE(same(sections[2], UNTOUCHED)) << r.what;
        }
        // Skipped spans and missing names are ordinary outcomes, so none of the rows may print
        // anything.
        EXPECT_EQ(fw.con_out.text(), "");
}

// Uses literal numbers where other tests use location_of, because location_of computes the minimum
// itself and would agree with a lookup that shared its mistake.
TEST_F(PeTest, RawSizeIsTheSmallerSize) {
        PeBuilder b;
        b.sections = {
                { ".bss", bytes(0x10, 1), 0x3000 },                                  /* raw 0x200 */
                { ".osrel", bytes(0x10, 2), std::nullopt, std::nullopt, 0x400 },     /* raw 0x400 */
        };
        PeImage img = fake::build_pe(b);
        const char *const names[] = { ".bss", ".osrel", nullptr };
        PeSectionLocation s[2] = {};
        ASSERT_EQ(pe_memory_locate_sections(img.memory.data(), img.memory.size(), names, s), EFI_SUCCESS);
        EXPECT_EQ(s[0].virtual_size, 0x3000u);
        // VirtualSize is 0x3000 but the file holds only 0x200 bytes for the section; a reader of
        // the raw data must not go beyond those.
        EXPECT_EQ(s[0].raw_size, 0x200u);
        EXPECT_EQ(s[0].raw_offset, img.sections[0].pointer_to_raw_data);
        EXPECT_EQ(s[0].virtual_address, img.sections[0].virtual_address);
        EXPECT_EQ(s[1].virtual_size, 0x10u);
        // The reverse case: 0x400 raw bytes hold 0x10 bytes of contents, and the padding after
        // them is not reported as part of the section.
        EXPECT_EQ(s[1].raw_size, 0x10u);
}

TEST_F(PeTest, LocateWithoutAnImageOrNames) {
        PeImage img = fake::build_pe(two_sections());
        const PeSectionHeader *table = table_of(img);

        /* A table read from a file has no image behind it: spans are not checked. */
        PeBuilder far;
        far.section(".linux", bytes(0x10, 1));
        // The span ends at 0xFFFFFF00 + 0xFFFF = 0x1000FEFF plus 0xF0000000, that is 0x10000FEFF,
        // beyond both the image and 32 bits, so any span check would reject it.
        far.sections[0].virtual_address = 0xFFFFFF00;
        far.sections[0].virtual_size = 0xFFFF;
        PeImage far_img = fake::build_pe(far);
        const char *const linux_name[] = { ".linux", nullptr };
        PeSectionLocation s = {};
        // A null base with size 0 turns the span check off. The record then holds the header's
        // values as they are, and the caller must check them before using them as addresses.
        pe_locate_sections(table_of(far_img), 1, linux_name, nullptr, 0, &s);
        EXPECT_EQ(s.virtual_address, 0xFFFFFF00u);
        EXPECT_EQ(s.virtual_size, 0xFFFFu);

        /* With the image, the same header lies outside it. */
        s = {};
        // The record was zeroed just before. Without that, the values of the earlier call would
        // still be there and a skipped header would look like a find.
        pe_locate_sections(table_of(far_img), 1, linux_name, far_img.memory.data(), far_img.memory.size(), &s);
        EXPECT_EQ(s.virtual_size, 0u);

        const char *const none[] = { nullptr };
        const char *const text[] = { ".text", nullptr };
        PeSectionLocation r = UNTOUCHED;
        // A list holding just the terminator asks for nothing, so the single record is not
        // written.
        pe_locate_sections(table, 2, none, img.memory.data(), img.memory.size(), &r);
        EXPECT_TRUE(same(r, UNTOUCHED));
        // A null table is allowed as long as the count is 0; ArgumentAssertions has the same call
        // with count 1, which halts.
        pe_locate_sections(nullptr, 0, text, img.memory.data(), img.memory.size(), &r);
        EXPECT_TRUE(same(r, UNTOUCHED));
        // The count decides, not the pointer: the table really has .text, but with 0 headers it
        // must not be looked at.
        pe_locate_sections(table, 0, text, img.memory.data(), img.memory.size(), &r);
        EXPECT_TRUE(same(r, UNTOUCHED));
}

TEST_F(PeTest, SpansThatWrapTheAddressSpaceAreSkipped) {
        /* An image whose base lies near the top of the address space: only the headers are read,
         * from a table elsewhere. */
        PeBuilder b;
        // Both headers have the same name so that the search can go on. Seen from the base below,
        // the first starts at 0x1000 and wraps to address 0xEFF, while the second covers 0x20 to
        // 0x30 and still ends 0xD0 below UINTPTR_MAX.
        b.sections = {
                { ".linux", bytes(0x10, 1), 0x100, 0x1000 },
                { ".linux", bytes(0x10, 2), 0x10, 0x20 },
        };
        PeImage img = fake::build_pe(b);
        const void *top = (const void *) (UINTPTR_MAX - 0x100);
        const char *const names[] = { ".linux", nullptr };
        PeSectionLocation s = {};
        // With the size at SIZE_MAX the comparison with the image's length rejects nothing, so
        // only the check for address wrap-around can drop the first header.
        pe_locate_sections(table_of(img), 2, names, top, SIZE_MAX, &s);
        EXPECT_EQ(s.virtual_address, 0x20u);
        EXPECT_EQ(s.virtual_size, 0x10u);
}

TEST_F(PeTest, MemoryLocateChecksHeadersFirst) {
        PeBuilder b = two_sections();
        // The sections are intact and .text is there, so the machine field alone must stop the
        // lookup before it writes a record.
        b.machine = 0;
        PeImage img = fake::build_pe(b);
        const char *const names[] = { ".text", nullptr };
        PeSectionLocation s = UNTOUCHED;
        EXPECT_EQ(pe_memory_locate_sections(img.memory.data(), img.memory.size(), names, &s), EFI_LOAD_ERROR);
        EXPECT_TRUE(same(s, UNTOUCHED));

        /* A second lookup keeps what the first found and overwrites only its own finds. */
        PeImage a = fake::build_pe(two_sections());
        const char *const both[] = { ".text", ".data", nullptr };
        // One set of records is used for both lookups below and is not reset between them.
        PeSectionLocation r[2] = {};
        ASSERT_EQ(pe_memory_locate_sections(a.memory.data(), a.memory.size(), both, r), EFI_SUCCESS);
        PeBuilder other;
        // Size 0x99 and address 0x5000 differ from those of the first image's .data, so a record
        // that was not overwritten is noticed.
        other.section(".data", bytes(0x99, 3));
        other.sections[0].virtual_address = 0x5000;
        PeImage o = fake::build_pe(other);
        ASSERT_EQ(pe_memory_locate_sections(o.memory.data(), o.memory.size(), both, r), EFI_SUCCESS);
        // The second image has no .text, so this record must still describe the first image. After
        // such an overlay the records can belong to different images, and the caller has to keep
        // track of which.
        EXPECT_TRUE(same(r[0], location_of(a, 0)));
        EXPECT_TRUE(same(r[1], location_of(o, 0)));
}

// A .profile header starts a profile, which runs up to the next .profile or the end of the table;
// everything before the first one is the base. Here headers 0 and 1 are the base, 2 and 3 are
// profile 0, and 4 to 6 are profile 1.
TEST_F(PeTest, Profiles) {
        /* A, .profile, B, .profile, C, plus ".x" in the base and in profile 1. */
        PeBuilder b;
        // Each section has its own size, 0x10 to 0x16, so taking the wrong one of two equal names
        // shows in the record.
        b.section(".a", bytes(0x10, 1))
                .section(".x", bytes(0x11, 2))
                .section(".profile", bytes(0x12, 3))
                .section(".b", bytes(0x13, 4))
                .section(".profile", bytes(0x14, 5))
                .section(".c", bytes(0x15, 6))
                .section(".x", bytes(0x16, 7));
        PeImage img = fake::build_pe(b);
        const char *const names[] = { ".a", ".b", ".c", ".x", ".profile", nullptr };

        struct Row {
                // UINT32_MAX asks for the base and other values are profile numbers from 0.
                // UINT32_MAX - 1 is the largest of those and must simply not be found, as must 2,
                // the first number after the last profile.
                uint32_t profile;
                EFI_STATUS expected;
                // The order is that of names. The .profile header belongs to the profile it opens,
                // so the base does not find it, and profile 1 finds header 4 and not header 2.
                std::vector<int> found; /* per name, the header that answers, -1 for none */
        } rows[] = {
                { UINT32_MAX, EFI_SUCCESS, { 0, -1, -1, 1, -1 } },
                { 0, EFI_SUCCESS, { -1, 3, -1, -1, 2 } },
                { 1, EFI_SUCCESS, { -1, -1, 5, 6, 4 } },
                { 2, EFI_NOT_FOUND, { -1, -1, -1, -1, -1 } },
                { UINT32_MAX - 1, EFI_NOT_FOUND, { -1, -1, -1, -1, -1 } },
        };
        for (const Row &r : rows) {
                PeSectionLocation s[5] = { UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED };
                // The 7 is the full number of headers; the function itself narrows the table to
                // the wanted part. EFI_NOT_FOUND means that the profile does not exist, and then
                // no record is touched.
                EXPECT_EQ(pe_locate_profile_sections(table_of(img), 7, names, r.profile, img.memory.data(),
                                                     img.memory.size(), s),
                          r.expected)
                        << r.profile;
                for (size_t i = 0; i < 5; i++) {
                        PeSectionLocation want = r.found[i] < 0 ? UNTOUCHED : location_of(img, r.found[i]);
                        EXPECT_TRUE(same(s[i], want)) << "profile " << r.profile << " name " << names[i] << ": "
                                                      << describe(s[i]);
                }
        }

        /* The road's overlay: base first, then the chosen profile over the same records. */
        PeSectionLocation s[5] = {};
        ASSERT_EQ(pe_locate_profile_sections(table_of(img), 7, names, UINT32_MAX, img.memory.data(),
                                             img.memory.size(), s),
                  EFI_SUCCESS);
        // The records are not cleared between the calls, since what the profile lacks has to
        // remain from the base. The order matters: run the other way round, the base's .x would
        // replace the profile's.
        ASSERT_EQ(pe_locate_profile_sections(table_of(img), 7, names, 1, img.memory.data(), img.memory.size(), s),
                  EFI_SUCCESS);
        EXPECT_TRUE(same(s[0], location_of(img, 0))); /* only in the base */
        // .b is in profile 0, which took part in neither call, so its record keeps its initial
        // zero.
        EXPECT_EQ(s[1].virtual_size, 0u);
        EXPECT_TRUE(same(s[2], location_of(img, 5)));
        EXPECT_TRUE(same(s[3], location_of(img, 6))); /* the profile's replaces the base's */
        // The base call leaves this record empty, so a filled .profile record also tells that a
        // profile was applied.
        EXPECT_TRUE(same(s[4], location_of(img, 4)));
        EXPECT_EQ(fw.con_out.text(), "");
}

// The borders of the base and profile ranges: a table without any .profile, one that starts with
// it, and no table at all.
TEST_F(PeTest, ProfileEdges) {
        const char *const names[] = { ".a", ".profile", nullptr };

        /* No ".profile": the base is the whole table, and profile 0 does not exist. */
        PeBuilder plain;
        plain.section(".text", bytes(4, 1)).section(".a", bytes(4, 2));
        PeImage p = fake::build_pe(plain);
        PeSectionLocation s[2] = {};
        EXPECT_EQ(pe_locate_profile_sections(table_of(p), 2, names, UINT32_MAX, p.memory.data(), p.memory.size(), s),
                  EFI_SUCCESS);
        EXPECT_TRUE(same(s[0], location_of(p, 1)));
        // Only a .profile header creates a profile. Profile 0 is not another name for the base, so
        // a caller has to ask for the base with UINT32_MAX.
        EXPECT_EQ(pe_locate_profile_sections(table_of(p), 2, names, 0, p.memory.data(), p.memory.size(), s),
                  EFI_NOT_FOUND);

        /* ".profile" first: an empty base, and profile 0 starts at header 0. */
        PeBuilder first;
        first.section(".profile", bytes(4, 1)).section(".a", bytes(4, 2));
        PeImage f = fake::build_pe(first);
        PeSectionLocation t[2] = { UNTOUCHED, UNTOUCHED };
        // An empty base is still a base: the status is EFI_SUCCESS although nothing is found,
        // unlike a missing profile, which gives EFI_NOT_FOUND.
        EXPECT_EQ(pe_locate_profile_sections(table_of(f), 2, names, UINT32_MAX, f.memory.data(), f.memory.size(), t),
                  EFI_SUCCESS);
        EXPECT_TRUE(same(t[0], UNTOUCHED));
        EXPECT_TRUE(same(t[1], UNTOUCHED));
        EXPECT_EQ(pe_locate_profile_sections(table_of(f), 2, names, 0, f.memory.data(), f.memory.size(), t),
                  EFI_SUCCESS);
        EXPECT_TRUE(same(t[0], location_of(f, 1)));
        EXPECT_TRUE(same(t[1], location_of(f, 0)));

        /* No table at all. */
        PeSectionLocation u = UNTOUCHED;
        EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, names, UINT32_MAX, nullptr, 0, &u), EFI_NOT_FOUND);
        EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, names, 0, nullptr, 0, &u), EFI_NOT_FOUND);
        // A table pointer with no headers is accepted for a profile number. The same call with
        // UINT32_MAX halts, as ArgumentAssertions checks, whereas a null table gives EFI_NOT_FOUND
        // for both.
        EXPECT_EQ(pe_locate_profile_sections(table_of(f), 0, names, 0, nullptr, 0, &u), EFI_NOT_FOUND);
        EXPECT_TRUE(same(u, UNTOUCHED));
}

// An entry names its string by an offset from the start of the section. The string counts only if
// the descriptor fits, the offset is neither 0 nor at or past the end, and a NUL follows before
// the section ends.
TEST_F(PeTest, HwidCompatibleString) {
        /* Two entries, the end of the list, then the strings. */
        std::vector<uint8_t> hwids(3 * sizeof(HwidEntry), 0);
        const std::string board = "vendor,board-a";
        hwids.insert(hwids.end(), board.begin(), board.end());
        hwids.push_back(0);
        const size_t board_offset = 3 * sizeof(HwidEntry);
        const std::string unterminated = "vendor,cut";
        hwids.insert(hwids.end(), unterminated.begin(), unterminated.end());
        // The board name has 14 characters and a NUL, so the second string starts 15 bytes after
        // it. That string has no NUL and is the last thing in the section.
        const size_t cut_offset = board_offset + board.size() + 1;

        struct Row {
                const char *what;
                uint32_t descriptor, offset;
                const char *expected;
        } rows[] = {
                { "names a string", HWID_ENTRY_DESCRIPTOR, (uint32_t) board_offset, "vendor,board-a" },
                { "offset 0", HWID_ENTRY_DESCRIPTOR, 0, nullptr },
                { "other descriptor", 0x1000001D, (uint32_t) board_offset, nullptr },
                { "string runs past the section", HWID_ENTRY_DESCRIPTOR, (uint32_t) cut_offset, nullptr },
                { "offset at the end", HWID_ENTRY_DESCRIPTOR, (uint32_t) hwids.size(), nullptr },
                { "offset past the end", HWID_ENTRY_DESCRIPTOR, 0xFFFFFFFF, nullptr },
                { "the empty string", HWID_ENTRY_DESCRIPTOR, (uint32_t) (board_offset + board.size()),
                  "" },
        };
        /* Exactly the section's bytes, so that the sanitizer sees a read past them. */
        std::unique_ptr<uint8_t[]> exact(new uint8_t[hwids.size()]);
        std::copy(hwids.begin(), hwids.end(), exact.get());
        for (const Row &r : rows) {
                // The entry is a separate object, so each row can set its descriptor and offset
                // freely while the section's bytes stay the same.
                HwidEntry e = {};
                e.descriptor = r.descriptor;
                e.compatible_offset = r.offset;
                const char *got = pe_hwid_compatible(exact.get(), hwids.size(), &e);
                // An empty string and no string are different results: the offset of the board
                // name's own NUL yields a valid pointer to "", which must not be mistaken for
                // null.
                if (r.expected)
                        EXPECT_STREQ(got, r.expected) << r.what;
                else
                        EXPECT_EQ(got, nullptr) << r.what;
        }

        HwidEntry e = { HWID_ENTRY_DESCRIPTOR, {}, 0, (uint32_t) board_offset };
        // A missing section or entry gives null and does not halt, unlike null arguments to the
        // table lookups in this file.
        EXPECT_EQ(pe_hwid_compatible(nullptr, hwids.size(), &e), nullptr);
        EXPECT_EQ(pe_hwid_compatible(hwids.data(), hwids.size(), nullptr), nullptr);
}

/* The .dtbauto candidates judged by the firmware's devicetree: in table order, the first that
 * names the firmware's board wins; candidates for other boards and broken blobs are passed over
 * without a message. */
TEST_F(PeTest, DtbautoByFirmwareDevicetree) {
        const std::vector<uint8_t> other = fake::fdt_with_compatible({ "other,board" });
        // This blob names the firmware's board, so only its broken magic keeps it from being
        // chosen. It comes before the good candidate: if the magic were ignored, section 2 would
        // be taken where 3 is expected.
        std::vector<uint8_t> bad = fake::fdt_with_compatible({ "vendor,board-a" });
        fake::fdt_set(bad, fake::FDT_MAGIC_AT, 0xfeedd00d);
        const std::vector<uint8_t> match = fake::fdt_with_compatible({ "vendor,board-a", "vendor,soc" });
        // Names the same board as the match but comes after it, to show that the first match in
        // table order is kept and a later one does not replace it.
        const std::vector<uint8_t> later = fake::fdt_with_compatible({ "vendor,board-a" });
        PeBuilder b;
        // Header indexes, as used by the rows below: 1 is for another board, 2 is broken, 3 is the
        // match, 4 the later match, and 5 the plain .dtb.
        b.section(".text", bytes(0x30, 0xC3))
                .section(".dtbauto", other)
                .section(".dtbauto", bad)
                .section(".dtbauto", match)
                .section(".dtbauto", later)
                .section(".dtb", later);
        PeImage img = fake::build_pe(b);
        static const char *const names[] = { ".dtbauto", ".dtb", nullptr };

        const std::vector<uint8_t> board_a = fake::fdt_with_compatible({ "vendor,board-a" });
        const std::vector<uint8_t> board_x = fake::fdt_with_compatible({ "vendor,board-x" });
        const std::vector<uint8_t> unusable = fake::fdt_with_compatible({});
        struct Row {
                const char *what;
                const std::vector<uint8_t> *firmware; /* null: no devicetree table */
                std::optional<size_t> chosen;         /* the section taken for .dtbauto */
        } rows[] = {
                { "the firmware's board", &board_a, 3 },
                { "no candidate for the firmware's board", &board_x, std::nullopt },
                /* Without a usable firmware devicetree the hardware IDs decide, and this image
                 * has none. */
                { "firmware devicetree without compatible", &unusable, std::nullopt },
                { "no firmware devicetree", nullptr, std::nullopt },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // Drops the previous row's devicetree. The sync has to follow a change made
                // directly to config_tables, so that the firmware's tables reflect it.
                fw.config_tables.clear();
                fw.sync_config_tables();
                // Words and not bytes, so the blob is aligned to 4. Declared outside the branch
                // because the configuration table refers to this memory until the lookup is done.
                std::vector<uint32_t> aligned;
                if (r.firmware) {
                        // Rounds up with at least one spare byte: a blob of 101 bytes gets 101 / 4
                        // + 1 = 26 words, or 104 bytes.
                        aligned.resize(r.firmware->size() / 4 + 1);
                        memcpy(aligned.data(), r.firmware->data(), r.firmware->size());
                        fw.add_config_table(DtbTableGuid, aligned.data());
                }
                PeSectionLocation s[2] = {};
                // The status stays EFI_SUCCESS when no candidate fits; only the zero VirtualSize
                // of the .dtbauto record tells.
                ASSERT_EQ(pe_memory_locate_sections(img.memory.data(), img.memory.size(), names, s), EFI_SUCCESS);
                if (r.chosen)
                        EXPECT_TRUE(same(s[0], location_of(img, *r.chosen))) << describe(s[0]);
                else
                        EXPECT_EQ(s[0].virtual_size, 0u) << describe(s[0]);
                // The plain .dtb is looked up by name alone and is found whatever became of
                // .dtbauto, so a caller can fall back on it.
                EXPECT_TRUE(same(s[1], location_of(img, 5)));
                EXPECT_EQ(log_count, 0u) << fw.con_out.text();
        }
        // The buffer behind a row's devicetree is freed with the row, so no table may remain that
        // refers to it.
        fw.config_tables.clear();
        fw.sync_config_tables();
}

namespace {

std::vector<uint8_t> compat_entry(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
        // Fields are written byte by byte, low byte first: machine 0xAA64 becomes 64 AA.
        std::vector<uint8_t> e = { type, size, (uint8_t) machine, (uint8_t) (machine >> 8) };
        // The entry point follows in the same order, so 0x1000 becomes 00 10 00 00 and a full
        // entry has 8 bytes.
        for (int i = 0; i < 4; i++)
                e.push_back((uint8_t) (entry >> (8 * i)));
        // The bytes are made to agree with the declared size. Size 12 gets 4 zero bytes at the
        // end, size 6 keeps the low half of the entry point, and size 0 leaves just the first 4
        // bytes.
        e.resize(std::max<size_t>(size, 4), 0); /* short sizes still carry their type and size */
        return e;
}

// Entries are packed without padding, because the reader steps from one to the next by the size
// each declares.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> r;
        for (const auto &p : parts)
                r.insert(r.end(), p.begin(), p.end());
        return r;
}

} // namespace

// An arm64 image is accepted with address 0, even if it has a .compat section. An image of machine
// 0 needs an entry in .compat for arm64, and the result is that entry's point. Other machines are
// a load error. Machine 0 is thus judged differently here than by pe_section_table_from_base,
// which refuses it.
TEST_F(PeTest, KernelInfo) {
        const uint16_t ARM = 0xAA64, X64 = 0x8664;
        struct Row {
                const char *what;
                uint16_t machine, major;
                // Entries are tried in order. Those with another type or machine, or too short,
                // are stepped over by their own size: after one of 6 bytes the next starts at
                // offset 6. Type 0 ends the list, and so does size 0, which could not advance. The
                // first fitting entry decides, so entry point 0 there gives EFI_UNSUPPORTED
                // although a usable entry follows.
                std::optional<std::vector<uint8_t>> compat; /* the .compat section's bytes */
                EFI_STATUS expected;
                // An entry point must lie below SizeOfImage, 0x3000 in these images: 0x2FFF is the
                // last one accepted and 0x3000 itself is refused.
                uint32_t address;
        } rows[] = {
                { "arm64", ARM, 1, std::nullopt, EFI_SUCCESS, 0 },
                { "arm64 with a .compat", ARM, 1, compat_entry(1, 8, ARM, 0x1000), EFI_SUCCESS, 0 },
                { "arm64, image version 0", ARM, 0, std::nullopt, EFI_UNSUPPORTED, 0 },
                { "machine 0, image version 0", 0, 0, compat_entry(1, 8, ARM, 0x1000), EFI_UNSUPPORTED, 0 },
                { "machine 0 without .compat", 0, 1, std::nullopt, EFI_UNSUPPORTED, 0 },
                { "machine 0, .compat of 6 bytes", 0, 1, std::vector<uint8_t>{ 1, 6, 0x64, 0xAA, 0, 0x10 },
                  EFI_UNSUPPORTED, 0 },
                { "other type, then an entry", 0, 1,
                  join({ compat_entry(2, 8, ARM, 0x2000), compat_entry(1, 8, ARM, 0x1000) }), EFI_SUCCESS, 0x1000 },
                { "entry for another machine stepped over", 0, 1,
                  join({ compat_entry(1, 8, X64, 0x2000), compat_entry(1, 8, ARM, 0x1800) }), EFI_SUCCESS, 0x1800 },
                { "entry of size 6 stepped over", 0, 1,
                  join({ compat_entry(1, 6, ARM, 0), compat_entry(1, 8, ARM, 0x1400) }), EFI_SUCCESS, 0x1400 },
                { "longer entry", 0, 1, compat_entry(1, 12, ARM, 0x1000), EFI_SUCCESS, 0x1000 },
                { "end of list", 0, 1, join({ compat_entry(0, 8, 0, 0), compat_entry(1, 8, ARM, 0x1000) }),
                  EFI_UNSUPPORTED, 0 },
                { "entry of size 0", 0, 1, join({ compat_entry(2, 0, 0, 0), bytes(8, 0) }), EFI_UNSUPPORTED, 0 },
                { "entry running past the section", 0, 1, std::vector<uint8_t>{ 1, 9, 0x64, 0xAA, 0, 0x10, 0, 0 },
                  EFI_UNSUPPORTED, 0 },
                { "short last entry", 0, 1, join({ compat_entry(2, 8, 0, 0), compat_entry(1, 4, ARM, 0) }),
                  EFI_UNSUPPORTED, 0 },
                { "first fitting entry has entry point 0", 0, 1,
                  join({ compat_entry(1, 8, ARM, 0), compat_entry(1, 8, ARM, 0x1000) }), EFI_UNSUPPORTED, 0 },
                { "entry point at SizeOfImage", 0, 1, compat_entry(1, 8, ARM, 0x3000), EFI_UNSUPPORTED, 0 },
                { "entry point at the last byte of the image", 0, 1, compat_entry(1, 8, ARM, 0x2FFF), EFI_SUCCESS,
                  0x2FFF },
                { "machine x64", X64, 1, compat_entry(1, 8, ARM, 0x1000), EFI_LOAD_ERROR, 0 },
                { "machine i386", 0x14C, 1, std::nullopt, EFI_LOAD_ERROR, 0 },
        };
        for (const Row &r : rows) {
                PeBuilder b;
                b.machine = r.machine;
                b.major_image_version = r.major;
                b.section(".text", bytes(0x100, 0xC3));
                if (r.compat) {
                        /* Trailing zero padding in memory would read as an end of list: the
                         * section is exactly the entries. */
                        b.section(".compat", *r.compat);
                        // Must follow the section call, since it changes the section added last.
                        // At 0x2800 the entries still lie inside the 0x3000 bytes of the image.
                        b.sections.back().virtual_address = 0x2800;
                }
                // Fixed here so that the limit for entry points does not depend on which sections
                // a row has.
                b.size_of_image = 0x3000;
                PeImage img = fake::build_pe(b);

                uint32_t address = 0xAAAAAAAA;
                EXPECT_EQ(pe_kernel_info(img.memory.data(), img.memory.size(), &address), r.expected) << r.what;
                // A refused image leaves the caller's address as it was. The value set above is
                // not 0, because 0 is a genuine result for a plain arm64 image.
                EXPECT_EQ(address, r.expected == EFI_SUCCESS ? r.address : 0xAAAAAAAA) << r.what;
        }
}

TEST_F(PeTest, KernelInfoStaysWithinTheBuffer) {
        PeBuilder b;
        // Machine 0 makes the result depend on .compat, so that the buffer's end can be tested
        // against that section as well as against the headers.
        b.machine = 0;
        b.section(".text", bytes(0x100, 0xC3)).section(".compat", compat_entry(1, 8, 0xAA64, 0x1000));
        PeImage img = fake::build_pe(b);
        // The section holds one entry of 8 bytes, so its last byte is the last one the function
        // needs.
        const size_t compat_end = img.sections[1].virtual_address + 8;
        struct Row {
                // SizeOfImage takes bytes 56 to 59 of the optional header, so 59 bytes are one too
                // few. Cuts within the headers or the table are load errors; once those are whole,
                // a .compat that does not fit counts as absent and the status becomes
                // EFI_UNSUPPORTED.
                size_t size;
                EFI_STATUS expected;
        } rows[] = {
                { 64, EFI_LOAD_ERROR },
                { img.optional_header_offset + 2, EFI_LOAD_ERROR },  /* no MajorImageVersion */
                { img.optional_header_offset + 59, EFI_LOAD_ERROR }, /* no whole SizeOfImage */
                { img.section_header_offset(1), EFI_LOAD_ERROR },    /* table cut short */
                { compat_end - 1, EFI_UNSUPPORTED },                 /* .compat outside the buffer */
                { compat_end, EFI_SUCCESS },
        };
        for (const Row &r : rows) {
                std::vector<uint8_t> cut(img.memory.begin(), img.memory.begin() + r.size);
                uint32_t address = 0;
                EXPECT_EQ(pe_kernel_info(cut.data(), cut.size(), &address), r.expected) << r.size;
        }
}

TEST_F(PeTest, ArgumentAssertions) {
        // These are static so that the lambdas below can use them without capturing anything.
        static PeImage img = fake::build_pe(two_sections());
        static const char *const names[] = { ".text", nullptr };
        static const char *const dtbauto[] = { ".dtbauto", nullptr };
        static PeSectionLocation s[1];
        static const PeSectionHeader *table;
        static size_t n;
        static uint32_t address;

        struct Row {
                // The exact text of the assertion in pe.cpp. Where other arguments would also be
                // refused, the assertion has to come first: an image of size 1 would otherwise
                // just return EFI_LOAD_ERROR. For .dtbauto it is the requested name that demands
                // an image, since this table has no such section.
                const char *expr;
                std::function<void()> fn;
        } rows[] = {
                { "base", [] { pe_section_table_from_base(nullptr, 0, &table, &n); } },
                { "ret_section_table", [] { pe_section_table_from_base(img.memory.data(), 1, nullptr, &n); } },
                { "ret_n_section_table", [] { pe_section_table_from_base(img.memory.data(), 1, &table, nullptr); } },
                { "section_table || n_section_table == 0", [] { pe_locate_sections(nullptr, 1, names, nullptr, 0, s); } },
                { "section_names", [] { pe_locate_sections(table_of(img), 2, nullptr, nullptr, 0, s); } },
                { "sections", [] { pe_locate_sections(table_of(img), 2, names, nullptr, 0, nullptr); } },
                { "validate_base != 0", [] { pe_locate_sections(table_of(img), 2, dtbauto, nullptr, 0, s); } },
                { "base", [] { pe_memory_locate_sections(nullptr, 0, names, s); } },
                { "section_table || n_section_table == 0",
                  [] { pe_locate_profile_sections(nullptr, 1, names, 0, nullptr, 0, s); } },
                { "section_names", [] { pe_locate_profile_sections(table_of(img), 2, nullptr, 0, nullptr, 0, s); } },
                { "sections", [] { pe_locate_profile_sections(table_of(img), 2, names, 0, nullptr, 0, nullptr); } },
                { "n_section_table > 0",
                  [] { pe_locate_profile_sections(table_of(img), 0, names, UINT32_MAX, nullptr, 0, s); } },
                { "base", [] { pe_kernel_info(nullptr, 0, &address); } },
                { "ret_compat_address", [] { pe_kernel_info(img.memory.data(), img.memory.size(), nullptr); } },
        };
        for (const Row &r : rows)
                expect_assertion(r.expr, r.fn);
}

/* The section table read from a file on a volume. Each row puts one file on a fresh volume and
 * opens it the way a caller would. */
TEST_F(PeTest, SectionTableFromFile) {
        // Unqualified, build_pe is found through its argument, whose type lives in namespace fake.
        PeImage good = build_pe(two_sections());
        // The two headers as they stand in the file, to be compared with the copy that the
        // function returns.
        std::vector<uint8_t> table(good.file.begin() + good.section_table_offset,
                                   good.file.begin() + good.section_header_offset(2));
        auto cut = [&](size_t n) { return std::vector<uint8_t>(good.file.begin(), good.file.begin() + n); };
        // Builds the image again for each patch, so good stays intact. The rows may still use
        // good's offsets, because both come from the same builder.
        auto patched = [&](size_t offset, std::vector<uint8_t> b) {
                PeImage img = build_pe(two_sections());
                img.patch(offset, b);
                return img.file;
        };

        struct Row {
                const char *what;
                std::vector<uint8_t> data;
                std::function<void(fake::FileNode &)> tweak;
                // Failing calls pass on the file system's own status, while bad contents and reads
                // that succeed with too few bytes become EFI_LOAD_ERROR.
                EFI_STATUS expected;
        } rows[] = {
                { "valid", good.file, nullptr, EFI_SUCCESS },
                { "shorter than a DOS header", cut(63), nullptr, EFI_LOAD_ERROR },
                { "bad MZ", patched(0, { 'Z', 'M' }), nullptr, EFI_LOAD_ERROR },
                { "e_lfanew below 64", patched(0x3C, { 63, 0, 0, 0 }), nullptr, EFI_LOAD_ERROR },
                { "cut inside the optional header", cut(good.pe_offset + 95), nullptr, EFI_LOAD_ERROR },
                { "bad signature", patched(good.pe_offset, { 'P', 'X', 0, 0 }), nullptr, EFI_LOAD_ERROR },
                { "machine 0", patched(good.machine_offset(), { 0, 0 }), nullptr, EFI_LOAD_ERROR },
                { "no sections", patched(good.number_of_sections_offset(), { 0, 0 }), nullptr, EFI_LOAD_ERROR },
                { "bad magic", patched(good.magic_offset(), { 0x0B, 0x03 }), nullptr, EFI_LOAD_ERROR },
                { "cut inside the section table", cut(good.section_header_offset(2) - 1), nullptr, EFI_LOAD_ERROR },
                { "DOS header read fails", good.file, [](fake::FileNode &n) { n.fail_read_at = 0; }, EFI_DEVICE_ERROR },
                { "PE header read fails", good.file, [](fake::FileNode &n) { n.fail_read_at = 1; }, EFI_DEVICE_ERROR },
                { "table read fails", good.file,
                  [](fake::FileNode &n) {
                          // Reads are counted from 0: the DOS header, the PE header, then the
                          // table. Merging or splitting reads in the function shifts these
                          // numbers.
                          n.fail_read_at = 2;
                          // A status other than the EFI_DEVICE_ERROR seen in the rows above, to
                          // show that the function returns what the read reported and not a fixed
                          // error.
                          n.read_status = EFI_VOLUME_CORRUPTED;
                  },
                  EFI_VOLUME_CORRUPTED },
                { "SetPosition fails", good.file, [](fake::FileNode &n) { n.set_position_status = EFI_NO_MEDIA; },
                  EFI_NO_MEDIA },
                { "reads come short", good.file, [](fake::FileNode &n) { n.max_read = 16; }, EFI_LOAD_ERROR },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                fake::Volume &v = fw.files.add_volume();
                fake::FileNode &node = v.add_file(u"\\image.efi", r.data);
                if (r.tweak)
                        r.tweak(node);

                EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
                ASSERT_EQ(open_volume(v.handle, &root), EFI_SUCCESS);
                // Open takes a pointer to non-const characters, hence the cast on the literal.
                ASSERT_EQ(root->Open(root, &file, (char16_t *) u"\\image.efi", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

                PeSectionHeader *sections = (PeSectionHeader *) 0x1;
                size_t n = 12345;
                EXPECT_EQ(pe_section_table_from_file(file, &sections, &n), r.expected);
                if (r.expected == EFI_SUCCESS) {
                        // Stops the test if the count is wrong, because the comparison below reads
                        // two whole headers from the result.
                        ASSERT_EQ(n, 2u);
                        // Unlike the lookup in memory, this one returns a copy from the pool; it
                        // belongs to the caller, who must free it.
                        EXPECT_TRUE(fw.memory.is_pool(sections));
                        EXPECT_EQ(memcmp(sections, table.data(), table.size()), 0);
                        free_pool(sections);
                } else {
                        /* Outputs are written only on success, and nothing stays allocated. */
                        EXPECT_EQ(sections, (PeSectionHeader *) 0x1);
                        EXPECT_EQ(n, 12345u);
                }
                // Holds for success, after the free above, and for each failure, including a table
                // read that fails once its buffer may already exist.
                EXPECT_EQ(fw.memory.pool.size(), 0u);
                file->Close(file);
                root->Close(root);
        }
}

TEST_F(PeTest, SectionTableFromFileArguments) {
        PeSectionHeader *t;
        size_t n;
        expect_assertion("handle", [&] { pe_section_table_from_file(nullptr, &t, &n); });
        // All its function pointers are null, so the assertions must come before the first call
        // through the handle.
        EFI_FILE_PROTOCOL dummy{};
        expect_assertion("ret_section_table", [&] { pe_section_table_from_file(&dummy, nullptr, &n); });
        expect_assertion("ret_n_section_table", [&] { pe_section_table_from_file(&dummy, &t, nullptr); });
}
