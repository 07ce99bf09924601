/* The splash: the image's BMP picture, drawn centred through Graphics Output. */
#include "splash.h"

#include "unaligned-fundamental.h"

#include "console.h"
#include "log.h"
#include "sections.h"
#include "string-util-fundamental.h"
#include "util.h"

/* More than this many bytes of rows is not a splash picture. */
#define BMP_PIXEL_DATA_MAX 0x4000000U

#define BMP_FILE_HEADER_SIZE  14U
#define BMP_MIN_SIZE          54U /* the file header and a 40-byte DIB header */
#define BMP_DIB_MIN_SIZE      40U
#define BMP_DIB_MASKS_SIZE    52U /* a DIB header this long holds the colour masks */
#define BMP_DIB_ALPHA_SIZE    56U /* and this long the alpha mask */
#define BMP_COMPRESSION_RGB       0U
#define BMP_COMPRESSION_BITFIELDS 3U

static BmpChannel bmp_channel(uint32_t mask) {
        BmpChannel c = { .mask = mask, .shift = 0, .scale = 0 };
        if (mask == 0)
                return c;
        c.shift = (uint32_t) __builtin_ctz(mask);
        /* In 64 bits: a full 32-bit mask must give scale 0, not divide by zero. */
        uint64_t levels = (UINT64_C(1) << __builtin_popcount(mask)) - 1;
        c.scale = (uint32_t) (255 / levels);
        return c;
}

EFI_STATUS bmp_parse(const uint8_t *content, size_t len, BmpPicture *ret) {
        if (len < BMP_MIN_SIZE)
                return EFI_INVALID_PARAMETER;
        if (content[0] != 'B' || content[1] != 'M')
                return EFI_INVALID_PARAMETER;

        uint64_t file_size = unaligned_read_le32(content + 2);
        uint64_t pixel_offset = unaligned_read_le32(content + 10);
        uint64_t dib_size = unaligned_read_le32(content + 14);
        uint32_t width = unaligned_read_le32(content + 18);
        uint32_t height = unaligned_read_le32(content + 22);
        uint16_t depth = unaligned_read_le16(content + 28);
        uint32_t compression = unaligned_read_le32(content + 30);
        uint64_t colours_used = unaligned_read_le32(content + 46);

        if (file_size != (uint64_t) len)
                return EFI_INVALID_PARAMETER;
        if (pixel_offset > file_size)
                return EFI_INVALID_PARAMETER;
        if (dib_size < BMP_DIB_MIN_SIZE)
                return EFI_UNSUPPORTED;
        if (!IN_SET(depth, 1, 4, 8, 16, 24, 32))
                return EFI_UNSUPPORTED;
        if (compression != BMP_COMPRESSION_RGB &&
            !(IN_SET(depth, 16, 32) && compression == BMP_COMPRESSION_BITFIELDS))
                return EFI_UNSUPPORTED;

        /* A picture without pixels would have the screen filled and then every Blt refused. */
        if (width == 0 || height == 0)
                return EFI_INVALID_PARAMETER;
        uint64_t row_size, pixel_size;
        if (!MUL_SAFE(&row_size, (uint64_t) depth, (uint64_t) width) || !INC_SAFE(&row_size, UINT64_C(31)))
                return EFI_INVALID_PARAMETER;
        row_size = row_size / 32 * 4;
        if (!MUL_SAFE(&pixel_size, row_size, (uint64_t) height) || pixel_size > file_size - pixel_offset ||
            pixel_size > BMP_PIXEL_DATA_MAX)
                return EFI_INVALID_PARAMETER;

        uint64_t dib_end = BMP_FILE_HEADER_SIZE + dib_size;
        if (dib_end > pixel_offset)
                return EFI_INVALID_PARAMETER;

        /* Up to 8 bits the gap holds exactly the palette; above, it is empty or holds as many
         * entries as the header says are used. */
        uint64_t gap = pixel_offset - dib_end;
        uint64_t n_palette = 0;
        if (depth <= 8) {
                n_palette = colours_used != 0 ? colours_used : UINT64_C(1) << depth;
                if (gap != n_palette * 4)
                        return EFI_INVALID_PARAMETER;
        } else if (gap != 0 && gap != colours_used * 4)
                return EFI_INVALID_PARAMETER;

        *ret = BmpPicture{
                .pixels = content + pixel_offset,
                .row_size = (size_t) row_size,
                .width = width,
                .height = height,
                .depth = depth,
                .palette = depth <= 8 ? content + dib_end : nullptr,
                .n_palette = n_palette,
        };

        if (!IN_SET(depth, 16, 32))
                return EFI_SUCCESS;

        /* The masks lie inside the DIB header, which ends before the pixel data. */
        uint32_t red = 0, green = 0, blue = 0, alpha = 0;
        if (dib_size >= BMP_DIB_MASKS_SIZE) {
                red = unaligned_read_le32(content + 54);
                green = unaligned_read_le32(content + 58);
                blue = unaligned_read_le32(content + 62);
                if (dib_size >= BMP_DIB_ALPHA_SIZE)
                        alpha = unaligned_read_le32(content + 66);
        }
        /* A longer header of an uncompressed picture may leave its masks zero: such a picture
         * uses the default layout, as one with a short header does, not an all-black one. */
        if (dib_size < BMP_DIB_MASKS_SIZE ||
            (compression == BMP_COMPRESSION_RGB && red == 0 && green == 0 && blue == 0)) {
                alpha = 0;
                if (depth == 16) {
                        red = 0x7C00;
                        green = 0x3E0;
                        blue = 0x1F;
                } else {
                        red = 0xFF0000;
                        green = 0xFF00;
                        blue = 0xFF;
                }
        }
        ret->red = bmp_channel(red);
        ret->green = bmp_channel(green);
        ret->blue = bmp_channel(blue);
        ret->alpha = bmp_channel(alpha);
        return EFI_SUCCESS;
}

