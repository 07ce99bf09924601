/* The splash: the checks of the picture in their order, each depth and channel layout, the
 * placement on screens of several sizes, the background, and every way the drawing can fail. The
 * world's Graphics Output keeps a whole frame buffer, so the tests compare what reached it. */
#include "fake-firmware.h"
#include "bmp-builder.h"

#include "splash.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
using fake::BmpBuilder;
using fake::put_le16;
using fake::put_le32;

/* Blue, green, red: the reserved byte is what the background fill left, 0. */
constexpr Pixel rgb(uint32_t v) {
        // The value reads 0xRRGGBB while the structure begins with blue, so the low byte goes
        // first: rgb(0x336699) gives blue 0x99, green 0x66 and red 0x33.
        return { (uint8_t) v, (uint8_t) (v >> 8), (uint8_t) (v >> 16), 0 };
}
// The two backgrounds the drawing chooses between. The Background test lays down which firmware
// vendor gets the grey one.
constexpr Pixel BLACK = rgb(0), GREY = rgb(0xC0C0C0);

// Red is printed first although blue is first in memory, so a failure shows the colour the way the
// tables write it: rgb(0x336699) prints as 336699/00. The reserved byte follows the slash, so a
// stray value there makes two strings differ just as it would make two pixels differ.
std::string show(const Pixel &p) {
        char s[32];
        snprintf(s, sizeof s, "%02x%02x%02x/%02x", p.Red, p.Green, p.Blue, p.Reserved);
        return s;
}
// All four bytes of a pixel are in its text, so comparing two of these strings is as strict as
// comparing the pixels, and a mismatch prints readable colours instead of raw structures.
std::string show(const std::vector<Pixel> &v) {
        std::string s;
        for (const Pixel &p : v)
                s += show(p) + " ";
        return s;
}

/* A valid 24-bit picture of 2 × 2, for the checks to break one field at a time. */
Bytes base_picture() {
        // A row of two pixels takes 6 bytes and is padded to 8, so the file has 54 + 2 × 8 = 70
        // bytes, with the pixels at offset 54. The rows of check_rows rely on this layout: a
        // height of 3, for example, asks for 24 bytes of rows where 16 are stored.
        BmpBuilder b;
        b.width = 2;
        b.height = 2;
        b.pixels = { 0x112233, 0x445566, 0x778899, 0xaabbcc };
        return b.build();
}

// The fixture of the drawing tests. A test changes the fake firmware in fw, calls graphics_splash,
// mostly through draw, and then reads back the frame buffer and the recorded Blt calls. The
// parameterised suites below derive from it and add only their table rows.
class SplashTest : public FirmwareTest {
protected:
        // The base fixture is set up first and the screen is added to its world afterwards. Tests
        // that need another size call set again; a size of 0 × 0 is how a failure row takes the
        // Graphics Output away.
        void SetUp() override {
                FirmwareTest::SetUp();
                fw.gop.set(16, 12);
        }

        // The system table holds a bare pointer into fw.vendor, so the pointer has to be taken
        // again after each assignment, which may move the string's buffer. Keeping the text in fw
        // also lets it outlive this call.
        void set_vendor(const std::u16string &v) {
                fw.vendor = v;
                fw.st.FirmwareVendor = fw.vendor.data();
        }

        EFI_STATUS draw(const Bytes &b) {
                return graphics_splash(b.data(), b.size());
        }

        /* The screen's rectangle at (x, y), row by row. */
        std::vector<Pixel> area(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
                // The pixel at column i of row j lands at index j × w + i, the same top-row-first
                // order in which the tables list their expected pixels.
                std::vector<Pixel> v;
                for (uint32_t j = 0; j < h; j++)
                        for (uint32_t i = 0; i < w; i++)
                                v.push_back(fw.gop.at(x + i, y + j));
                return v;
        }

        /* Every pixel outside the rectangle at (x, y) holds want. */
        void expect_around(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const Pixel &want) {
                // The wrong pixels are counted and reported once. An expectation per pixel would
                // print up to 192 failures on the 16 × 12 screen for a single wrong background.
                size_t wrong = 0;
                for (uint32_t j = 0; j < fw.gop.height(); j++)
                        for (uint32_t i = 0; i < fw.gop.width(); i++) {
                                // The rectangle is half open: x + w and y + h are the first column
                                // and row outside it. For a 2 × 1 picture at (3, 3), columns 3 and
                                // 4 of row 3 are skipped and column 5 is checked.
                                bool inside = i >= x && i < x + w && j >= y && j < y + h;
                                if (!inside && !(fw.gop.at(i, j) == want))
                                        wrong++;
                        }
                EXPECT_EQ(wrong, 0u) << "pixels outside the picture that are not " << show(want);
        }

