/* SMBIOS access on tables built by the fake firmware: the two entry points and their refusals,
 * the structure walk on well-formed and hostile tables, strings, OEM strings, the identification
 * strings and the virtual-machine bit. Every published table ends at an inaccessible page, so a
 * read past its declared end fails the test by a fault. */
#include <array>
#include <string>

#include "fake-firmware.h"
#include "tpm-events.h"

#include "smbios.h"
#include "cmdline.h"
#include "efi-string.h"
#include "util.h"

namespace {

// Turns a null pointer into the text "(null)", so that expectations can be kept as plain C strings
// and a mismatch prints readably. Null and the empty string stay distinct, which the OEM string
// rows rely on: "io.trelvex.x=" gives "", a name that is not found gives "(null)".
std::string str(const char *s) {
        return s ? std::string(s) : std::string("(null)");
}

} // namespace

// Each test fills the fake's table, marks an entry point as present and calls publish() last. Only
// then does it call the lookups, which take no table argument and find it through the fake
// firmware.
class SmbiosTest : public FirmwareTest {
protected:
        fake::Smbios &smbios = fw.smbios;

        /* A table of a system information structure whose manufacturer tells which was read. */
        void manufacturer_table(const std::string &manufacturer) {
                // The builder methods append to the table, so without this a second call would
                // leave the earlier type 1 structure in front, and that is the one a lookup would
                // return.
                smbios.table.clear();
                smbios.system_information(manufacturer, "P", "S", "F").end_of_table();
        }
        // Yields "(null)" both when no table is reachable and when the table holds no usable type
        // 1 structure, so a refused entry point shows up as that text.
        std::string manufacturer() {
                SmbiosRawInfo info;
                smbios_raw_info_populate(&info);
                return str(info.manufacturer);
        }
};

TEST_F(SmbiosTest, EntryPoints) {
        // An unset optional leaves the field to the fake, while a set one is published as it is,
        // zero included. By the SMBIOS standard the 3.x entry point has 24 bytes and the 2.x one
        // 31: lengths of 25 and 32 are just too long and refused, shorter ones pass. In the
        // wrapping row the table starts 4 bytes below the highest address, so start plus size
        // overflows.
        struct Row {
                const char *name;
                bool v3, v2;
                std::string anchor3, anchor2;
                std::optional<uint8_t> length3, length2;
                std::optional<uint64_t> address3, address2;
                const char *expected; /* "3" or "2": the table the lookup read; "(null)": none */
        } rows[] = {
                { "3.x alone", true, false, "", "", {}, {}, {}, {}, "3" },
                { "2.x alone", false, true, "", "", {}, {}, {}, {}, "2" },
                { "both: 3.x wins", true, true, "", "", {}, {}, {}, {}, "3" },
                { "3.x length 25 falls back to 2.x", true, true, "", "", 25, {}, {}, {}, "2" },
                { "3.x length 20 is accepted", true, true, "", "", 20, {}, {}, {}, "3" },
                { "3.x length 25 alone", true, false, "", "", 25, {}, {}, {}, "(null)" },
                { "3.x bad anchor falls back", true, true, "_SM2_", "", {}, {}, {}, {}, "2" },
                { "3.x address 0 is used: no 2.x", true, true, "", "", {}, {}, 0, {}, "(null)" },
                { "2.x length 32", false, true, "", "", {}, 32, {}, {}, "(null)" },
                { "2.x length 0 is accepted", false, true, "", "", {}, 0, {}, {}, "2" },
                { "2.x bad anchor", false, true, "", "_SN_", {}, {}, {}, {}, "(null)" },
                { "2.x address 0", false, true, "", "", {}, {}, {}, 0, "(null)" },
                { "3.x table wrapping the address space", true, false, "", "", {}, {}, UINT64_MAX - 4, {}, "(null)" },
                { "none", false, false, "", "", {}, {}, {}, {}, "(null)" },
        };
        for (const Row &r : rows) {
                /* The two entry points lead to different tables: the 3.x one to the published
                 * table, the 2.x one to a second table of its own. */
                fake::Smbios other;
                // This object must live until the row's lookups are done, since the 2.x entry
                // point holds nothing but the address of its table. Its manufacturer "2" against
                // "3" in the main table shows which entry point was followed.
                other.system_information("2", "P", "S", "F").end_of_table();
                other.v3.present = true;
                other.publish();
                uint64_t other_address = (uint64_t) (uintptr_t) other.published_table();

                manufacturer_table("3");
                // The fields are presence, anchor, length, table size and address.
                smbios.v3 = { r.v3, r.anchor3, r.length3, {}, r.address3 };
                // The size is given explicitly because it has to describe the other table, not the
                // one this object publishes. The condition tests whether the optional is set, not
                // whether it is nonzero, so the "2.x address 0" row does publish a 0.
                smbios.v2 = { r.v2, r.anchor2, r.length2, other.table.size(), r.address2 ? r.address2 : other_address };
                // Drops what earlier rows registered. Otherwise a row that turns an entry point
                // off could still find the previous row's one and pass or fail for the wrong
                // reason.
                fw.config_tables.clear();
                fw.sync_config_tables();
                smbios.publish();

                EXPECT_EQ(manufacturer(), r.expected) << r.name;
                // An arbitrary nonzero start value, so that the check for 0 below proves a failed
                // lookup writes the size and does not merely leave it alone.
                size_t left = 1234;
                // Type 1 with at least 27 bytes is the form that reaches the SKU and family
                // fields; the structure built above satisfies it, so the result depends on the
                // entry points alone.
                const SmbiosHeader *h = smbios_find_structure(1, 27, &left);
                if (std::string(r.expected) == "(null)") {
                        EXPECT_EQ(h, nullptr) << r.name;
                        EXPECT_EQ(left, 0u) << r.name;
                } else
                        EXPECT_NE(h, nullptr) << r.name;
        }
}

