/* The splash's conversion of a full-HD 32-bit picture with alpha into screen pixels, on the host:
 * the time per pixel, and the same time against a plain copy of the picture's bytes (the C
 * library's memcpy), as the ratio of the two. The picture is parsed once; each round converts
 * every row into the same buffer, as the splash does after reading the screen back. */
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bmp-builder.h"
#include "fake-firmware.h"
#include "splash.h"

namespace {

constexpr uint32_t WIDTH = 1920, HEIGHT = 1080;

struct Picture {
        std::vector<uint8_t> file;
        BmpPicture parsed{};
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> screen;
};

Picture full_hd_with_alpha() {
        std::vector<uint32_t> pixels((size_t) WIDTH * HEIGHT);
        for (size_t i = 0; i < pixels.size(); i++)
                pixels[i] = (uint32_t) (i * 2654435761u);
        fake::BmpBuilder b = fake::bmp_argb8888(WIDTH, HEIGHT, std::move(pixels));
        b.dib_size = 124;
        Picture p;
        p.file = b.build();
        if (bmp_parse(p.file.data(), p.file.size(), &p.parsed) != EFI_SUCCESS)
                abort();
        p.screen.assign((size_t) WIDTH * HEIGHT, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ 0x10, 0x20, 0x30, 0 });
        return p;
}

size_t pixel_bytes(const Picture &p) {
        return p.parsed.row_size * p.parsed.height;
}

void BM_splash_memcpy_1080p(benchmark::State &state) {
        Picture p = full_hd_with_alpha();
        for (auto _ : state) {
                std::memcpy(p.screen.data(), p.parsed.pixels, pixel_bytes(p));
                benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * (int64_t) pixel_bytes(p));
}
BENCHMARK(BM_splash_memcpy_1080p)->Unit(benchmark::kMillisecond);

/* The conversion, with a copy of the same bytes after it in every round: the reported time is the
 * conversion's; "ns_per_pixel" is that time per pixel and "ratio_to_memcpy" its total against the
 * copies'. */
void BM_splash_convert_1080p_alpha(benchmark::State &state) {
        fake::Firmware fw;
        fw.activate();
        Picture p = full_hd_with_alpha();
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> copy(p.screen.size());
        double convert = 0, memcpy_time = 0;
        using clock = std::chrono::steady_clock;
        for (auto _ : state) {
                auto t0 = clock::now();
                bmp_to_blt(&p.parsed, p.screen.data());
                benchmark::ClobberMemory();
                auto t1 = clock::now();
                std::memcpy(copy.data(), p.parsed.pixels, pixel_bytes(p));
                benchmark::ClobberMemory();
                auto t2 = clock::now();
                double c = std::chrono::duration<double>(t1 - t0).count();
                convert += c;
                memcpy_time += std::chrono::duration<double>(t2 - t1).count();
                state.SetIterationTime(c);
        }
        state.counters["ns_per_pixel"] = convert * 1e9 / ((double) state.iterations() * WIDTH * HEIGHT);
        state.counters["ratio_to_memcpy"] = memcpy_time > 0 ? convert / memcpy_time : 0;
        state.SetBytesProcessed(state.iterations() * (int64_t) pixel_bytes(p));
}
BENCHMARK(BM_splash_convert_1080p_alpha)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