        // Refusal has to come before the first Blt and before the console is even asked for its
        // mode. The last check says something only when a console control is present, so callers
        // install one first.
        void expect_untouched() {
                EXPECT_TRUE(fw.gop.calls.empty());
                // The fatal form leaves this helper at the first changed pixel, which keeps a
                // fully painted screen from printing one failure per pixel.
                for (const Pixel &p : fw.gop.screen)
                        ASSERT_TRUE(p == fw.gop.power_on);
                EXPECT_EQ(fw.console_control.get_mode_calls, 0u);
        }
};

/* ---- The checks, in their order: the first that fails decides, and the screen is untouched ---- */

struct CheckRow {
        const char *name;
        // Changes the valid picture in place. A row that alters the length also has to rewrite the
        // file size at offset 2, or the size check would refuse the picture before the check the
        // row is meant for.
        std::function<void(Bytes &)> mangle;
        EFI_STATUS status;
};
// GoogleTest finds this overload through the type's namespace and prints the row's name. Without
// it a failure would show the raw bytes of the structure, as it holds a function and cannot be
// streamed.
void PrintTo(const CheckRow &r, std::ostream *os) {
        *os << r.name;
}
class SplashCheckTest : public SplashTest, public testing::WithParamInterface<CheckRow> {};

// Offsets written by the rows: 2 file size, 10 pixel offset, 14 DIB header size, 18 width, 22
// height, 28 depth, 30 compression, 46 colours used. Where a row breaks two fields, the status
// tells which check ran first: the header of 12 alone would be unsupported, but the bad pixel
// offset is found before it. A DIB header of 41 ends at 14 + 41 = 55, one byte past the start of
// the pixels at 54.
const CheckRow check_rows[] = {
        { "53 bytes", [](Bytes &b) { b.resize(53); put_le32(b, 2, 53); }, EFI_INVALID_PARAMETER },
        { "no BM", [](Bytes &b) { b[1] = 'A'; }, EFI_INVALID_PARAMETER },
        { "file size one short", [](Bytes &b) { put_le32(b, 2, (uint32_t) b.size() - 1); }, EFI_INVALID_PARAMETER },
        { "file size one long", [](Bytes &b) { put_le32(b, 2, (uint32_t) b.size() + 1); }, EFI_INVALID_PARAMETER },
        { "pixel offset past the file", [](Bytes &b) { put_le32(b, 10, (uint32_t) b.size() + 1); },
          EFI_INVALID_PARAMETER },
        /* Check 4 comes before check 5. */
        { "pixel offset past the file, DIB header of 12",
          [](Bytes &b) { put_le32(b, 10, (uint32_t) b.size() + 1); put_le32(b, 14, 12); }, EFI_INVALID_PARAMETER },
        { "DIB header of 39", [](Bytes &b) { put_le32(b, 14, 39); }, EFI_UNSUPPORTED },
        { "depth 0", [](Bytes &b) { put_le16(b, 28, 0); }, EFI_UNSUPPORTED },
        { "depth 2", [](Bytes &b) { put_le16(b, 28, 2); }, EFI_UNSUPPORTED },
        { "depth 48", [](Bytes &b) { put_le16(b, 28, 48); }, EFI_UNSUPPORTED },
        /* A depth check before the pixel-size check: 7 bits would need other rows. */
        { "depth 7, rows missing", [](Bytes &b) { put_le16(b, 28, 7); put_le32(b, 22, 1000); }, EFI_UNSUPPORTED },
        { "24 bits, bit fields", [](Bytes &b) { put_le32(b, 30, 3); }, EFI_UNSUPPORTED },
        { "24 bits, RLE8", [](Bytes &b) { put_le32(b, 30, 1); }, EFI_UNSUPPORTED },
        { "32 bits, JPEG", [](Bytes &b) { put_le16(b, 28, 32); put_le32(b, 30, 4); }, EFI_UNSUPPORTED },
        { "width 0", [](Bytes &b) { put_le32(b, 18, 0); }, EFI_INVALID_PARAMETER },
        { "height 0", [](Bytes &b) { put_le32(b, 22, 0); }, EFI_INVALID_PARAMETER },
        { "one row missing", [](Bytes &b) { put_le32(b, 22, 3); }, EFI_INVALID_PARAMETER },
        { "stored top-down", [](Bytes &b) { put_le32(b, 22, (uint32_t) -2); }, EFI_INVALID_PARAMETER },
        /* 32 × (2^32 − 1) bits a row, 2^32 − 1 rows: beyond 64 bits. */
        { "rows beyond 64 bits",
          [](Bytes &b) { put_le16(b, 28, 32); put_le32(b, 18, UINT32_MAX); put_le32(b, 22, UINT32_MAX); },
          EFI_INVALID_PARAMETER },
        { "DIB header into the pixels", [](Bytes &b) { put_le32(b, 14, 41); }, EFI_INVALID_PARAMETER },
        { "DIB header of 2^32 - 1", [](Bytes &b) { put_le32(b, 14, UINT32_MAX); }, EFI_INVALID_PARAMETER },
        { "gap without colours used", [](Bytes &b) {
                  // Four zero bytes go between the headers and the pixels, so the file grows from
                  // 70 to 74 bytes and the pixels move to 58. The size is written after the
                  // insertion because it is read from the vector.
                  b.insert(b.begin() + 54, 4, 0);
                  put_le32(b, 2, (uint32_t) b.size());
                  put_le32(b, 10, 58);
          }, EFI_INVALID_PARAMETER },
        { "gap of 4 with 2 colours used", [](Bytes &b) {
                  // The same gap of 58 − 54 = 4 bytes, this time with a header that claims a
                  // palette.
                  b.insert(b.begin() + 54, 4, 0);
                  put_le32(b, 2, (uint32_t) b.size());
                  put_le32(b, 10, 58);
                  // Two colours need 2 × 4 = 8 bytes, twice what the gap holds, so the count and
                  // the gap contradict each other.
                  put_le32(b, 46, 2);
          }, EFI_INVALID_PARAMETER },
};