TEST_F(SmbiosTest, ChecksumsAreNotRead) {
        /* The fake never computes the checksums; a table behind them is found all the same. */
        manufacturer_table("vendor");
        // Only the 2.x entry point is published here, so there is no 3.x one to hide a refusal of
        // this one.
        smbios.v2.present = true;
        smbios.publish();
        EXPECT_EQ(manufacturer(), "vendor");
}

TEST_F(SmbiosTest, FindStructureReportsWhatIsLeft) {
        smbios.bios_information(false).baseboard("B", "P").end_of_table();
        smbios.v3.present = true;
        smbios.publish();

        size_t left = 0;
        const SmbiosHeader *h = smbios_find_structure(2, 8, &left);
        ASSERT_NE(h, nullptr);
        // The BIOS information has 24 formatted bytes and no strings, and an empty string set
        // still takes two NULs, so the baseboard starts at offset 26.
        EXPECT_EQ((const uint8_t *) h - smbios.published_table(), 24 + 2);
        // The remaining size counts from the start of the found header to the end of the table,
        // not from the end of the structure. smbios_get_string() takes it in that sense.
        EXPECT_EQ(left, smbios.table.size() - (24 + 2));
        // The size output is optional, and leaving it out does not change the result.
        EXPECT_EQ(smbios_find_structure(2, 8, nullptr), h);

        /* Shorter than the minimum: not found, and no later one is looked at. */
        EXPECT_EQ(smbios_find_structure(2, 16, &left), nullptr);
        // The variable still held the nonzero size of the successful lookup, so this also shows
        // that a failure resets it.
        EXPECT_EQ(left, 0u);
        /* A type the table does not hold. */
        EXPECT_EQ(smbios_find_structure(4, 4, &left), nullptr);
}

