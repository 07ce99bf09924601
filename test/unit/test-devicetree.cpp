/* Devicetrees: the header checks and the root "compatible" that choose among candidate blobs, and
 * the installation of fixed-up copies as the devicetree configuration table. Blobs are made by the
 * test's devicetree builder; the fake firmware checks after every FreePages and every
 * InstallConfigurationTable that the devicetree table never points into freed pages. */
#include "fake-firmware.h"
#include "fdt-builder.h"
#include "tpm-events.h"

#include <gtest/gtest-spi.h>

#include <cstring>
#include <optional>

#include "addons.h"
#include "devicetree-steps.h"
#include "files.h"
#include "log.h"
#include "sections.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake::compatible_value;
using fake::fdt_set;
using fake::fdt_with_compatible;
using fake::FdtBuilder;

// The first string is the one that gets compared. The second is there to show that later strings
// do not count.
const std::vector<std::string> BOARD_A = { "vendor,board-a", "vendor,soc-b" };

/* A blob kept at a 4-byte aligned address (the heap's), or at one byte past it. */
struct Blob {
        // Storage in 32-bit words gives the alignment that the devicetree code requires of a blob,
        // which a byte vector does not promise by its type.
        std::vector<uint32_t> storage;
        size_t size = 0;
        // Rounds the bytes and the offset up to whole words and adds a spare one: 5 bytes at
        // offset 1 take (5 + 1 + 3) / 4 + 1 = 3 words.
        explicit Blob(const Bytes &b, size_t offset = 0) : storage((b.size() + offset + 3) / 4 + 1), size(b.size()) {
                std::memcpy((uint8_t *) storage.data() + offset, b.data(), b.size());
                at = (const uint8_t *) storage.data() + offset;
        }
        // Points into storage, so a Blob is passed by reference: the copy's pointer would still
        // lead into the original's words.
        const uint8_t *at;
};

/* The root "compatible" that the blob yields, as its first string. */
std::optional<std::string> first_compatible(const Bytes &b) {
        Blob blob(b);
        const char *c = devicetree_get_compatible(blob.at);
        if (!c)
                return std::nullopt;
        // The string found lies inside the local blob, so it is copied out before the blob goes
        // away.
        return std::string(c);
}

// Works on its own copy, so calls can be nested to change several fields while the blob passed in
// stays intact.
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
        // The block positions are read back from the valid blob, so the damaged values below sit
        // exactly on the borders whatever layout the builder picks.
        const uint32_t off_struct = fake::fdt_get(good, fake::FDT_OFF_DT_STRUCT_AT);
        const uint32_t size_struct = fake::fdt_get(good, fake::FDT_SIZE_DT_STRUCT_AT);
        const uint32_t off_strings = fake::fdt_get(good, fake::FDT_OFF_DT_STRINGS_AT);
        const uint32_t size_strings = fake::fdt_get(good, fake::FDT_SIZE_DT_STRINGS_AT);
        using namespace fake;

        // Two rows need sums wider than 32 bits. 0xFFFFFFF0 + 0x20 would wrap to 0x10 and
        // 0xFFFFFFFC + 8 to 4, and both results would look as if they lay well inside the blob.
        struct Row {
                const char *what;
                // For the structure block placed behind the strings, the new offset is rounded up
                // to a multiple of 4 so that the alignment check is not what rejects it. The
                // overlap row makes the structure end 4 bytes into the strings block.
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
                // The string is looked at just in the rows that expect one, since an empty
                // optional must not be dereferenced.
                if (r.found)
                        EXPECT_EQ(*c, "vendor,board-a") << r.what;
        }
}