// Each row runs on a fresh copy of the valid picture. The console control is installed so that the
// absence of mode queries in expect_untouched is a real observation and not the result of having
// no console to ask.
TEST_P(SplashCheckTest, RefusedBeforeTheScreen) {
        Bytes b = base_picture();
        GetParam().mangle(b);
        fw.console_control.set_present(true);
        EXPECT_EQ(draw(b), GetParam().status);
        expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Rows, SplashCheckTest, testing::ValuesIn(check_rows));

// The gap between the headers and the pixels has to be exactly the palette. Its size is 4 bytes
// times the colours used or, when that field is 0, times 2, 16 or 256 for 1, 4 or 8 bits and times
// nothing for the deeper formats. So 255 entries with 0 used fail at 8 bits, and 3 entries pass
// once the header says 3. A gap that is too long is refused as well: 2 entries with 1 used.
TEST_F(SplashTest, PaletteGaps) {
        struct Row {
                const char *name;
                uint16_t depth;
                // The entries really written, as opposed to colours_used, which is what the header
                // claims. The rows set the two against each other.
                size_t entries;
                uint32_t colours_used;
                EFI_STATUS status;
        } rows[] = {
                { "8 bits, no palette", 8, 0, 0, EFI_INVALID_PARAMETER },
                { "8 bits, 256 entries", 8, 256, 0, EFI_SUCCESS },
                { "8 bits, 255 entries, 0 used", 8, 255, 0, EFI_INVALID_PARAMETER },
                { "8 bits, 3 entries, 3 used", 8, 3, 3, EFI_SUCCESS },
                { "8 bits, 3 entries, 4 used", 8, 3, 4, EFI_INVALID_PARAMETER },
                { "1 bit, 2 entries", 1, 2, 0, EFI_SUCCESS },
                { "1 bit, 1 entry, 1 used", 1, 1, 1, EFI_SUCCESS },
                { "4 bits, 16 entries", 4, 16, 0, EFI_SUCCESS },
                { "4 bits, 15 entries", 4, 15, 0, EFI_INVALID_PARAMETER },
                { "24 bits, 2 entries, 2 used", 24, 2, 2, EFI_SUCCESS },
                { "24 bits, 2 entries, 1 used", 24, 2, 1, EFI_INVALID_PARAMETER },
                { "32 bits, 1 entry, 0 used", 32, 1, 0, EFI_INVALID_PARAMETER },
                /* The masks in the 12 bytes after a 40-byte header: a gap without entries. */
                { "16 bits, 3 words after a 40-byte header", 16, 3, 0, EFI_INVALID_PARAMETER },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                BmpBuilder b;
                b.depth = r.depth;
                // The 16-bit row needs compression 3, bit fields, so that the three words after
                // the header stand where colour masks would. They are still refused, as a gap of
                // 12 bytes with no colours used.
                b.compression = r.depth == 16 ? 3 : 0;
                b.palette.assign(r.entries, 0x123456);
                b.colours_used = r.colours_used;
                // The calls of an earlier row would otherwise be added to the count below.
                fw.gop.calls.clear();
                EXPECT_EQ(draw(b.build()), r.status);
                // An accepted picture takes three Blts: the background fill, the read-back and the
                // picture. A refused one takes none.
                EXPECT_EQ(fw.gop.calls.size(), r.status == EFI_SUCCESS ? 3u : 0u);
        }
}