TEST_F(SmbiosTest, Walk) {
        using B = std::vector<uint8_t>;
        // The hostile rows turn on where the string set begins and ends. With { 0x80, 2, 'a', 0, 0
        // } the strings start at offset 2, the double NUL is at 3 and 4, and the next structure
        // starts at 5. With { 0x80, 4, 0, 0, 0, 'a', 0, 0 } the NUL at offset 4 is followed by
        // 'a', so it does not close the set, and the next structure starts at 8.
        struct Row {
                const char *name;
                // Held by value: the builders in the rows are temporaries that are gone once the
                // array is initialised, so each table has to be copied out of them.
                B table;
                bool found; /* the type 2 structure, of at least 8 bytes */
        } rows[] = {
                { "after a structure without strings (two NULs)", fake::Smbios().structure(0x80, {}, {}).baseboard("B", "P").table, true },
                { "after a structure with strings", fake::Smbios().structure(0x80, { 1 }, { "x", "yy" }).baseboard("B", "P").table, true },
                { "end of table first", fake::Smbios().end_of_table().baseboard("B", "P").table, false },
                { "a first empty string is stepped over", fake::Smbios().raw({ 0x80, 4, 0, 0, 0, 'a', 0, 0 }).baseboard("B", "P").table, true },
                { "length below 4: strings sought right after it", fake::Smbios().raw({ 0x80, 2, 'a', 0, 0 }).baseboard("B", "P").table, true },
                { "length 0", fake::Smbios().raw({ 0x80, 0, 'a', 0, 'b', 0, 0 }).baseboard("B", "P").table, true },
                { "formatted length past the end", B{ 0x80, 200, 0, 0, 0, 0 }, false },
                { "wanted structure's length past the end", B{ 2, 200, 0, 0, 0, 0 }, false },
                { "string set without its double NUL", B{ 0x80, 4, 0, 0, 'a', 'b', 0, 'c', 'd' }, false },
                { "string without any NUL", B{ 0x80, 4, 0, 0, 'a', 'b', 'c' }, false },
                { "a structure ending exactly at the end", B{ 0x80, 4, 0, 0, 0, 0 }, false },
                { "fewer than 4 bytes", B{ 2, 8, 0 }, false },
                { "empty", B{}, false },
        };
        for (const Row &r : rows) {
                fake::Smbios &s = fw.smbios;
                s.table = r.table;
                // Assigning the whole entry point, not just its presence flag, also resets any
                // field override.
                s.v3 = { true };
                s.publish();
                // A nonzero start value, for the same reason as in the entry point test: a failed
                // walk has to write 0 itself.
                size_t left = 77;
                const SmbiosHeader *h = smbios_find_structure(2, 8, &left);
                EXPECT_EQ(h != nullptr, r.found) << r.name;
                if (h) {
                        // Reading both strings checks more than the type: a walk that landed a few
                        // bytes off could still meet a 2, but would not find these two strings
                        // behind it.
                        EXPECT_EQ(str(smbios_get_string(h, 1, left)), "B") << r.name;
                        EXPECT_EQ(str(smbios_get_string(h, 2, left)), "P") << r.name;
                } else
                        EXPECT_EQ(left, 0u) << r.name;
        }
}

TEST_F(SmbiosTest, DeclaredSizeBoundsTheWalk) {
        /* The table is cut where the entry point says it ends, right before the inaccessible
         * page: the walk stops there, and a maximum size of 0 is an empty table. */
        const std::vector<uint8_t> whole = fake::Smbios().structure(0x80, { 1 }, { "abc" }).baseboard("B", "P").end_of_table().table;
        // The first structure takes 4 header bytes, 1 data byte and "abc" with two NULs, 10 in
        // all; the baseboard's formatted area takes 15. Its strings "B" and "P" therefore start at
        // offsets 25 and 27, and the NUL that closes the set is at 29.
        const size_t first = 5 + 5, board = 15;
        struct Row {
                size_t size;
                bool found;
                // Left null in the rows that expect no structure, where they are not read.
                const char *string1, *string2;
        } rows[] = {
                { 0, false },
                { 3, false },
                { first - 1, false },             /* inside the first structure's strings */
                { first + board - 1, false },     /* the baseboard's formatted area runs past the end */
                { first + board, true, "(null)", "(null)" }, /* found; its strings are cut off */
                { first + board + 2, true, "B", "(null)" },
                { first + board + 4, true, "B", "P" }, /* no closing NUL, but both strings end */
                { whole.size(), true, "B", "P" },
        };
        for (const Row &r : rows) {
                // Cuts a prefix of the whole table, so the published size and the start of the
                // inaccessible page move together with each row.
                smbios.table.assign(whole.begin(), whole.begin() + r.size);
                smbios.v3 = { true };
                smbios.publish();
                size_t left;
                const SmbiosHeader *h = smbios_find_structure(2, 8, &left);
                EXPECT_EQ(h != nullptr, r.found) << r.size;
                if (h) {
                        // At size 25 this gives 25 - 10 = 15, exactly the baseboard's formatted
                        // length. That is the smallest value smbios_get_string() accepts, and it
                        // leaves no byte for strings. At size 24 only 14 would remain, so the
                        // structure is refused.
                        EXPECT_EQ(left, r.size - first) << r.size;
                        EXPECT_EQ(str(smbios_get_string(h, 1, left)), r.string1) << r.size;
                        EXPECT_EQ(str(smbios_get_string(h, 2, left)), r.string2) << r.size;
                }
        }
}