/* The walk of the structure block, token by token. */
TEST_F(DevicetreeTest, RootCompatibleWalk) {
        // The value is 13 bytes with its NUL and takes four words once padded. The hand-made
        // properties below rely on both numbers.
        const Bytes board = compatible_value({ "vendor,board" });
        // Each case writes its own token sequence into a fresh builder, and the header is then
        // made to fit it. A case can thus break the structure while the header checks still pass.
        auto blob = [](const std::function<void(FdtBuilder &)> &fill) {
                FdtBuilder b;
                fill(b);
                return b.build();
        };
        /* A structure block cut after `words` words, the rest of the blob unchanged. */
        auto cut = [](Bytes b, uint32_t words) { return with_field(b, fake::FDT_SIZE_DT_STRUCT_AT, words * 4); };
        /* The strings "compatible\0" at 0, and at 11 once more without its NUL at the block's end. */
        FdtBuilder truncated_name;
        // The length is given because the literal contains a NUL: 10 characters, the NUL and 10
        // more make 21 bytes, which leaves out the literal's own terminator.
        truncated_name.strings = std::string("compatible\0compatible", 21);
        // The first property names offset 11, where the 10 characters match but no NUL follows
        // inside the block. It has to be passed over so that the second, named by offset 0,
        // supplies the result instead of "wrong".
        truncated_name.begin_node("").prop_raw(6, 11, compatible_value({ "wrong" })).prop_raw(13, 0, board).end_node().end();

        // The walk looks at the root's own properties and stops at the first child, at the root's
        // end or at a token it does not know. The first property named compatible decides: if its
        // value is unusable the answer is none, even when a good one follows.
        struct Row {
                const char *what;
                Bytes blob;
                std::optional<std::string> expected;
        } rows[] = {
                { "NOPs before and between", blob([&](FdtBuilder &b) {
                          // NOP tokens may stand before the root and between its properties, and
                          // each is stepped over as a single word.
                          b.nop().begin_node("").nop().prop("model", "m").nop().nop().prop("compatible", board).end_node().end();
                  }),
                  "vendor,board" },
                { "compatible after the first child is not seen", blob([&](FdtBuilder &b) {
                          // The flattened format puts a node's properties before its children, so
                          // the walk can stop at the first begin token inside the root.
                          b.begin_node("").prop("model", "m").begin_node("cpus").end_node().prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "no compatible", blob([&](FdtBuilder &b) { b.begin_node("").prop("model", "m").end_node().end(); }),
                  std::nullopt },
                { "root closed before any property", blob([&](FdtBuilder &b) {
                          // The first root's end stops the walk, so the second top-level node with
                          // its valid property is not considered.
                          b.begin_node("").end_node().begin_node("").prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "empty compatible decides", blob([&](FdtBuilder &b) {
                          b.begin_node("").prop("compatible", Bytes{}).prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "compatible without its NUL decides", blob([&](FdtBuilder &b) {
                          // Without a NUL inside the value, a reader of the returned string would
                          // run on into whatever follows it.
                          b.begin_node("").prop("compatible", Bytes{ 'a', 'b' }).prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "compatible value running past the block", blob([&](FdtBuilder &b) {
                          // The property claims 64 bytes of value, but just the 16 bytes of the
                          // padded string follow before the block ends.
                          b.begin_node("").prop_raw(64, b.string_offset("compatible"), board);
                  }),
                  std::nullopt },
                { "a name too close to the strings block's end is skipped", truncated_name.build(), "vendor,board" },
                /* A name offset near 2^32 would wrap to a small one in 32-bit arithmetic. */
                { "name offset near 2^32 is skipped", blob([&](FdtBuilder &b) {
                          // The name with its NUL needs 11 bytes, and 0xFFFFFFF6 + 11 wraps to 1
                          // in 32 bits, which would pass as lying inside the strings block.
                          b.begin_node("").prop_raw(4, 0xFFFFFFF6, Bytes(4, 'x')).prop("compatible", board).end_node().end();
                  }),
                  "vendor,board" },
                /* A length near 2^32 would round to 0 words in 32-bit arithmetic and have the
                 * walk read the value as tokens: here they hold a valid compatible. */
                { "length near 2^32 ends the walk", blob([&](FdtBuilder &b) {
                          uint32_t nameoff = b.string_offset("compatible");
                          // The length 0xFFFFFFFD plus 3 for rounding is 2^32, or 0 in 32 bits.
                          // The three words that follow are then a complete property header
                          // written by hand: the property token 3, length 13 and the name offset.
                          b.begin_node("").prop_raw(0xFFFFFFFD, b.string_offset("model"), {}).word(3).word(13).word(nameoff);
                          b.prop_raw(0, 0, board); /* the value words only follow; the token is dropped below */
                          // prop_raw added three header words and four value words. Erasing the
                          // three leaves the value directly behind the header made by hand, so a
                          // walk that wrapped would find a well-formed compatible there.
                          b.words.erase(b.words.end() - (ptrdiff_t) (3 + 4), b.words.end() - 4);
                          b.end_node().end();
                  }),
                  std::nullopt },
                { "other token ends the walk", blob([&](FdtBuilder &b) {
                          // The word 7 is none of the format's tokens, so its size is unknown and
                          // there is no place to resume from.
                          b.begin_node("").word(7).prop("compatible", board).end_node().end();
                  }),
                  std::nullopt },
                { "FDT_END ends the walk", blob([&](FdtBuilder &b) { b.end().begin_node("").prop("compatible", board); }),
                  std::nullopt },
                { "begin node as the block's last word", cut(blob([&](FdtBuilder &b) {
                                                                   // The cut leaves two words, the NOP and the begin
                                                                   // token. The node's name would start in the next
                                                                   // word, outside the block.
                                                                   b.nop().begin_node("").prop("compatible", board);
                                                           }),
                                                           2),
                  std::nullopt },
                /* The block ends inside the property's header; the words after it hold the rest
                 * of a valid compatible, which must not be read. */
                { "block ending inside a property", cut(blob([&](FdtBuilder &b) {
                                                                // The cut keeps two words for the root's begin token
                                                                // and name, one for the NOP and two of the property,
                                                                // its token and length. The name offset is the first
                                                                // word outside.
                                                                b.begin_node("").nop().prop("compatible", board).end_node().end();
                                                        }),
                                                        2 + 1 + 2),
                  std::nullopt },
                { "block ending without FDT_END", cut(blob([&](FdtBuilder &b) {
                                                              // Two words for the root and two NOPs fill the block
                                                              // exactly, so the walk has to stop at its size,
                                                              // right before a valid property.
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

        // This blob is valid in every other respect and stays readable, so the refusal can come
        // from nothing but its address.
        Blob shifted(fdt_with_compatible(BOARD_A), 1);
        EXPECT_EQ(devicetree_get_compatible(shifted.at), nullptr);
        EXPECT_EQ(devicetree_match_by_compatible(shifted.at, shifted.size, "vendor,board-a"), EFI_INVALID_PARAMETER);
}

TEST_F(DevicetreeTest, MatchByCompatible) {
        const Bytes good = fdt_with_compatible(BOARD_A);
        Blob blob(good);
        Blob bad(with_field(good, fake::FDT_MAGIC_AT, 0));
        // The statuses keep two cases apart: EFI_NOT_FOUND means a readable blob for another
        // board, EFI_INVALID_PARAMETER a blob or an argument that cannot be used. The comparison
        // takes the whole string and is case-sensitive.
        struct Row {
                const char *what;
                const Blob &blob;
                // Given separately from the blob's real size. The length may exceed totalsize, as
                // the row with 100 extra bytes shows, but a totalsize even one byte beyond it is
                // refused, and so is a length below the 40-byte header.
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
        // The offsets copied from the full blob still point past byte 40, so the blocks no longer
        // fit the smaller totalsize.
        fdt_set(header_only, fake::FDT_TOTALSIZE_AT, 40);
        Blob h(header_only);
        EXPECT_EQ(devicetree_match_by_compatible(h.at, 40, "vendor,board-a"), EFI_INVALID_PARAMETER);
}

TEST_F(DevicetreeTest, MatchFirmware) {
        const Bytes ours = fdt_with_compatible(BOARD_A), other = fdt_with_compatible({ "other,board" });
        // The garbage candidate is aligned and longer than a header, so its content is what makes
        // it invalid.
        Blob candidate_a(ours), candidate_other(other), garbage(Bytes(64, 0x5a));

        /* No firmware devicetree: nothing to compare with, whatever the candidate. */
        EXPECT_FALSE(devicetree_firmware_present());
        // The missing firmware devicetree is reported before the candidate is judged, which is why
        // the garbage below gets the same status.
        EXPECT_EQ(devicetree_match_firmware(candidate_a.at, candidate_a.size), EFI_UNSUPPORTED);
        EXPECT_EQ(devicetree_match_firmware(garbage.at, garbage.size), EFI_UNSUPPORTED);

        /* A firmware devicetree without a readable root "compatible" is none to compare with. */
        Blob unusable(fdt_with_compatible({}));
        fw.add_config_table(DtbTableGuid, (void *) unusable.at);
        // Presence means just that a table is registered. Whether it can be compared with is
        // decided when a match is tried.
        EXPECT_TRUE(devicetree_firmware_present());
        EXPECT_EQ(devicetree_match_firmware(candidate_a.at, candidate_a.size), EFI_UNSUPPORTED);

        // The firmware's first string equals the candidate's first while the second strings
        // differ, so the success below rests on the first strings alone.
        Blob firmware(fdt_with_compatible({ "vendor,board-a", "vendor,generic" }));
        // The unusable table is taken out first, so that the lookup can find no devicetree but the
        // new one.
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

/* ---- Installation ---- */

namespace {

/* A valid blob of exactly n bytes: free space after the strings block, within totalsize. */
Bytes fdt_padded(size_t n, const std::vector<std::string> &compat = BOARD_A) {
        // n must not be smaller than the blob as built, since resize would then cut off its end
        // while totalsize still claimed a whole devicetree.
        Bytes b = fdt_with_compatible(compat);
        b.resize(n, 0);
        fdt_set(b, fake::FDT_TOTALSIZE_AT, (uint32_t) n);
        return b;
}

void *devicetree_table() {
        return lookup_config_table(&DtbTableGuid);
}

Bytes table_bytes(size_t n) {
        // Gives no bytes when no table is installed, so a comparison with an expected blob fails
        // instead of reading through a null pointer. n has to stay within the installed copy.
        const uint8_t *p = (const uint8_t *) devicetree_table();
        return p ? Bytes(p, p + n) : Bytes{};
}

Bytes patched(Bytes b, const Bytes &patch) {
        // Models what the fake fix-up leaves behind: the patch appended to the blob and totalsize
        // raised to match, so 5000 bytes with a patch of 16 become 5016.
        b.insert(b.end(), patch.begin(), patch.end());
        fdt_set(b, fake::FDT_TOTALSIZE_AT, (uint32_t) b.size());
        return b;
}

} // namespace

/* Each row installs a 5000-byte blob (two pages) in a world of its own, over the firmware's own
 * devicetree, and cleans up after. */
TEST_F(DevicetreeTest, InstallFromMemory) {
        using Mode = fake::DtFixup::Mode;
        // 5000 bytes take two pages, so a fix-up is offered 8192 bytes. The small patch fits in
        // there, while the large one needs 9000 and forces a bigger allocation.
        const Bytes blob = fdt_padded(5000);
        const Bytes small_patch(16, 0xF1), large_patch(4000, 0xE7);

        struct Row {
                const char *what;
                // Runs on the row's own fake world before the install, and is null where the
                // defaults will do.
                std::function<void(fake::Firmware &)> setup;
                EFI_STATUS expected;
                // Page counts in the order asked for, including requests that the firmware
                // refused.
                std::vector<size_t> page_requests;
                // The buffer size passed at each call of the fix-up protocol. An empty list means
                // that the protocol was not reached.
                std::vector<size_t> fixup_offers;
                std::optional<Bytes> installed;
        } rows[] = {
                { "no fix-up protocol", nullptr, EFI_SUCCESS, { 2 }, {}, blob },
                { "fix-up patches in place",
                  [&](fake::Firmware &w) {
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.patch = small_patch;
                  },
                  EFI_SUCCESS, { 2 }, { 8192 }, patched(blob, small_patch) },
                /* 9000 bytes needed: three new pages, the blob copied, Fixup offered 12288. */
                { "fix-up asks once for more room",
                  [&](fake::Firmware &w) {
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.patch = large_patch;
                  },
                  EFI_SUCCESS, { 2, 3 }, { 8192, 12288 }, patched(blob, large_patch) },
                { "fix-up asks twice",
                  [&](fake::Firmware &w) {
                          // A second demand for room ends the attempt: the buffer is enlarged
                          // once, so a protocol that keeps asking cannot make the install loop.
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.mode = Mode::AskAlways;
                  },
                  EFI_BUFFER_TOO_SMALL, { 2, 3 }, { 8192, 12288 }, std::nullopt },
                { "fix-up names a size smaller than the blob",
                  [&](fake::Firmware &w) {
                          // 100 bytes is less than the blob itself, so the answer cannot be a real
                          // demand for room and no second allocation is tried.
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.mode = Mode::ReportSize;
                          w.dt_fixup.reported_size = 100;
                  },
                  EFI_BUFFER_TOO_SMALL, { 2 }, { 8192 }, std::nullopt },
                { "fix-up names the room it was offered",
                  [&](fake::Firmware &w) {
                          // 8192 bytes is what the protocol already had, so repeating the call
                          // with that size would bring nothing new.
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.mode = Mode::ReportSize;
                          w.dt_fixup.reported_size = 8192;
                  },
                  EFI_BUFFER_TOO_SMALL, { 2 }, { 8192 }, std::nullopt },
                { "fix-up names a size no page count holds",
                  [&](fake::Firmware &w) {
                          // Rounding SIZE_MAX up to whole pages would overflow. The size is
                          // refused before the allocator is asked, so the request list stays at
                          // the first entry.
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.mode = Mode::ReportSize;
                          w.dt_fixup.reported_size = SIZE_MAX;
                  },
                  EFI_OUT_OF_RESOURCES, { 2 }, { 8192 }, std::nullopt },
                { "fix-up fails",
                  [&](fake::Firmware &w) {
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.mode = Mode::Fail;
                          w.dt_fixup.fail_status = EFI_DEVICE_ERROR;
                  },
                  EFI_DEVICE_ERROR, { 2 }, { 8192 }, std::nullopt },
                { "allocation fails",
                  [&](fake::Firmware &w) {
                          // With 0 allowed allocations the first one fails, so the protocol has no
                          // buffer to work on and is not called.
                          w.dt_fixup.set_present(true);
                          w.memory.fail_pages_after = 0;
                  },
                  EFI_OUT_OF_RESOURCES, { 2 }, {}, std::nullopt },
                { "allocation for the enlargement fails",
                  [&](fake::Firmware &w) {
                          // One allocation is let through and the second fails. The first copy
                          // then has to be released too, although the fix-up had already asked for
                          // more.
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.patch = large_patch;
                          w.memory.fail_pages_after = 1;
                  },
                  EFI_OUT_OF_RESOURCES, { 2, 3 }, { 8192 }, std::nullopt },
                /* The firmware keeps the old pages it refused to free. */
                { "freeing the old pages fails",
                  [&](fake::Firmware &w) {
                          // The larger buffer has been allocated by the time freeing the old pages
                          // fails. The install gives up without offering the new buffer to the
                          // fix-up.
                          w.dt_fixup.set_present(true);
                          w.dt_fixup.patch = large_patch;
                          w.memory.fail_free_pages_after = 0;
                  },
                  EFI_INVALID_PARAMETER, { 2, 3 }, { 8192 }, std::nullopt },
                { "installing the table fails",
                  [&](fake::Firmware &w) { w.install_config_table_status = EFI_OUT_OF_RESOURCES; },
                  EFI_OUT_OF_RESOURCES, { 2 }, {}, std::nullopt },
        };
        const Bytes firmware_dt = fdt_with_compatible({ "firmware,own" });
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                {
                        fake::Firmware w;
                        // From here on the boot services calls reach this world, so its counters
                        // and lists start empty for the row.
                        w.activate();
                        Blob own(firmware_dt);
                        // The firmware's own table is what a failed install has to leave in place
                        // and what the clean-up has to bring back.
                        w.add_config_table(DtbTableGuid, (void *) own.at);
                        if (r.setup)
                                r.setup(w);

                        // The state has to start zeroed, since a page count other than 0 means
                        // that it owns an installed copy.
                        DevicetreeState state = {};
                        EXPECT_EQ(devicetree_install_from_memory(&state, blob.data(), blob.size()), r.expected);

                        std::vector<size_t> requests;
                        for (const auto &q : w.memory.page_requests) {
                                // The memory type matters because the devicetree has to outlast
                                // the loader: ACPI reclaim memory is left alone by the operating
                                // system until it has finished with the tables.
                                EXPECT_EQ(q.type, AllocateAnyPages);
                                EXPECT_EQ(q.memory_type, EfiACPIReclaimMemory);
                                requests.push_back(q.n_pages);
                        }
                        EXPECT_EQ(requests, r.page_requests);

                        std::vector<size_t> offers;
                        for (const auto &c : w.dt_fixup.calls) {
                                offers.push_back(c.buffer_size);
                                EXPECT_EQ(c.flags, 3u);
                                /* The copy holds the blob whenever the protocol sees it. */
                                EXPECT_EQ(c.blob, blob);
                        }
                        EXPECT_EQ(offers, r.fixup_offers);
                        // The earlier table is recorded in the failing rows as well, even when the
                        // page allocation itself fails.
                        EXPECT_EQ(state.orig, own.at);

                        if (r.installed) {
                                // After an enlargement the two-page copy must be gone, so one
                                // block remains however many were requested. ASSERT is used
                                // because the first block is read below.
                                ASSERT_EQ(w.memory.pages.size(), 1u);
                                EXPECT_EQ(devicetree_table(), (void *) (uintptr_t) state.addr);
                                EXPECT_EQ(w.memory.pages.begin()->first, state.addr);
                                // The state records the last request, so the enlarged copy counts
                                // 3 pages. The clean-up needs that number to free the whole block.
                                EXPECT_EQ(state.pages, r.page_requests.back());
                                EXPECT_EQ(table_bytes(r.installed->size()), *r.installed);
                        } else {
                                /* The previous table stays and the state owns nothing. */
                                EXPECT_EQ(devicetree_table(), own.at);
                                // A page count of 0 is how the state says that it owns nothing,
                                // which makes the clean-up below harmless after a failure.
                                EXPECT_EQ(state.pages, 0u);
                                /* Only pages the firmware refused to free are left. */
                                for (const auto &[addr, block] : w.memory.pages)
                                        EXPECT_EQ(BS->FreePages(addr, block.n_pages), EFI_SUCCESS);
                                // Once the blocks held back by a failed free are released by hand,
                                // equal counts show that nothing else was leaked.
                                EXPECT_EQ(w.memory.page_allocations, w.memory.page_frees);
                        }

                        // Runs after failed installs too: the caller may clean up without knowing
                        // how the install ended.
                        devicetree_cleanup(&state);
                        EXPECT_EQ(devicetree_table(), own.at);
                        EXPECT_EQ(state.pages, 0u);
                        w.memory.expect_no_leaks();
                        w.deactivate();
                }
                // The fixture's world has to be made active again, now that the row's world is
                // deactivated and gone.
                fw.activate();
        }
}

/* One state across every install of a boot, as the road uses it. */
TEST_F(DevicetreeTest, RepeatedInstallsKeepTheFirmwareTable) {
        // The sizes take 1, 2 and 1 pages, so the page count in the state shows which copy is
        // installed.
        const Bytes a = fdt_padded(300), b = fdt_padded(6000), c = fdt_padded(500);
        Blob own(fdt_with_compatible({ "firmware,own" }));
        fw.add_config_table(DtbTableGuid, (void *) own.at);

        DevicetreeState state = {};
        ASSERT_EQ(devicetree_install_from_memory(&state, a.data(), a.size()), EFI_SUCCESS);
        EFI_PHYSICAL_ADDRESS first = state.addr;
        EXPECT_EQ(table_bytes(a.size()), a);

        ASSERT_EQ(devicetree_install_from_memory(&state, b.data(), b.size()), EFI_SUCCESS);
        EXPECT_EQ(table_bytes(b.size()), b);
        EXPECT_EQ(state.pages, 2u);
        // The second install finds the first copy in the table and must not record it as the
        // original. Its pages are freed here, and the clean-up would otherwise restore a pointer
        // to them.
        EXPECT_EQ(state.orig, own.at);
        /* The superseded copy is gone, the current one is the only allocation. */
        EXPECT_TRUE(fw.memory.in_freed_pages((void *) (uintptr_t) first));
        EXPECT_EQ(fw.memory.pages.size(), 1u);

        /* A failed install leaves the previous copy installed and recorded. */
        fw.dt_fixup.set_present(true);
        fw.dt_fixup.mode = fake::DtFixup::Mode::Fail;
        // A snapshot to compare with: a failed install must change neither the address nor the
        // page count.
        DevicetreeState before = state;
        EXPECT_EQ(devicetree_install_from_memory(&state, c.data(), c.size()), EFI_DEVICE_ERROR);
        EXPECT_EQ(state.addr, before.addr);
        EXPECT_EQ(state.pages, before.pages);
        EXPECT_EQ(state.orig, own.at);
        EXPECT_EQ(table_bytes(b.size()), b);
        EXPECT_EQ(fw.memory.pages.size(), 1u);

        devicetree_cleanup(&state);
        EXPECT_EQ(devicetree_table(), own.at);
        EXPECT_EQ(state.pages, 0u);
        EXPECT_TRUE(fw.memory.pages.empty());

        /* A later install records the table present then, which the firmware may have changed. */
        Blob replaced(fdt_with_compatible({ "firmware,replaced" }));
        ASSERT_EQ(BS->InstallConfigurationTable(&DtbTableGuid, (void *) replaced.at), EFI_SUCCESS);
        fw.dt_fixup.set_present(false);
        ASSERT_EQ(devicetree_install_from_memory(&state, a.data(), a.size()), EFI_SUCCESS);
        // The clean-up left the state owning nothing, so this install takes the current table as
        // the original instead of keeping the one recorded before.
        EXPECT_EQ(state.orig, replaced.at);
        devicetree_cleanup(&state);
        EXPECT_EQ(devicetree_table(), replaced.at);
}

TEST_F(DevicetreeTest, WithoutAFirmwareTable) {
        const Bytes a = fdt_padded(300), b = fdt_padded(400);

        /* A failed first install owns nothing, so there is nothing to withdraw. */
        DevicetreeState state = {};
        // The failure strikes once, so the second attempt gets its pages and fails later, in the
        // fix-up. Both ways of failing are thus covered with a single state.
        fw.memory.fail_pages_after = 0;
        EXPECT_EQ(devicetree_install_from_memory(&state, a.data(), a.size()), EFI_OUT_OF_RESOURCES);
        fw.dt_fixup.set_present(true);
        fw.dt_fixup.mode = fake::DtFixup::Mode::Fail;
        EXPECT_EQ(devicetree_install_from_memory(&state, a.data(), a.size()), EFI_DEVICE_ERROR);
        EXPECT_EQ(state.pages, 0u);
        EXPECT_TRUE(fw.memory.pages.empty());
        // Counted before the clean-up, which must not call the firmware for a state that owns
        // nothing.
        size_t calls = fw.install_config_table_calls;
        devicetree_cleanup(&state);
        EXPECT_EQ(fw.install_config_table_calls, calls);
        fw.dt_fixup.set_present(false);

        ASSERT_EQ(devicetree_install_from_memory(&state, a.data(), a.size()), EFI_SUCCESS);
        ASSERT_EQ(devicetree_install_from_memory(&state, b.data(), b.size()), EFI_SUCCESS);
        // Null records that there was no earlier table. It has to survive the second install,
        // which finds the first copy in that place.
        EXPECT_EQ(state.orig, nullptr);
        EXPECT_EQ(table_bytes(b.size()), b);

        /* The clean-up removes the entry it added and frees the last copy. */
        devicetree_cleanup(&state);
        // Restoring a null original means removing the entry, so the firmware's list ends up empty
        // and not with an entry that points nowhere.
        EXPECT_EQ(devicetree_table(), nullptr);
        EXPECT_TRUE(fw.config_tables.empty());
        EXPECT_TRUE(fw.memory.pages.empty());
}

TEST_F(DevicetreeTest, CleanupKeepsTheCopyWhenRestoringFails) {
        const Bytes a = fdt_padded(300);
        Blob own(fdt_with_compatible({ "firmware,own" }));
        fw.add_config_table(DtbTableGuid, (void *) own.at);

        /* A zeroed state owns nothing and asks nothing of the firmware. */
        DevicetreeState state = {};
        devicetree_cleanup(&state);
        EXPECT_EQ(fw.install_config_table_calls, 0u);

        ASSERT_EQ(devicetree_install_from_memory(&state, a.data(), a.size()), EFI_SUCCESS);
        DevicetreeState installed = state;
        // Makes the firmware refuse the clean-up's attempt to put the original table back.
        fw.install_config_table_status = EFI_OUT_OF_RESOURCES;
        devicetree_cleanup(&state);
        fw.install_config_table_status = EFI_SUCCESS;
        // The table still points into the copy, so its pages must not be freed. The state keeps
        // address and page count unchanged, which is what lets a later clean-up finish the work.
        EXPECT_EQ(state.pages, installed.pages);
        EXPECT_EQ(state.addr, installed.addr);
        EXPECT_EQ(devicetree_table(), (void *) (uintptr_t) installed.addr);
        EXPECT_EQ(fw.memory.pages.size(), 1u);

        // With the firmware accepting calls again, the same state is enough to restore the
        // original and free the copy.
        devicetree_cleanup(&state);
        EXPECT_EQ(devicetree_table(), own.at);
        EXPECT_EQ(state.pages, 0u);
        EXPECT_TRUE(fw.memory.pages.empty());
}

/* The world's own check: a devicetree table left pointing at freed pages is reported. */
TEST_F(DevicetreeTest, FakeReportsATableOnFreedPages) {
        EFI_PHYSICAL_ADDRESS addr;
        ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, 1, &addr), EFI_SUCCESS);
        // The table points 64 bytes into the page, so the check has to cover the whole freed range
        // and not just its first address.
        ASSERT_EQ(BS->InstallConfigurationTable(&DtbTableGuid, (void *) (uintptr_t) (addr + 64)), EFI_SUCCESS);
        EXPECT_NONFATAL_FAILURE(BS->FreePages(addr, 1), "the devicetree configuration table points at freed pages");
        // The dangling entry is taken out by hand; left in place, it would go on pointing at the
        // freed page after this test has made its point.
        fw.config_tables.clear();
        fw.sync_config_tables();
}

TEST_F(DevicetreeTest, InstallFromFile) {
        const Bytes valid = fdt_padded(600);
        // The install checks the size and not the content: 28 bytes of filler are accepted and 27
        // are refused. The upper limit is 32 MiB inclusive, 33554432 bytes or 8192 pages, and one
        // byte more is refused before any page is requested.
        struct Row {
                const char *what;
                Bytes data;
                std::function<void(fake::FileNode &)> tweak;
                EFI_STATUS expected;
                // The number of pages in the one request expected, or 0 when the file has to be
                // refused before memory is asked for.
                size_t page_requests;
        } rows[] = {
                { "a devicetree", valid, nullptr, EFI_SUCCESS, 1 },
                { "27 bytes", Bytes(27, 1), nullptr, EFI_INVALID_PARAMETER, 0 },
                { "28 bytes", Bytes(28, 2), nullptr, EFI_SUCCESS, 1 },
                { "32 MiB", Bytes(33554432, 3), nullptr, EFI_SUCCESS, 8192 },
                { "32 MiB and a byte", Bytes(33554433, 4), nullptr, EFI_INVALID_PARAMETER, 0 },
                { "open fails", valid, [](fake::FileNode &n) { n.open_status = EFI_ACCESS_DENIED; }, EFI_ACCESS_DENIED, 0 },
                { "information fails", valid, [](fake::FileNode &n) { n.info_status = EFI_DEVICE_ERROR; },
                  EFI_DEVICE_ERROR, 0 },
                { "read fails", valid,
                  [](fake::FileNode &n) {
                          // The read fails after the page was allocated, so this row expects one
                          // request and also that the page is given back.
                          n.fail_read_at = 0;
                          n.read_status = EFI_VOLUME_CORRUPTED;
                  },
                  EFI_VOLUME_CORRUPTED, 1 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // A new volume for each row keeps one row's file and its injected failures away
                // from the next.
                fake::Volume &v = fw.files.add_volume();
                fake::FileNode &node = v.add_file(u"\\dtb\\board.dtb", r.data);
                if (r.tweak)
                        r.tweak(node);
                // The fake's request list grows over all rows, so the row is judged by the
                // difference from this count.
                size_t requests = fw.memory.page_requests.size();

                EFI_FILE_PROTOCOL *root = nullptr;
                ASSERT_EQ(open_volume(v.handle, &root), EFI_SUCCESS);
                DevicetreeState state = {};
                EXPECT_EQ(devicetree_install(&state, root, u"\\dtb\\board.dtb"), r.expected);
                ASSERT_EQ(fw.memory.page_requests.size() - requests, r.page_requests ? 1u : 0u);
                if (r.page_requests)
                        EXPECT_EQ(fw.memory.page_requests.back().n_pages, r.page_requests);
                if (r.expected == EFI_SUCCESS) {
                        EXPECT_EQ(table_bytes(r.data.size()), r.data);
                        // The file is opened just for reading, so installing a devicetree cannot
                        // alter the volume.
                        EXPECT_EQ(v.opens.back().mode, EFI_FILE_MODE_READ);
                        EXPECT_EQ(v.opens.back().attributes, EFI_FILE_READ_ONLY);
                } else
                        EXPECT_EQ(devicetree_table(), nullptr);
                devicetree_cleanup(&state);
                EXPECT_EQ(devicetree_table(), nullptr);
                EXPECT_TRUE(fw.memory.pages.empty());
                // The root directory still belongs to the caller after the install, whether that
                // succeeded or failed.
                root->Close(root);
        }

        /* The file's blob goes through the fix-up like any other. */
        fake::Volume &v = fw.files.add_volume();
        v.add_file(u"\\board.dtb", valid);
        fw.dt_fixup.set_present(true);
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(open_volume(v.handle, &root), EFI_SUCCESS);
        DevicetreeState state = {};
        EXPECT_EQ(devicetree_install(&state, root, u"\\board.dtb"), EFI_SUCCESS);
        // The fake's default patch is 16 bytes long, so the installed table is expected to hold
        // 600 + 16 = 616 bytes.
        EXPECT_EQ(table_bytes(valid.size() + 16), patched(valid, fw.dt_fixup.patch));
        devicetree_cleanup(&state);
        root->Close(root);
}

TEST_F(DevicetreeTest, InstallAssertions) {
        // Static objects can be used in the lambdas below without capturing them. They serve as
        // valid arguments beside the one that is wrong, so that the intended assertion is the one
        // that fires.
        static DevicetreeState state;
        static EFI_FILE_PROTOCOL dir;
        static const uint8_t byte = 0;
        struct Row {
                const char *expr;
                const char *function;
                std::function<void()> fn;
        } rows[] = {
                { "state", "devicetree_allocate", [] { devicetree_allocate(nullptr, 1); } },
                { "state", "devicetree_fixup", [] { devicetree_fixup(nullptr, 1); } },
                { "state", "devicetree_install_from_memory", [] { devicetree_install_from_memory(nullptr, &byte, 1); } },
                { "dtb_buffer && dtb_length > 0", nullptr, [] { devicetree_install_from_memory(&state, nullptr, 1); } },
                { "dtb_buffer && dtb_length > 0", nullptr, [] { devicetree_install_from_memory(&state, &byte, 0); } },
                { "state", "devicetree_install", [] { devicetree_install(nullptr, &dir, u"x"); } },
                { "root_dir", nullptr, [] { devicetree_install(&state, nullptr, u"x"); } },
                { "name", nullptr, [] { devicetree_install(&state, &dir, nullptr); } },
                { "state", "devicetree_cleanup", [] { devicetree_cleanup(nullptr); } },
        };
        for (const Row &r : rows)
                expect_assertion(r.expr, r.function, r.fn);
}

/* ---- The road's devicetree steps ---- */

namespace {

/* A loaded image holding the given sections' bytes, and their records in UkiSection order. */
struct SectionImage {
        // The image starts with 0x1000 zero bytes, so no section lies at offset 0 and a zeroed
        // record cannot be mistaken for a real one.
        Bytes memory = Bytes(0x1000, 0);
        // A record left zeroed stands for a section that the image does not have.
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};

        void add(UkiSection index, const Bytes &data) {
                size_t at = memory.size();
                memory.insert(memory.end(), data.begin(), data.end());
                // Pads to the next multiple of 0x1000, so the next section starts there: 700 bytes
                // added at 0x1000 bring the size to 0x2000.
                memory.resize((memory.size() + 0xFFF) & ~(size_t) 0xFFF, 0);
                sections[index] = { data.size(), at, data.size(), at };
        }
        const EFI_LOADED_IMAGE_PROTOCOL *image() {
                // Set here and not in add, because appending can move the vector's bytes. Call
                // this after the last section has been added, or the base may point at released
                // memory.
                loaded_image.ImageBase = memory.data();
                loaded_image.ImageSize = memory.size();
                return &loaded_image;
        }
};

fake::TpmEvent dt_addon_event(const std::u16string &name, const Bytes &data) {
        // The expected log entry for one addon: PCR 12, a tagged event, the addon's file name as
        // its description and the devicetree's bytes as the measured data.
        return { 12, EV_EVENT_TAG, 0x6C46F751, name, data };
}

} // namespace

class DevicetreeStepsTest : public DevicetreeTest {
protected:
        bool logged(const std::string &text) {
                return fw.con_out.text().find(text) != std::string::npos;
        }
};

TEST_F(DevicetreeStepsTest, EmbeddedDevicetree) {
        // The two blobs differ in size and in their compatible string, so the installed bytes show
        // which section was used.
        const Bytes dtb = fdt_padded(700), dtbauto = fdt_padded(900, { "vendor,auto" });
        struct Row {
                const char *what;
                bool with_dtb, with_dtbauto;
                std::function<void(fake::Firmware &)> setup;
                std::optional<Bytes> installed;
                // Null means that the step has to stay silent: an image without a devicetree is an
                // ordinary case and no error.
                const char *message;
        } rows[] = {
                { ".dtb alone", true, false, nullptr, dtb, nullptr },
                { ".dtbauto before .dtb", true, true, nullptr, dtbauto, nullptr },
                { ".dtbauto alone", false, true, nullptr, dtbauto, nullptr },
                { "neither", false, false, nullptr, std::nullopt, nullptr },
                { "install fails", true, false, [](fake::Firmware &w) { w.memory.fail_pages_after = 0; }, std::nullopt,
                  "@install_embedded_devicetree: Error loading embedded devicetree, ignoring: Out of resources" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // Output and message count would otherwise carry over from the row before and
                // spoil the checks for silence.
                fw.con_out.clear();
                log_count = 0;
                SectionImage img;
                if (r.with_dtb)
                        img.add(UKI_SECTION_DTB, dtb);
                if (r.with_dtbauto)
                        img.add(UKI_SECTION_DTBAUTO, dtbauto);
                if (r.setup)
                        r.setup(fw);
                size_t calls = fw.install_config_table_calls;

                DevicetreeState state = {};
                // The step returns no status. A failed install is logged and the boot goes on, so
                // the test judges it by the table and the log.
                install_embedded_devicetree(img.image(), img.sections, &state);
                if (r.installed)
                        EXPECT_EQ(table_bytes(r.installed->size()), *r.installed);
                else
                        EXPECT_EQ(devicetree_table(), nullptr);
                if (!r.installed && !r.message)
                        EXPECT_EQ(fw.install_config_table_calls, calls); /* nothing to do, nothing asked */
                if (r.message)
                        EXPECT_TRUE(logged(r.message)) << fw.con_out.text();
                else
                        EXPECT_EQ(log_count, 0u) << fw.con_out.text();
                devicetree_cleanup(&state);
                EXPECT_TRUE(fw.memory.pages.empty());
        }

        expect_assertion("loaded_image", "install_embedded_devicetree", [] {
                DevicetreeState s = {};
                PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
                install_embedded_devicetree(nullptr, sections, &s);
        });
}

TEST_F(DevicetreeStepsTest, AddonDevicetrees) {
        // The first blob takes one page and the second two. Their compatible strings differ too,
        // so the bytes in the table tell which addon was installed last.
        const Bytes first = fdt_padded(300, { "addon,first" }), second = fdt_padded(5000, { "addon,second" });
        // Each addon is installed first and measured afterwards. A failed install skips that addon
        // without measuring it and goes on to the next, while a failed measurement stops the loop,
        // which is why those rows expect a single page request.
        struct Row {
                const char *what;
                bool tpm;
                std::function<void(fake::Firmware &)> setup;
                // The flag has three states: -1 while nothing has been measured, 1 when what was
                // measured succeeded, 0 once something was not. A 0 is final, so later successes
                // do not raise it. An addon that failed to install leaves the flag alone, and a
                // missing TPM clears it.
                int measured_before;
                std::optional<Bytes> installed; /* the kernel's devicetree afterwards */
                std::vector<fake::TpmEvent> events;
                int measured_after;
                // Counts requests and not pages. A refused request is included, so the row whose
                // first install fails still expects 2.
                size_t page_requests;
                const char *message;
        } rows[] = {
                { "both installed and measured", true, nullptr, -1, second,
                  { dt_addon_event(u"a.addon.efi", first), dt_addon_event(u"b.addon.efi", second) }, 1, 2, nullptr },
                { "measured into a flag already cleared", true, nullptr, 0, second,
                  { dt_addon_event(u"a.addon.efi", first), dt_addon_event(u"b.addon.efi", second) }, 0, 2, nullptr },
                { "the first fails to install", true, [](fake::Firmware &w) { w.memory.fail_pages_after = 0; }, 1,
                  second, { dt_addon_event(u"b.addon.efi", second) }, 1, 2,
                  "@install_addon_devicetrees: Error loading addon devicetree, ignoring: Out of resources" },
                /* The first stays installed; the second is neither installed nor measured. */
                { "the first measurement fails", true,
                  [](fake::Firmware &w) { w.tcg2.extend_results = { EFI_DEVICE_ERROR }; }, 1, first, {}, 0, 1,
                  "@install_addon_devicetrees: Unable to extend PCR 12 with DTB addon 'a.addon.efi': Device error" },
                { "the first measurement fails before any other", true,
                  [](fake::Firmware &w) { w.tcg2.extend_results = { EFI_DEVICE_ERROR }; }, -1, first, {}, 0, 1,
                  "Unable to extend PCR 12 with DTB addon 'a.addon.efi': Device error" },
                { "no TPM", false, nullptr, -1, second, {}, 0, 2, nullptr },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                {
                        fake::Firmware w;
                        w.activate();
                        w.tcg2.set_present(r.tpm);
                        if (r.setup)
                                r.setup(w);
                        // NamedAddon gets pointers into these copies and into the names below, so
                        // all of them have to outlive the call.
                        Bytes first_copy = first, second_copy = second;
                        std::u16string a = u"a.addon.efi", b = u"b.addon.efi";
                        NamedAddon addons[] = { { a.data(), { first_copy.data(), first_copy.size() } },
                                                { b.data(), { second_copy.data(), second_copy.size() } } };

                        // One state serves both addons, so the second copy supersedes the first
                        // and the clean-up has a single copy to withdraw.
                        DevicetreeState state = {};
                        int measured = r.measured_before;
                        install_addon_devicetrees(&state, addons, 2, &measured);
                        EXPECT_EQ(measured, r.measured_after);
                        EXPECT_EQ(table_bytes(r.installed->size()), *r.installed);
                        EXPECT_EQ(w.memory.page_requests.size(), r.page_requests);
                        /* Successful measurements, and what the log received. */
                        std::vector<fake::TpmEvent> events;
                        // The event at an index belongs to the extend call at the same index, so
                        // failed calls can be left out by looking at their result.
                        for (size_t i = 0; i < w.tcg2.extends.size(); i++)
                                if (w.tcg2.extends[i].result == EFI_SUCCESS)
                                        events.push_back(fake::tpm_events(w)[i]);
                        EXPECT_EQ(events, r.events);
                        if (r.message)
                                EXPECT_NE(w.con_out.text().find(r.message), std::string::npos) << w.con_out.text();
                        else
                                EXPECT_EQ(log_count, 0u) << w.con_out.text();

                        devicetree_cleanup(&state);
                        // There was no devicetree before the addons, so the clean-up has to leave
                        // the table empty again.
                        EXPECT_EQ(devicetree_table(), nullptr);
                        w.memory.expect_no_leaks();
                        w.deactivate();
                }
                fw.activate();
        }

        // With no addons the array may be null. The flag keeps its -1, so the step does not claim
        // a measurement that did not take place.
        DevicetreeState state = {};
        int measured = -1;
        install_addon_devicetrees(&state, nullptr, 0, &measured);
        EXPECT_EQ(measured, -1);
        EXPECT_EQ(fw.install_config_table_calls, 0u);
        expect_assertion("addons || n_addons == 0", "install_addon_devicetrees", [] {
                DevicetreeState s = {};
                int m = -1;
                install_addon_devicetrees(&s, nullptr, 1, &m);
        });
}