// A row is 1024 × 4 = 4096 bytes, so 0x4000 rows make exactly 64 MiB and 0x4001 go 4096 bytes
// over. The parser is called directly, which leaves the screen and its size out of the question.
TEST_F(SplashTest, PixelDataAbove64MiB) {
        /* 64 MiB of rows pass; one row more does not, though it is all there. */
        for (uint32_t height : { 0x4000u, 0x4001u }) {
                BmpBuilder b;
                b.depth = 32;
                b.width = 1024;
                b.height = height;
                Bytes bytes = b.build();
                BmpPicture p;
                EXPECT_EQ(bmp_parse(bytes.data(), bytes.size(), &p), height == 0x4000 ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
        }
}

/* ---- Depths and layouts, drawn at the centre of a black screen ---- */

struct DepthRow {
        const char *name;
        // Kept as a builder and not as finished bytes, since the test also takes the width and
        // height from it to work out where the picture must appear.
        BmpBuilder bmp;
        std::vector<Pixel> want; /* top row first */
};
void PrintTo(const DepthRow &r, std::ostream *os) {
        *os << r.name;
}
class SplashDepthTest : public SplashTest, public testing::WithParamInterface<DepthRow> {};

// The pixels are given top row first. A value is a palette index up to 8 bits, 0xRRGGBB at 24
// bits, and the raw stored word at 16 and 32 bits, where the masks decide what it means.
BmpBuilder bmp(uint16_t depth, uint32_t width, uint32_t height, std::vector<uint32_t> pixels,
               std::vector<uint32_t> palette = {}) {
        BmpBuilder b;
        b.depth = depth;
        b.width = width;
        b.height = height;
        b.pixels = std::move(pixels);
        b.palette = std::move(palette);
        return b;
}

// Works on its own copy of the builder, so calls can be nested in a table row. The header size has
// to leave room for the masks: 40 + 3 × 4 = 52 bytes hold red, green and blue, and 56 hold alpha
// too.
BmpBuilder with_masks(BmpBuilder b, uint32_t dib_size, uint32_t compression, uint32_t r, uint32_t g, uint32_t bl,
                      uint32_t a = 0) {
        b.dib_size = dib_size;
        b.compression = compression;
        b.masks[0] = r;
        b.masks[1] = g;
        b.masks[2] = bl;
        b.masks[3] = a;
        return b;
}

// Sets only the header's count and leaves the palette as it is. A palette shorter than the depth
// allows needs it, because a count of 0 would ask for the full 2, 16 or 256 entries.
BmpBuilder with_colours_used(BmpBuilder b, uint32_t n) {
        b.colours_used = n;
        return b;
}

// Palette and 24-bit colours arrive unchanged. At 16 and 32 bits a channel is cut out by its mask,
// scaled to 8 bits and blended, and even an opaque pixel is multiplied by 255 and shifted right by
// 8. That lowers a channel that is not zero by one: 0x80 × 255 = 32640, and 32640 >> 8 = 127 =
// 0x7f. In the same way the 6-bit green of 5-6-5 gives 63 × 4 = 252 and lands on 251 = 0xfb.
const DepthRow depth_rows[] = {
        /* Width 9: two bytes of pixels and two of padding a row; the second byte gives one. */
        { "1 bit, width 9", bmp(1, 9, 2, { 1, 0, 1, 1, 0, 0, 0, 1, 1, /**/ 0, 1, 0, 0, 0, 0, 0, 0, 0 },
                                { 0x0000ff, 0xffee00 }),
          { rgb(0xffee00), rgb(0xff), rgb(0xffee00), rgb(0xffee00), rgb(0xff), rgb(0xff), rgb(0xff), rgb(0xffee00),
            rgb(0xffee00), rgb(0xff), rgb(0xffee00), rgb(0xff), rgb(0xff), rgb(0xff), rgb(0xff), rgb(0xff), rgb(0xff),
            rgb(0xff) } },
        /* Width 3: two bytes a row, the low half of the second unused. */
        { "4 bits, width 3",
          bmp(4, 3, 1, { 15, 1, 14 },
              { 0, 0x010101, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0x0e0e0e, 0x0f0f0f }),
          { rgb(0x0f0f0f), rgb(0x010101), rgb(0x0e0e0e) } },
        { "8 bits", with_colours_used(bmp(8, 2, 2, { 2, 0, 1, 2 }, { 0x102030, 0x405060, 0x708090 }), 3),
          { rgb(0x708090), rgb(0x102030), rgb(0x405060), rgb(0x708090) } },
        /* Indexes at and past the entries the header says are used draw black. */
        { "8 bits, index past the palette",
          with_colours_used(bmp(8, 3, 1, { 1, 2, 255 }, { 0x102030, 0x405060 }), 2),
          { rgb(0x405060), BLACK, BLACK } },
        { "1 bit, one entry", with_colours_used(bmp(1, 2, 1, { 0, 1 }, { 0x405060 }), 1), { rgb(0x405060), BLACK } },
        /* Width 1: four bytes a row, the last one padding. */
        { "24 bits, width 1", bmp(24, 1, 3, { 0x010203, 0x040506, 0x070809 }),
          { rgb(0x010203), rgb(0x040506), rgb(0x070809) } },
        /* 40-byte header: 8-8-8 without alpha, so 255 lands on 254. */
        { "32 bits, 40-byte header", bmp(32, 2, 1, { 0xffffffff, 0x00804020 }),
          { rgb(0xfefefe), rgb(0x7f3f1f) } },
        /* Alpha 0 shows the background; 0x80 over black is c × 0x80 >> 8. */
        { "32 bits, alpha", fake::bmp_argb8888(3, 1, { 0x00ffffff, 0x80ff8040, 0xffffffff }),
          { BLACK, rgb(0x7f4020), rgb(0xfefefe) } },
        /* The masks are read whatever the compression says. */
        { "32 bits, alpha, compression 0",
          with_masks(bmp(32, 1, 1, { 0x80ff8040 }), 124, 0, 0xff0000, 0xff00, 0xff, 0xff000000), { rgb(0x7f4020) } },
        { "32 bits, swapped masks", with_masks(bmp(32, 1, 1, { 0x00102030 }), 52, 3, 0xff, 0xff00, 0xff0000),
          { rgb(0x2f1f0f) } },
        /* Zero masks in a long header of an uncompressed picture: the default layout. */
        { "32 bits, compression 0, zero masks", with_masks(bmp(32, 1, 1, { 0x00ff8040 }), 124, 0, 0, 0, 0),
          { rgb(0xfe7f3f) } },
        /* With bit fields the zero masks are what the picture says: black. */
        { "32 bits, bit fields, zero masks", with_masks(bmp(32, 1, 1, { 0x00ff8040 }), 56, 3, 0, 0, 0), { BLACK } },
        /* 5-5-5 with scale 8: 31 becomes 248, drawn as 247. */
        { "16 bits, 40-byte header", bmp(16, 2, 1, { 0x7fff, 0x0421 }), { rgb(0xf7f7f7), rgb(0x070707) } },
        { "16 bits, 5-6-5", with_masks(bmp(16, 1, 1, { 0xffff }), 124, 3, 0xf800, 0x07e0, 0x1f), { rgb(0xf7fbf7) } },
        { "16 bits, compression 0, zero masks", with_masks(bmp(16, 1, 1, { 0x7c1f }), 108, 0, 0, 0, 0),
          { rgb(0xf700f7) } },
        /* 4-4-4-4: scale 17; alpha 15 gives 255. */
        { "16 bits, 4-4-4-4", with_masks(bmp(16, 2, 1, { 0xff00, 0x0fff }), 56, 3, 0x0f00, 0x00f0, 0x000f, 0xf000),
          { rgb(0xfe0000), BLACK } },
        /* A channel of more than 8 bits has scale 0. */
        { "32 bits, 10-bit red", with_masks(bmp(32, 1, 1, { 0x3ff00ff }), 52, 3, 0x3ff0000, 0xff00, 0xff),
          { rgb(0x0000fe) } },
};

TEST_P(SplashDepthTest, Drawn) {
        const DepthRow &r = GetParam();
        // Larger than the widest picture of the table, 9 pixels, and the tallest, 3 rows, so there
        // is background on all four sides and the subtractions below cannot wrap.
        fw.gop.set(20, 10);
        ASSERT_EQ(draw(r.bmp.build()), EFI_SUCCESS);
        // The expected place is computed here and not read from the calls. For the picture of 9 ×
        // 2 it is (20 − 9) / 2 = 5 and (10 − 2) / 2 = 4.
        uint32_t x = (20 - r.bmp.width) / 2, y = (10 - r.bmp.height) / 2;
        EXPECT_EQ(show(area(x, y, r.bmp.width, r.bmp.height)), show(r.want));
        expect_around(x, y, r.bmp.width, r.bmp.height, BLACK);
}

INSTANTIATE_TEST_SUITE_P(Rows, SplashDepthTest, testing::ValuesIn(depth_rows));

/* ---- Placement and background ---- */

TEST_F(SplashTest, Placement) {
        // Half of the space left over goes to the left and above, rounded down: a 5 × 3 picture on
        // 16 × 12 lands at 11 / 2 = 5 and 9 / 2 = 4. A side longer than the screen has no space
        // left over and is placed at 0, while the other side is still centred.
        struct Row {
                uint32_t screen_w, screen_h, w, h;
                EFI_STATUS status;
                uint32_t x, y; /* where the picture lands, when drawn */
        } rows[] = {
                { 16, 12, 4, 2, EFI_SUCCESS, 6, 5 },
                { 16, 12, 5, 3, EFI_SUCCESS, 5, 4 },    /* rounded down */
                { 16, 12, 16, 12, EFI_SUCCESS, 0, 0 },  /* the whole screen */
                { 7, 5, 6, 4, EFI_SUCCESS, 0, 0 },
                /* Wider or taller than the screen: placed at 0, and the firmware refuses an area
                 * beyond the screen, so only the background is drawn. */
                { 16, 12, 17, 2, EFI_INVALID_PARAMETER, 0, 5 },
                { 16, 12, 4, 13, EFI_INVALID_PARAMETER, 6, 0 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(testing::Message() << r.screen_w << "x" << r.screen_h << " " << r.w << "x" << r.h);
                fw.gop.set(r.screen_w, r.screen_h);
                BmpBuilder b = bmp(24, r.w, r.h, std::vector<uint32_t>(r.w * r.h, 0x336699));
                EXPECT_EQ(draw(b.build()), r.status);
                // Fatal, because the next lines index the second call, and that is this row's
                // read-back only when the list starts empty for the row.
                ASSERT_GE(fw.gop.calls.size(), 2u);
                // The read-back copies the part of the screen the picture will cover, so its
                // source is the chosen place. It is recorded even when the firmware refuses it,
                // which lets the oversized rows check their placement too.
                EXPECT_EQ(fw.gop.calls[1].source_x, r.x);
                EXPECT_EQ(fw.gop.calls[1].source_y, r.y);
                if (r.status == EFI_SUCCESS) {
                        EXPECT_EQ(area(r.x, r.y, r.w, r.h), std::vector<Pixel>(r.w * r.h, rgb(0x336699)));
                        expect_around(r.x, r.y, r.w, r.h, BLACK);
                } else {
                        EXPECT_EQ(fw.gop.screen, std::vector<Pixel>(fw.gop.screen.size(), BLACK));
                        // The refused read-back ended the drawing, so the picture's own Blt was
                        // not even tried.
                        EXPECT_EQ(fw.gop.calls_of(EfiBltBufferToVideo), 0u);
                }
        }
}

TEST_F(SplashTest, Background) {
        // The vendor is compared as a whole and without regard to case: a longer or a shorter name
        // gets black, and so does a missing one.
        struct Row {
                const char16_t *vendor;
                Pixel background;
        } rows[] = {
                { u"Apple", GREY },      { u"APPLE", GREY },     { u"aPpLe", GREY },  { u"Apple Inc.", BLACK },
                { u"Appl", BLACK },      { u"EDK II", BLACK },   { nullptr, BLACK },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.vendor ? fake::to_utf8(r.vendor) : "null");
                if (r.vendor)
                        set_vendor(r.vendor);
                else
                        fw.st.FirmwareVendor = nullptr;
                // On 8 × 8 the picture of 2 × 1 lands at (8 − 2) / 2 = 3 and (8 − 1) / 2 = 3, the
                // place the checks below use.
                fw.gop.set(8, 8);
                /* Half-transparent white over the background, and an opaque pixel. */
                BmpBuilder b = fake::bmp_argb8888(2, 1, { 0x80ffffff, 0xff102030 });
                ASSERT_EQ(draw(b.build()), EFI_SUCCESS);
                // Both backgrounds have equal channels, so red stands for the other two.
                uint8_t o = r.background.Red;
                // Alpha 0x80 weighs the white with 128 and the background with 255 − 128 = 127.
                // Over grey that is (32640 + 192 × 127) >> 8 = 222 = 0xde, over black 32640 >> 8 =
                // 127 = 0x7f.
                uint8_t half = (uint8_t) ((255 * 128 + o * 127) >> 8);
                // The multiplication copies one byte into the three channels: 0xde becomes
                // 0xdedede. The opaque neighbour loses one in each channel, whatever the
                // background is.
                EXPECT_EQ(show(area(3, 3, 2, 1)), show({ rgb(half * 0x010101u), rgb(0x0f1f2f) }));
                expect_around(3, 3, 2, 1, r.background);
        }
}

/* ---- The calls, and every failure ---- */

TEST_F(SplashTest, OneFillOneReadOneBlt) {
        // The numbers expected below follow from these sizes: (640 − 100) / 2 = 270 across and
        // (480 − 50) / 2 = 215 down.
        fw.gop.set(640, 480);
        fw.console_control.set_present(true);
        BmpBuilder b = bmp(24, 100, 50, {});
        ASSERT_EQ(draw(b.build()), EFI_SUCCESS);

        ASSERT_EQ(fw.gop.calls.size(), 3u);
        const auto &c = fw.gop.calls;
        EXPECT_EQ(c[0].operation, EfiBltVideoFill);
        EXPECT_EQ((std::vector<UINTN>{ c[0].source_x, c[0].source_y, c[0].destination_x, c[0].destination_y,
                                        c[0].width, c[0].height, c[0].delta }),
                  (std::vector<UINTN>{ 0, 0, 0, 0, 640, 480, 0 }));
        // The buffer takes the background from the screen before the picture is blended into it,
        // so transparent pixels keep what lies behind them. The last call is its mirror: source
        // and destination change places.
        EXPECT_EQ(c[1].operation, EfiBltVideoToBltBuffer);
        EXPECT_EQ((std::vector<UINTN>{ c[1].source_x, c[1].source_y, c[1].destination_x, c[1].destination_y,
                                        c[1].width, c[1].height, c[1].delta }),
                  (std::vector<UINTN>{ 270, 215, 0, 0, 100, 50, 0 }));
        EXPECT_EQ(c[2].operation, EfiBltBufferToVideo);
        EXPECT_EQ((std::vector<UINTN>{ c[2].source_x, c[2].source_y, c[2].destination_x, c[2].destination_y,
                                        c[2].width, c[2].height, c[2].delta }),
                  (std::vector<UINTN>{ 0, 0, 270, 215, 100, 50, 0 }));
        /* The console went to graphics mode, once. */
        EXPECT_EQ(fw.console_control.mode, EfiConsoleControlScreenGraphics);
        EXPECT_EQ(fw.console_control.set_mode_calls.size(), 1u);
        /* The pixel buffer was one allocation of the picture's size, and it is gone. */
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 100 * 50 * 4 }));
}