TEST_F(SmbiosTest, UnterminatedStringSetOfTheSoughtStructure) {
        /* A structure whose string set has no closing NUL before the end is still found when it
         * is itself the one sought; its strings are read only as far as they end. */
        smbios.raw({ 2, 8, 0, 0, 1, 2, 0, 0, 'B', 0, 'P', 'P' });
        smbios.v3.present = true;
        smbios.publish();
        size_t left;
        const SmbiosHeader *h = smbios_find_structure(2, 8, &left);
        ASSERT_NE(h, nullptr);
        // All 12 bytes of the table: 8 formatted, then 'B', NUL, 'P', 'P'.
        EXPECT_EQ(left, 12u);
        EXPECT_EQ(str(smbios_get_string(h, 1, left)), "B");
        // String 2 starts at offset 10 and meets the end of the table before a NUL, so it is
        // refused rather than returned unterminated. String 3 would lie behind it and cannot be
        // reached.
        EXPECT_EQ(smbios_get_string(h, 2, left), nullptr);
        EXPECT_EQ(smbios_get_string(h, 3, left), nullptr);
        /* Nothing follows it, so another type is not found. */
        EXPECT_EQ(smbios_find_structure(11, 5, nullptr), nullptr);
}

TEST_F(SmbiosTest, Strings) {
        smbios.structure(0x80, { 0 }, { "one", "two", "three" }).end_of_table();
        smbios.v3.present = true;
        smbios.publish();
        size_t left;
        // The structure has 4 header bytes and 1 data byte, so a minimum of 5 is met exactly.
        const SmbiosHeader *h = smbios_find_structure(0x80, 5, &left);
        ASSERT_NE(h, nullptr);
        struct Row {
                // Wide enough for UINT64_MAX, which checks that a huge number ends at the close of
                // the set. Numbers count from 1, and 0 stands for no string. The strings start at
                // offsets 5, 9 and 13 and the set closes at 19, so number 4 must give null
                // although the end-of-table structure still follows within the remaining size.
                uint64_t nr;
                const char *expected;
        } rows[] = {
                { 0, "(null)" }, { 1, "one" }, { 2, "two" }, { 3, "three" }, { 4, "(null)" }, { UINT64_MAX, "(null)" },
        };
        for (const Row &r : rows)
                EXPECT_EQ(str(smbios_get_string(h, r.nr, left)), r.expected) << r.nr;

        /* The string points into the firmware's table. */
        EXPECT_EQ((const uint8_t *) smbios_get_string(h, 1, left), smbios.published_table() + 5);
}

TEST_F(SmbiosTest, OemStrings) {
        // A string matches only if the whole name is followed directly by an equals sign, and
        // everything after that first sign is the value. So "io.trelvex.xy=1" fails at the 'y',
        // and "io.trelvex.x=k=v" gives "k=v".
        struct Row {
                const char *name;
                std::vector<std::string> strings;
                const char *expected;
        } rows[] = {
                { "value", { "a=1", "io.trelvex.x=hello world", "b=2" }, "hello world" },
                { "first of two", { "io.trelvex.x=first", "io.trelvex.x=second" }, "first" },
                { "name alone", { "io.trelvex.x", "c=3" }, "(null)" },
                { "longer name", { "io.trelvex.xy=1" }, "(null)" },
                { "case matters", { "IO.TRELVEX.X=1" }, "(null)" },
                { "empty value", { "io.trelvex.x=" }, "" },
                { "value with an equals sign", { "io.trelvex.x=k=v" }, "k=v" },
                { "none", {}, "(null)" },
        };
        for (const Row &r : rows) {
                fw.smbios.table.clear();
                // The BIOS information in front makes the lookup walk to the OEM strings instead
                // of finding them at the start of the table.
                fw.smbios.bios_information(false).oem_strings(r.strings).end_of_table();
                fw.smbios.v3.present = true;
                fw.smbios.publish();
                EXPECT_EQ(str(smbios_find_oem_string("io.trelvex.x")), r.expected) << r.name;
        }
}

// The lookup takes the first type 11 structure and does not go on to the next, even when the name
// is missing from it. The check for "a" shows that the first one was really read.
TEST_F(SmbiosTest, OemStringOnlyInTheFirstStructure) {
        smbios.oem_strings({ "a=1" }).oem_strings({ "io.trelvex.x=2" }).end_of_table();
        smbios.v3.present = true;
        smbios.publish();
        EXPECT_EQ(smbios_find_oem_string("io.trelvex.x"), nullptr);
        EXPECT_EQ(str(smbios_find_oem_string("a")), "1");
}

