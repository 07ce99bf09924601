/* Devicetrees: the header checks and the root "compatible" that choose among candidate blobs, and
 * the installation of fixed-up copies as the devicetree configuration table. Blobs are made by the
 * test's devicetree builder; the fake firmware checks after every FreePages and every
 * InstallConfigurationTable that the devicetree table never points into freed pages. */
#include "fake-firmware.h"
#include "fdt-builder.h"

#include <cstring>
#include <optional>

#include "devicetree.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake::compatible_value;
using fake::fdt_set;
using fake::fdt_with_compatible;
using fake::FdtBuilder;

const std::vector<std::string> BOARD_A = { "vendor,board-a", "vendor,soc-b" };

/* A blob kept at a 4-byte aligned address (the heap's), or at one byte past it. */
struct Blob {
        std::vector<uint32_t> storage;
        size_t size = 0;
        explicit Blob(const Bytes &b, size_t offset = 0) : storage((b.size() + offset + 3) / 4 + 1), size(b.size()) {
                std::memcpy((uint8_t *) storage.data() + offset, b.data(), b.size());
                at = (const uint8_t *) storage.data() + offset;
        }
        const uint8_t *at;
};

/* The root "compatible" that the blob yields, as its first string. */
std::optional<std::string> first_compatible(const Bytes &b) {
        Blob blob(b);
        const char *c = devicetree_get_compatible(blob.at);
        if (!c)
                return std::nullopt;
        return std::string(c);
}

Bytes with_field(Bytes b, size_t offset, uint32_t value) {
        fdt_set(b, offset, value);
        return b;
}

} // namespace

class DevicetreeTest : public FirmwareTest {};

/* ---- Header checks and the root "compatible" ---- */

TEST_F(DevicetreeTest, HeaderChecks) {
        const Bytes good = fdt_with_compatible(BOARD_A);
        const uint32_t total = (uint32_t) good.size();
        const uint32_t off_struct = fake::fdt_get(good, fake::FDT_OFF_DT_STRUCT_AT);
        const uint32_t size_struct = fake::fdt_get(good, fake::FDT_SIZE_DT_STRUCT_AT);
        const uint32_t off_strings = fake::fdt_get(good, fake::FDT_OFF_DT_STRINGS_AT);
        const uint32_t size_strings = fake::fdt_get(good, fake::FDT_SIZE_DT_STRINGS_AT);
        using namespace fake;

        struct Row {
                const char *what;
                Bytes blob;
                bool found;
        } rows[] = {
                { "valid", good, true },
                { "bad magic", with_field(good, FDT_MAGIC_AT, 0xd00dfeee), false },
                { "strings block past totalsize", with_field(good, FDT_TOTALSIZE_AT, total - 1), false },
                { "strings sum beyond 32 bits",
                  with_field(with_field(good, FDT_OFF_DT_STRINGS_AT, 0xFFFFFFF0), FDT_SIZE_DT_STRINGS_AT, 0x20), false },
                { "structure offset not a multiple of 4", with_field(good, FDT_OFF_DT_STRUCT_AT, off_struct + 2), false },
                { "structure size not a multiple of 4", with_field(good, FDT_SIZE_DT_STRUCT_AT, size_struct - 2), false },
                { "structure block after the strings block",
                  with_field(with_field(good, FDT_OFF_DT_STRINGS_AT, off_struct), FDT_OFF_DT_STRUCT_AT,
                             off_struct + size_strings + 3 & ~3U),
                  false },
                { "structure sum beyond 32 bits",
                  with_field(with_field(good, FDT_OFF_DT_STRUCT_AT, 0xFFFFFFFC), FDT_SIZE_DT_STRUCT_AT, 8), false },
                { "structure block of size 0 at offset 0",
                  with_field(with_field(good, FDT_OFF_DT_STRUCT_AT, 0), FDT_SIZE_DT_STRUCT_AT, 0), false },
                { "structure block reaching into the strings block",
                  with_field(good, FDT_SIZE_DT_STRUCT_AT, off_strings - off_struct + 4), false },
                /* Any version is searched. */
                { "version fields ignored",
                  with_field(with_field(good, FDT_VERSION_AT, 1), FDT_LAST_COMP_VERSION_AT, 0xFFFFFFFF), true },
        };
        for (const Row &r : rows) {
                std::optional<std::string> c = first_compatible(r.blob);
                EXPECT_EQ(c.has_value(), r.found) << r.what;
                if (r.found)
                        EXPECT_EQ(*c, "vendor,board-a") << r.what;
        }
}