TEST_F(SplashTest, LengthZeroDoesNothing) {
        fw.console_control.set_present(true);
        // The length is looked at before the pointer: null with length 0 is no picture and
        // succeeds, whereas null with 54 bytes is an assertion. Nor is a length of 0 treated as a
        // file that is too short, which would be an invalid parameter.
        EXPECT_EQ(graphics_splash(nullptr, 0), EFI_SUCCESS);
        Bytes b = base_picture();
        EXPECT_EQ(graphics_splash(b.data(), 0), EFI_SUCCESS);
        expect_untouched();
}

TEST_F(SplashTest, AssertionsHalt) {
        expect_assertion("content", "graphics_splash", [] { graphics_splash(nullptr, 54); });
        expect_assertion("loaded_image", "display_splash", [] {
                PeSectionLocation sections[16] = {};
                display_splash(nullptr, sections);
        });
}

struct FailureRow {
        const char *name;
        // Applied to the world after SetUp, so it breaks one thing in a firmware that would
        // otherwise draw the picture.
        std::function<void(fake::Firmware &)> setup;
        EFI_STATUS status;
        bool background_drawn; /* the screen holds the background alone */
};
void PrintTo(const FailureRow &r, std::ostream *os) {
        *os << r.name;
}
class SplashFailureTest : public SplashTest, public testing::WithParamInterface<FailureRow> {};

