/* A BMP file builder for tests and benchmarks. */
#include "bmp-builder.h"

namespace fake {

// Turns a description of a bitmap into the bytes of a BMP file in memory. Building allocates the
// whole file zero-filled, writes the header fields little-endian at fixed offsets, then masks and
// palette, and last the pixels row by row. The two put helpers write in place and do not grow the
// vector, so the full field must already lie inside it.
void put_le16(std::vector<uint8_t> &b, size_t offset, uint16_t v) {
        b[offset] = (uint8_t) v;
        b[offset + 1] = (uint8_t) (v >> 8);
}

void put_le32(std::vector<uint8_t> &b, size_t offset, uint32_t v) {
        for (size_t i = 0; i < 4; i++)
                b[offset + i] = (uint8_t) (v >> (8 * i));
}

std::vector<uint8_t> BmpBuilder::build() const {
        size_t offset = pixel_offset();
        // The zero fill matters: header fields not set below and row padding stay 0, and the 1-bit
        // and 4-bit cases only OR their bits in.
        std::vector<uint8_t> b(offset + row_size() * height, 0);
        b[0] = 'B';
        b[1] = 'M';
        put_le32(b, 2, (uint32_t) b.size());
        put_le32(b, 10, (uint32_t) offset);
        put_le32(b, 14, dib_size);
        put_le32(b, 18, width);
        put_le32(b, 22, height);
        put_le16(b, 26, 1);
        put_le16(b, 28, depth);
        put_le32(b, 30, compression);
        put_le32(b, 46, colours_used);
        // The masks follow the first 40 header bytes, at 14 + 40 = 54. A 52-byte header has room
        // for three, a 56-byte one also for the fourth at 66.
        for (size_t i = 0; i < 4; i++)
                if (dib_size >= (i < 3 ? 52u : 56u))
                        put_le32(b, 54 + 4 * i, masks[i]);
        // An entry 0xRRGGBB is stored as blue, green, red; its fourth byte stays 0.
        for (size_t i = 0; i < palette.size(); i++) {
                size_t p = 14 + dib_size + 4 * i;
                b[p] = (uint8_t) palette[i];
                b[p + 1] = (uint8_t) (palette[i] >> 8);
                b[p + 2] = (uint8_t) (palette[i] >> 16);
        }
        for (uint32_t y = 0; y < height; y++) {
                /* The bottom row is stored first. */
                uint8_t *row = b.data() + offset + (size_t) (height - 1 - y) * row_size();
                for (uint32_t x = 0; x < width; x++) {
                        // pixels runs from the top row down, and may be short: missing values
                        // count as 0.
                        size_t i = (size_t) y * width + x;
                        uint32_t v = i < pixels.size() ? pixels[i] : 0;
                        switch (depth) {
                        case 1:
                                // The leftmost pixel takes the highest bit: x = 9 goes to bit 6 of
                                // byte 1.
                                row[x / 8] |= (uint8_t) ((v & 1) << (7 - x % 8));
                                break;
                        case 4:
                                row[x / 2] |= (uint8_t) ((v & 0xF) << (x % 2 == 0 ? 4 : 0));
                                break;
                        case 8:
                                row[x] = (uint8_t) v;
                                break;
                        case 16:
                                row[2 * x] = (uint8_t) v;
                                row[2 * x + 1] = (uint8_t) (v >> 8);
                                break;
                        case 24:
                                row[3 * x] = (uint8_t) v;
                                row[3 * x + 1] = (uint8_t) (v >> 8);
                                row[3 * x + 2] = (uint8_t) (v >> 16);
                                break;
                        case 32:
                                for (size_t k = 0; k < 4; k++)
                                        row[4 * x + k] = (uint8_t) (v >> (8 * k));
                                break;
                        // Another depth still appears in the header, but its rows stay zero.
                        default:
                                break;
                        }
                }
        }
        return b;
}

// Pixels are 0xAARRGGBB, stored as blue, green, red, alpha. Compression 3 tells a reader to use
// the masks, and 56 is the smallest header size for which build writes the alpha mask.
BmpBuilder bmp_argb8888(uint32_t width, uint32_t height, std::vector<uint32_t> pixels) {
        BmpBuilder b;
        b.width = width;
        b.height = height;
        b.depth = 32;
        b.compression = 3;
        b.dib_size = 56;
        b.masks[0] = 0xff0000;
        b.masks[1] = 0xff00;
        b.masks[2] = 0xff;
        b.masks[3] = 0xff000000;
        b.pixels = std::move(pixels);
        return b;
}

} // namespace fake
