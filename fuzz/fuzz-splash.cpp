/* The splash on pictures of any bytes, drawn onto a small screen: whatever the header claims, no
 * byte outside the picture is read (the input lies in a buffer of its exact size, under the
 * address sanitizer), the pixel buffer is returned, the status is one the splash documents, and
 * a picture that passes the checks lies inside its bytes. */
#include <vector>

#include "fuzz-world.h"
#include "splash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld w;
        w.fw.gop.set(64, 48);

        std::vector<uint8_t> picture(data, data + size);
        const uint8_t *bytes = picture.empty() ? nullptr : picture.data();

        BmpPicture p;
        if (size > 0 && bmp_parse(bytes, size, &p) == EFI_SUCCESS) {
                const uint8_t *end = bytes + size;
                FUZZ_CHECK(p.width > 0 && p.height > 0);
                FUZZ_CHECK(p.pixels >= bytes && p.pixels <= end);
                FUZZ_CHECK(p.row_size * p.height <= (size_t) (end - p.pixels));
                if (p.depth <= 8)
                        FUZZ_CHECK(p.palette >= bytes && p.n_palette * 4 <= (size_t) (p.pixels - p.palette));
        }

        EFI_STATUS err = graphics_splash(bytes, size);
        FUZZ_CHECK(err == EFI_SUCCESS || err == EFI_INVALID_PARAMETER || err == EFI_UNSUPPORTED ||
                   err == EFI_OUT_OF_RESOURCES);
        /* Refused before the screen, or a background fill first. */
        FUZZ_CHECK(w.fw.gop.calls.empty() || w.fw.gop.calls[0].operation == EfiBltVideoFill);
        return 0;
}