// The rows follow the order of the drawing: lookup, mode, fill, pixel buffer, read-back, console,
// picture. Up to and including the fill the screen keeps its first content, and after it the
// background stays. The firmware's status is handed on as it is, so differing codes tell the
// failing steps apart.
const FailureRow failure_rows[] = {
        { "no Graphics Output", [](fake::Firmware &fw) { fw.gop.set(0, 0); }, EFI_NOT_FOUND, false },
        { "lookup fails", [](fake::Firmware &fw) {
                  fw.locate_failures.push_back({ GraphicsOutputProtocolGuid, EFI_DEVICE_ERROR });
          }, EFI_DEVICE_ERROR, false },
        { "no mode", [](fake::Firmware &fw) { fw.gop.proto.Mode = nullptr; }, EFI_DEVICE_ERROR, false },
        { "no mode information", [](fake::Firmware &fw) { fw.gop.mode.Info = nullptr; }, EFI_DEVICE_ERROR, false },
        { "fill fails", [](fake::Firmware &fw) { fw.gop.fail[EfiBltVideoFill] = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
          false },
        { "no memory for the pixels", [](fake::Firmware &fw) { fw.memory.fail_all_pool = true; },
          EFI_OUT_OF_RESOURCES, true },
        { "read-back fails", [](fake::Firmware &fw) { fw.gop.fail[EfiBltVideoToBltBuffer] = EFI_UNSUPPORTED; },
          EFI_UNSUPPORTED, true },
        { "console switch fails", [](fake::Firmware &fw) {
                  // Without a console control there would be nothing to switch and nothing to
                  // fail.
                  fw.console_control.set_present(true);
                  fw.console_control.set_mode_status = EFI_DEVICE_ERROR;
          }, EFI_DEVICE_ERROR, true },
        { "console mode unreadable", [](fake::Firmware &fw) {
                  fw.console_control.set_present(true);
                  // A different code from the row above, so that a failed query cannot be mistaken
                  // for a failed switch.
                  fw.console_control.get_mode_status = EFI_UNSUPPORTED;
          }, EFI_UNSUPPORTED, true },
        { "picture Blt fails", [](fake::Firmware &fw) { fw.gop.fail[EfiBltBufferToVideo] = EFI_DEVICE_ERROR; },
          EFI_DEVICE_ERROR, true },
};

TEST_P(SplashFailureTest, StopsThere) {
        const FailureRow &r = GetParam();
        r.setup(fw);
        // White differs from the black background, so a single pixel of the picture on the screen
        // would break the comparison.
        BmpBuilder b = bmp(24, 4, 4, std::vector<uint32_t>(16, 0xffffff));
        Bytes bytes = b.build();
        EXPECT_EQ(graphics_splash(bytes.data(), bytes.size()), r.status);
        // The row without a Graphics Output leaves no frame buffer to compare, and its status has
        // been checked by then.
        if (fw.gop.screen.empty())
                return;
        std::vector<Pixel> want(fw.gop.screen.size(), r.background_drawn ? BLACK : fw.gop.power_on);
        /* The white picture never reached the screen. */
        EXPECT_EQ(fw.gop.screen, want);
}

INSTANTIATE_TEST_SUITE_P(Rows, SplashFailureTest, testing::ValuesIn(failure_rows));

TEST_F(SplashTest, SwitchedToGraphicsBeforeThePicture) {
        /* With the last Blt refused, the console is in graphics mode all the same: the switch
         * came first. */
        fw.console_control.set_present(true);
        // Only the last step fails, so the switch before it has taken effect. graphics_splash does
        // not undo it, which leaves the return to text mode to its caller.
        fw.gop.fail[EfiBltBufferToVideo] = EFI_DEVICE_ERROR;
        Bytes b = base_picture();
        EXPECT_EQ(draw(b), EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.console_control.mode, EfiConsoleControlScreenGraphics);
        // A refused Blt is recorded as well: the count of 1 shows that the picture was tried once
        // and not repeated.
        EXPECT_EQ(fw.gop.calls_of(EfiBltBufferToVideo), 1u);
}

} // namespace
