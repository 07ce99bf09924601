/* A BMP file builder for tests and benchmarks: every header field the splash reads has a knob,
 * and anything else can be corrupted after the build at the offsets of the format. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fake {

struct BmpBuilder {
        uint32_t width = 1, height = 1;
        uint16_t depth = 24;
        uint32_t compression = 0;
        uint32_t dib_size = 40;
        /* Red, green, blue and alpha, written into the DIB header when it is long enough for
         * them (52 bytes for the colours, 56 for the alpha). */
        uint32_t masks[4] = {};
        uint32_t colours_used = 0;
        /* 0xRRGGBB entries, written blue, green, red, 0 right after the DIB header. */
        std::vector<uint32_t> palette;
        /* width × height values, top row first: palette indexes up to 8 bits, 0xRRGGBB for 24
         * bits, the raw little-endian pixel value for 16 and 32 bits. Missing values are 0. */
        std::vector<uint32_t> pixels;

        size_t row_size() const { return ((size_t) depth * width + 31) / 32 * 4; }
        size_t pixel_offset() const { return 14 + dib_size + palette.size() * 4; }
        std::vector<uint8_t> build() const;
};

/* A 32-bit picture with bit-field masks of 8 bits for red, green and blue and alpha in the top
 * byte, as image editors write one with transparency; pixels as BmpBuilder::pixels. */
BmpBuilder bmp_argb8888(uint32_t width, uint32_t height, std::vector<uint32_t> pixels);

void put_le16(std::vector<uint8_t> &b, size_t offset, uint16_t v);
void put_le32(std::vector<uint8_t> &b, size_t offset, uint32_t v);

} // namespace fake