TEST_F(SmbiosTest, OemStringsRunningOutOfTheTable) {
        /* The last string has no NUL before the table's end: it is never compared, and nothing
         * past the end is read. */
        smbios.raw({ 11, 5, 0, 0, 2, 'a', '=', '1', 0, 'x', '=', '2' });
        smbios.v3.present = true;
        smbios.publish();
        // The count byte announces 2 strings. "a=1" fills offsets 5 to 7 with its NUL at 8; "x=2"
        // fills 9 to 11, where the table ends, so a count alone does not make a string readable.
        EXPECT_EQ(str(smbios_find_oem_string("a")), "1");
        EXPECT_EQ(smbios_find_oem_string("x"), nullptr);
}

TEST_F(SmbiosTest, RawInfo) {
        using Six = std::array<const char *, 6>; /* manufacturer, product, SKU, family, board maker, board */
        struct Row {
                const char *name;
                std::vector<uint8_t> table; /* empty: no SMBIOS tables at all */
                Six expected;
        } rows[] = {
                { "every string",
                  fake::Smbios().bios_information(false).system_information("Maker", "Product", "SKU", "Family")
                          .baseboard("Board maker", "Board").end_of_table().table,
                  { "Maker", "Product", "SKU", "Family", "Board maker", "Board" } },
                /* An older revision's type 1 (26 bytes, no SKU or family) counts as absent, and the
                 * later full one is not considered; a missing string is null. */
                { "short system information",
                  fake::Smbios().system_information("Old", "P", "", "", 26).system_information("New", "P", "S", "F")
                          .baseboard("", "Board").end_of_table().table,
                  { "(null)", "(null)", "(null)", "(null)", "(null)", "Board" } },
                { "no tables", {}, { "(null)", "(null)", "(null)", "(null)", "(null)", "(null)" } },
        };
        for (const Row &r : rows) {
                // The fake keeps its registration from row to row, so the "no tables" row, which
                // publishes nothing, would otherwise still see the previous row's table.
                fw.config_tables.clear();
                fw.sync_config_tables();
                if (!r.table.empty()) {
                        smbios.table = r.table;
                        smbios.v3.present = true;
                        smbios.publish();
                }
                SmbiosRawInfo info;
                // Fills the pointers with garbage first: a field the function failed to set would
                // then not pass for null, so each of the six has to be written even when there are
                // no tables.
                memset(&info, 0x5A, sizeof(info));
                smbios_raw_info_populate(&info);
                // The order has to follow that of Six, since the comparison below goes by index
                // only.
                Six got_raw = { info.manufacturer, info.product_name, info.product_sku, info.family,
                                info.baseboard_manufacturer, info.baseboard_product };
                for (size_t k = 0; k < 6; k++)
                        EXPECT_EQ(str(got_raw[k]), r.expected[k]) << r.name << " field " << k;
        }
}

TEST_F(SmbiosTest, VirtualMachineBit) {
        // The "too short" structure has 4 + 15 = 19 bytes, the last at offset 18, while the SMBIOS
        // standard puts the virtual machine bit in the byte at offset 19. Its data bytes are all
        // ones, so a bit taken from one of them would wrongly give true.
        struct Row {
                const char *name;
                std::vector<uint8_t> table;
                bool expected;
        } rows[] = {
                { "marked", fake::Smbios().bios_information(true).end_of_table().table, true },
                { "not marked", fake::Smbios().bios_information(false).end_of_table().table, false },
                { "too short for the byte", fake::Smbios().structure(0, std::vector<uint8_t>(15, 0xFF), {}).table, false },
                { "no BIOS information", fake::Smbios().baseboard("a", "b").table, false },
        };
        for (const Row &r : rows) {
                smbios.table = r.table;
                smbios.v3.present = true;
                smbios.publish();
                EXPECT_EQ(smbios_describes_vm(), r.expected) << r.name;
        }
}

TEST_F(SmbiosTest, Assertions) {
        expect_assertion("name", "smbios_find_oem_string", [] { smbios_find_oem_string(nullptr); });
        expect_assertion("ret_info", "smbios_raw_info_populate", [] { smbios_raw_info_populate(nullptr); });
        // Only a header that claims 27 bytes, with 26 passed as what is left. The assertion has to
        // stop the call before the strings are sought, as the array ends after 4 bytes. It is
        // static so that the lambda can use it without a capture.
        static const uint8_t s[] = { 1, 27, 0, 0 };
        expect_assertion("left >= header->length", "smbios_get_string",
                         [] { smbios_get_string((const SmbiosHeader *) s, 1, 26); });
}