/* The walk of the structure block, token by token. */
TEST_F(DevicetreeTest, RootCompatibleWalk) {
        const Bytes board = compatible_value({ "vendor,board" });
        auto blob = [](const std::function<void(FdtBuilder &)> &fill) {
                FdtBuilder b;
                fill(b);
                return b.build();
        };
        /* A structure block cut after `words` words, the rest of the blob unchanged. */
        auto cut = [](Bytes b, uint32_t words) { return with_field(b, fake::FDT_SIZE_DT_STRUCT_AT, words * 4); };
        /* The strings "compatible\0" at 0, and at 11 once more without its NUL at the block's end. */
        FdtBuilder truncated_name;
        truncated_name.strings = std::string("compatible\0compatible", 21);
        truncated_name.begin_node("").prop_raw(6, 11, compatible_value({ "wrong" })).prop_raw(13, 0, board).end_node().end();

        struct Row {
                const char *what;
                Bytes blob;
                std::optional<std::string> expected;
        } rows[] = {
                { "NOPs before and between", blob([&](FdtBuilder &b) {
                          b.nop().begin_node("").nop().prop("model", "m").nop().nop().prop("compatible", board).end_node().end();
                  }),
                  "vendor,board" },
                { "compatible after the first child is not seen", blob([&](FdtBuilder &b) {
                          b.begin_node("").prop("model", "m").begin_node("cpus").end_node().prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "no compatible", blob([&](FdtBuilder &b) { b.begin_node("").prop("model", "m").end_node().end(); }),
                  std::nullopt },
                { "root closed before any property", blob([&](FdtBuilder &b) {
                          b.begin_node("").end_node().begin_node("").prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "empty compatible decides", blob([&](FdtBuilder &b) {
                          b.begin_node("").prop("compatible", Bytes{}).prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "compatible without its NUL decides", blob([&](FdtBuilder &b) {
                          b.begin_node("").prop("compatible", Bytes{ 'a', 'b' }).prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "compatible value running past the block", blob([&](FdtBuilder &b) {
                          b.begin_node("").prop_raw(64, b.string_offset("compatible"), board);
                  }),
                  std::nullopt },
                { "a name too close to the strings block's end is skipped", truncated_name.build(), "vendor,board" },
                /* A name offset near 2^32 would wrap to a small one in 32-bit arithmetic. */
                { "name offset near 2^32 is skipped", blob([&](FdtBuilder &b) {
                          b.begin_node("").prop_raw(4, 0xFFFFFFF6, Bytes(4, 'x')).prop("compatible", board).end_node().end();
                  }),
                  "vendor,board" },
                /* A length near 2^32 would round to 0 words in 32-bit arithmetic and have the
                 * walk read the value as tokens: here they hold a valid compatible. */
                { "length near 2^32 ends the walk", blob([&](FdtBuilder &b) {
                          uint32_t nameoff = b.string_offset("compatible");
                          b.begin_node("").prop_raw(0xFFFFFFFD, b.string_offset("model"), {}).word(3).word(13).word(nameoff);
                          b.prop_raw(0, 0, board); /* the value words only follow; the token is dropped below */
                          b.words.erase(b.words.end() - (ptrdiff_t) (3 + 4), b.words.end() - 4);
                          b.end_node().end();
                  }),
                  std::nullopt },
                { "other token ends the walk", blob([&](FdtBuilder &b) {
                          b.begin_node("").word(7).prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "FDT_END ends the walk", blob([&](FdtBuilder &b) { b.end().begin_node("").prop("compatible", board); }),
                  std::nullopt },
                { "begin node as the block's last word", cut(blob([&](FdtBuilder &b) {
                                                                   b.nop().begin_node("").prop("compatible", board);
                                                           }),
                                                           2),
                  std::nullopt },
                /* The block ends inside the property's header; the words after it hold the rest
                 * of a valid compatible, which must not be read. */
                { "block ending inside a property", cut(blob([&](FdtBuilder &b) {
                                                                b.begin_node("").nop().prop("compatible", board).end_node().end();
                                                        }),
                                                        2 + 1 + 2),
                  std::nullopt },
                { "block ending without FDT_END", cut(blob([&](FdtBuilder &b) {
                                                              b.begin_node("").nop().nop().prop("compatible", board);
                                                      }),
                                                      4),
                  std::nullopt },
        };
        for (const Row &r : rows)
                EXPECT_EQ(first_compatible(r.blob), r.expected) << r.what;
}

TEST_F(DevicetreeTest, MisalignedBlobIsNotRead) {
        /* One byte past an aligned address and nothing to read there: ASan reports any read. */
        Bytes tiny(1, 0xd0);
        const uint8_t *p = tiny.data() + 1;
        EXPECT_EQ(devicetree_get_compatible(p), nullptr);
        EXPECT_EQ(devicetree_match_by_compatible(p, 64, "vendor,board-a"), EFI_INVALID_PARAMETER);

        Blob shifted(fdt_with_compatible(BOARD_A), 1);
        EXPECT_EQ(devicetree_get_compatible(shifted.at), nullptr);
        EXPECT_EQ(devicetree_match_by_compatible(shifted.at, shifted.size, "vendor,board-a"), EFI_INVALID_PARAMETER);
}

TEST_F(DevicetreeTest, MatchByCompatible) {
        const Bytes good = fdt_with_compatible(BOARD_A);
        Blob blob(good);
        Blob bad(with_field(good, fake::FDT_MAGIC_AT, 0));
        struct Row {
                const char *what;
                const Blob &blob;
                size_t length;
                const char *compat;
                EFI_STATUS expected;
        } rows[] = {
                { "first string", blob, good.size(), "vendor,board-a", EFI_SUCCESS },
                { "second string", blob, good.size(), "vendor,soc-b", EFI_NOT_FOUND },
                { "case differs", blob, good.size(), "Vendor,board-a", EFI_NOT_FOUND },
                { "a prefix", blob, good.size(), "vendor,board", EFI_NOT_FOUND },
                { "a longer string", blob, good.size(), "vendor,board-ab", EFI_NOT_FOUND },
                { "longer length", blob, good.size() + 100, "vendor,board-a", EFI_SUCCESS },
                { "totalsize one byte beyond the length", blob, good.size() - 1, "vendor,board-a", EFI_INVALID_PARAMETER },
                { "shorter than the header", blob, 39, "vendor,board-a", EFI_INVALID_PARAMETER },
                { "no string", blob, good.size(), nullptr, EFI_INVALID_PARAMETER },
                { "bad blob", bad, good.size(), "vendor,board-a", EFI_INVALID_PARAMETER },
        };
        for (const Row &r : rows)
                EXPECT_EQ(devicetree_match_by_compatible(r.blob.at, r.length, r.compat), r.expected) << r.what;

        /* A header of 40 bytes whose totalsize says 40 passes the length checks and fails the walk. */
        Bytes header_only(good.begin(), good.begin() + 40);
        fdt_set(header_only, fake::FDT_TOTALSIZE_AT, 40);
        Blob h(header_only);
        EXPECT_EQ(devicetree_match_by_compatible(h.at, 40, "vendor,board-a"), EFI_INVALID_PARAMETER);
}

TEST_F(DevicetreeTest, MatchFirmware) {
        const Bytes ours = fdt_with_compatible(BOARD_A), other = fdt_with_compatible({ "other,board" });
        Blob candidate_a(ours), candidate_other(other), garbage(Bytes(64, 0x5a));

        /* No firmware devicetree: nothing to compare with, whatever the candidate. */
        EXPECT_FALSE(devicetree_firmware_present());
        EXPECT_EQ(devicetree_match_firmware(candidate_a.at, candidate_a.size), EFI_UNSUPPORTED);
        EXPECT_EQ(devicetree_match_firmware(garbage.at, garbage.size), EFI_UNSUPPORTED);

        /* A firmware devicetree without a readable root "compatible" is none to compare with. */
        Blob unusable(fdt_with_compatible({}));
        fw.add_config_table(DtbTableGuid, (void *) unusable.at);
        EXPECT_TRUE(devicetree_firmware_present());
        EXPECT_EQ(devicetree_match_firmware(candidate_a.at, candidate_a.size), EFI_UNSUPPORTED);

        Blob firmware(fdt_with_compatible({ "vendor,board-a", "vendor,generic" }));
        fw.config_tables.clear();
        fw.add_config_table(DtbTableGuid, (void *) firmware.at);
        EXPECT_EQ(devicetree_match_firmware(candidate_a.at, candidate_a.size), EFI_SUCCESS);
        EXPECT_EQ(devicetree_match_firmware(candidate_other.at, candidate_other.size), EFI_NOT_FOUND);
        EXPECT_EQ(devicetree_match_firmware(garbage.at, garbage.size), EFI_INVALID_PARAMETER);
        EXPECT_EQ(devicetree_match_firmware(candidate_a.at, 39), EFI_INVALID_PARAMETER);
}

TEST_F(DevicetreeTest, CheckAssertions) {
        expect_assertion("dtb", [] { devicetree_get_compatible(nullptr); });
        expect_assertion("dtb", [] { devicetree_match_by_compatible(nullptr, 64, "x"); });
}
