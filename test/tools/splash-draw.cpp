/* Draws a BMP file with the stub's own splash on the host, onto a fake screen, so that an
 * independent reference can be held against every pixel:
 *
 *   splash-draw WIDTH HEIGHT VENDOR IN.bmp OUT.ppm
 *
 * VENDOR is the firmware vendor string ("-" for none). The screen starts out in the fake's
 * power-on colour, so that whatever was drawn shows, and is written as a binary PPM whatever
 * happened; the status of graphics_splash is printed as hexadecimal. The exit status is 0 when the drawing left no
 * allocation behind. */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "host-files.h"
#include "splash.h"

int main(int argc, char **argv) {
        if (argc != 6) {
                std::fprintf(stderr, "usage: splash-draw WIDTH HEIGHT VENDOR IN.bmp OUT.ppm\n");
                return 2;
        }
        uint32_t width = (uint32_t) std::strtoul(argv[1], nullptr, 10);
        uint32_t height = (uint32_t) std::strtoul(argv[2], nullptr, 10);
        std::vector<uint8_t> bmp;
        if (!read_host_file("splash-draw", argv[4], &bmp))
                return 2;

        int rc = 0;
        {
                fake::Firmware fw;
                fw.activate();
                if (std::string(argv[3]) == "-")
                        fw.st.FirmwareVendor = nullptr;
                else {
                        fw.vendor = fake::to_u16(argv[3]);
                        fw.st.FirmwareVendor = fw.vendor.data();
                }
                fw.gop.set(width, height);

                EFI_STATUS err = graphics_splash(bmp.data(), bmp.size());
                std::printf("0x%llx\n", (unsigned long long) err);

                std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
                for (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &p : fw.gop.screen)
                        ppm += { (char) p.Red, (char) p.Green, (char) p.Blue };
                if (!write_host_file("splash-draw", argv[5], ppm.data(), ppm.size()))
                        rc = 2;
                if (fw.memory.outstanding() != 0) {
                        std::fprintf(stderr, "splash-draw: %zu allocations left behind\n", fw.memory.outstanding());
                        rc = 1;
                }
                fw.deactivate();
        }
        return rc;
}