/* The SMBIOS extra command line of the boot road. */

class SmbiosCmdlineTest : public FirmwareTest {
protected:
        // The base set-up comes first because it prepares the firmware. The TPM is then switched
        // on, since the tests below look at what was measured into it.
        void SetUp() override {
                FirmwareTest::SetUp();
                fw.tcg2.set_present(true);
        }
};

TEST_F(SmbiosCmdlineTest, AppendsAndMeasures) {
        // The extra text is tidied before use: "  a\tb  " becomes "a b", which is joined to "c" by
        // one space. The measured text is the tidied addition alone, not the resulting command
        // line. If nothing remains after tidying, the command line stays as it was and no event is
        // made.
        struct Row {
                const char *name;
                std::vector<std::string> oem;
                const char16_t *before;
                const char16_t *after; /* null: no command line */
                const char16_t *measured; /* the event's text, null for none */
        } rows[] = {
                { "after the command line", { "io.trelvex.stub.kernel-cmdline-extra=hold.extra=1" }, u"quiet",
                  u"quiet hold.extra=1", u"hold.extra=1" },
                { "no command line yet", { "io.trelvex.stub.kernel-cmdline-extra=x" }, nullptr, u"x", u"x" },
                { "tidied", { "io.trelvex.stub.kernel-cmdline-extra=  a\tb  " }, u"c", u"c a b", u"a b" },
                { "empty value", { "io.trelvex.stub.kernel-cmdline-extra=" }, u"c", u"c", nullptr },
                { "only spaces", { "io.trelvex.stub.kernel-cmdline-extra=   " }, u"c", u"c", nullptr },
                { "other strings only", { "io.trelvex.stub.kernel-cmdline-extras=1", "x=1" }, u"c", u"c", nullptr },
        };
        for (const Row &r : rows) {
                fw.smbios.table.clear();
                fw.smbios.oem_strings(r.oem).end_of_table();
                fw.smbios.v3.present = true;
                fw.smbios.publish();
                // The set-up runs once per test, not per row, so earlier events would otherwise
                // add to this row's count.
                fw.tcg2.extends.clear();

                // The function gets the address of the pointer and may replace the string, so it
                // needs a pool allocation and not the row's literal. Whatever the pointer holds
                // afterwards is freed at the end of the row.
                char16_t *cmdline = r.before ? xstrdup16(r.before) : nullptr;
                // Neither 0 nor 1, so that the checks below can tell a flag that was written from
                // one left untouched.
                int measured = -1;
                cmdline_append_smbios_extra(&cmdline, &measured);

                EXPECT_EQ(cmdline ? std::u16string(cmdline) : u"(null)", r.after ? r.after : u"(null)") << r.name;
                std::vector<fake::TpmEvent> events = fake::tpm_events(fw);
                if (r.measured) {
                        // A fatal check, because the lines below index the first event and must
                        // not run on an empty list.
                        ASSERT_EQ(events.size(), 1u) << r.name;
                        EXPECT_EQ(events[0].pcr, 12u) << r.name;
                        EXPECT_EQ(events[0].type, (uint32_t) EV_IPL) << r.name;
                        EXPECT_EQ(events[0].description, r.measured) << r.name;
                        EXPECT_EQ(events[0].data, fake::utf16z(r.measured)) << r.name;
                        EXPECT_EQ(measured, 1) << r.name;
                } else {
                        EXPECT_TRUE(events.empty()) << r.name;
                        // Without an addition the flag keeps the caller's value; it is not set to
                        // 0.
                        EXPECT_EQ(measured, -1) << r.name;
                }
                free_pool(cmdline);
        }
}

// Nothing is published here, so the lookup has no SMBIOS tables at all. The command line, the TPM
// and the flag must all stay as they were.
TEST_F(SmbiosCmdlineTest, WithoutTablesNothingHappens) {
        char16_t *cmdline = xstrdup16(u"quiet");
        int measured = -1;
        cmdline_append_smbios_extra(&cmdline, &measured);
        EXPECT_EQ(std::u16string(cmdline), u"quiet");
        EXPECT_TRUE(fw.tcg2.extends.empty());
        EXPECT_EQ(measured, -1);
        free_pool(cmdline);
}