static void set_from_palette(const BmpPicture *picture, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out, uint32_t index) {
        /* An index past the palette has no colour of its own: black. */
        if (index >= picture->n_palette) {
                out->Blue = out->Green = out->Red = 0;
                return;
        }
        const uint8_t *entry = picture->palette + (size_t) index * 4;
        out->Blue = entry[0];
        out->Green = entry[1];
        out->Red = entry[2];
}

static uint32_t channel_value(const BmpChannel *c, uint32_t value) {
        return (((value & c->mask) >> c->shift) * c->scale) & 0xFF;
}

/* A division by 256, not 255: an opaque channel of 255 lands on 254. */
static uint8_t blend(uint32_t colour, uint32_t alpha, uint8_t under) {
        return (uint8_t) ((colour * alpha + under * (255 - alpha)) >> 8);
}

static void convert_masked_row(const BmpPicture *picture, const uint8_t *row, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
        const bool wide = picture->depth == 32;
        const bool has_alpha = picture->alpha.mask != 0;
        for (uint32_t x = 0; x < picture->width; x++, out++) {
                uint32_t value = wide ? unaligned_read_le32(row + (size_t) x * 4) : unaligned_read_le16(row + (size_t) x * 2);
                uint32_t a = has_alpha ? channel_value(&picture->alpha, value) : 255;
                out->Red = blend(channel_value(&picture->red, value), a, out->Red);
                out->Green = blend(channel_value(&picture->green, value), a, out->Green);
                out->Blue = blend(channel_value(&picture->blue, value), a, out->Blue);
        }
}

static void convert_row(const BmpPicture *picture, const uint8_t *row, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
        switch (picture->depth) {
        case 1:
                for (uint32_t x = 0; x < picture->width; x++)
                        set_from_palette(picture, out + x, (row[x / 8] >> (7 - x % 8)) & 1);
                break;
        case 4:
                for (uint32_t x = 0; x < picture->width; x++)
                        set_from_palette(picture, out + x, x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0xF);
                break;
        case 8:
                for (uint32_t x = 0; x < picture->width; x++)
                        set_from_palette(picture, out + x, row[x]);
                break;
        case 24:
                for (uint32_t x = 0; x < picture->width; x++, row += 3) {
                        out[x].Blue = row[0];
                        out[x].Green = row[1];
                        out[x].Red = row[2];
                }
                break;
        default: /* 16 and 32 */
                convert_masked_row(picture, row, out);
                break;
        }
}

void bmp_to_blt(const BmpPicture *picture, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf) {
        /* Rows are stored bottom-up. */
        for (uint32_t r = 0; r < picture->height; r++)
                convert_row(picture, picture->pixels + (size_t) r * picture->row_size,
                            buf + (size_t) (picture->height - 1 - r) * picture->width);
}

static EFI_GRAPHICS_OUTPUT_BLT_PIXEL splash_background(void) {
        if (strcasecmp16(ST->FirmwareVendor, u"Apple") == 0)
                return { .Blue = 0xC0, .Green = 0xC0, .Red = 0xC0, .Reserved = 0 };
        return {};
}

EFI_STATUS graphics_splash(const uint8_t *content, size_t len) {
        if (len == 0)
                return EFI_SUCCESS;
        assert_or_halt(content);

        EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = splash_background();

        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        EFI_STATUS err = BS->LocateProtocol(&GraphicsOutputProtocolGuid, nullptr, (void **) &gop);
        if (err != EFI_SUCCESS)
                return err;

        BmpPicture picture;
        err = bmp_parse(content, len, &picture);
        if (err != EFI_SUCCESS)
                return err;

        if (!gop->Mode || !gop->Mode->Info)
                return EFI_DEVICE_ERROR;
        UINTN screen_width = gop->Mode->Info->HorizontalResolution;
        UINTN screen_height = gop->Mode->Info->VerticalResolution;
        UINTN x = screen_width > picture.width ? (screen_width - picture.width) / 2 : 0;
        UINTN y = screen_height > picture.height ? (screen_height - picture.height) / 2 : 0;

        err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, screen_width, screen_height, 0);
        if (err != EFI_SUCCESS)
                return err;

        /* The size comes from the image; a picture too large for the memory at hand is skipped
         * rather than halting the boot. */
        size_t n_bytes;
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf = nullptr;
        if (!MUL_SAFE(&n_bytes, (size_t) picture.width, (size_t) picture.height) ||
            !MUL_ASSIGN_SAFE(&n_bytes, sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)) ||
            BS->AllocatePool(EfiLoaderData, n_bytes, (void **) &buf) != EFI_SUCCESS || !buf)
                return EFI_OUT_OF_RESOURCES;

        /* The background just drawn, read back, is what the picture's alpha blends over. */
        err = gop->Blt(gop, buf, EfiBltVideoToBltBuffer, x, y, 0, 0, picture.width, picture.height, 0);
        if (err == EFI_SUCCESS) {
                bmp_to_blt(&picture, buf);
                err = console_control_switch_graphics(true);
        }
        if (err == EFI_SUCCESS)
                err = gop->Blt(gop, buf, EfiBltBufferToVideo, 0, 0, x, y, picture.width, picture.height, 0);

        free_pool(buf);
        return err;
}

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[]) {
        assert_or_halt(loaded_image);

        const PeSectionLocation *s = &sections[UKI_SECTION_SPLASH];
        if (!section_present(s))
                return;
        /* The boot goes on without the splash whatever happened to it. */
        (void) graphics_splash((const uint8_t *) section_data(loaded_image, s), s->virtual_size);
}
