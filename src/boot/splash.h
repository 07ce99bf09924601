/* The splash: the image's BMP picture, drawn centred through Graphics Output. */
#pragma once

#include "efi.h"
#include "pe.h"

/* One colour channel of a 16- or 32-bit picture: value = ((pixel AND mask) >> shift) × scale,
 * low 8 bits kept. scale is 0 for an empty mask or one of more than 8 bits. */
struct BmpChannel {
        uint32_t mask;
        uint32_t shift;
        uint32_t scale;
};

/* A picture that passed every check: all of its rows lie inside the bytes it was read from. */
struct BmpPicture {
        const uint8_t *pixels; /* the first stored row, the bottom one */
        size_t row_size;       /* bytes per stored row, padding included */
        uint32_t width, height;
        uint16_t depth;                 /* bits per pixel: 1, 4, 8, 16, 24 or 32 */
        const uint8_t *palette;         /* 4 bytes per entry: blue, green, red, unused */
        uint64_t n_palette;             /* entries; only for depths up to 8 */
        BmpChannel red, green, blue, alpha; /* only for 16 and 32 bits; alpha mask 0: opaque */
};

/* Checks a BMP file of len bytes, in the order the checks are listed in splash.cpp, and
 * describes it. Returns:
 *   EFI_SUCCESS            *ret describes the picture;
 *   EFI_INVALID_PARAMETER  a malformed picture: short, no "BM", a file size other than len, pixel
 *                          data or a DIB header out of place, a palette gap of the wrong size, a
 *                          width or height of 0, more than 64 MiB of rows;
 *   EFI_UNSUPPORTED        a DIB header under 40 bytes, another depth or compression. */
EFI_STATUS bmp_parse(const uint8_t *content, size_t len, BmpPicture *ret);

/* Converts the picture into buf, width × height screen pixels top row first, blending 16- and
 * 32-bit pixels with alpha over what buf holds. The reserved bytes are left as they are. */
void bmp_to_blt(const BmpPicture *picture, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf);

/* Draws the picture centred over a background of the whole screen (black, or light grey on
 * firmware whose vendor is "Apple"), switching the console to graphics mode right before the
 * picture reaches the screen. Nothing is logged. Returns:
 *   EFI_SUCCESS            drawn, or len is 0;
 *   EFI_INVALID_PARAMETER,
 *   EFI_UNSUPPORTED        the picture was refused (see bmp_parse); the screen is untouched;
 *   EFI_DEVICE_ERROR       Graphics Output has no mode information; nothing is drawn;
 *   EFI_OUT_OF_RESOURCES   no memory for the picture's pixels; the background stays on screen;
 *   otherwise              the status of LocateProtocol (nothing drawn), of a Blt or of the switch
 *                          to graphics mode (the background may stay on screen). */
EFI_STATUS graphics_splash(const uint8_t *content, size_t len);

/* The road's splash step: the image's ".splash" section, when there is one. */
void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[]);
