/* The runtime core's hot paths: the formatter on a typical log line, the UTF-16 scans over a
 * page of text, and the byte loop that copies memory before the boot services are known, with the
 * C library's memcpy beside it for scale. Each runs in a fake firmware world; what the fake does
 * per call (pool bookkeeping, console recording) is part of the figure, as the firmware's own
 * work would be. */
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake-firmware.h"
#include "util.h"
#include "efi-string.h"
#include "log.h"

/* The shape of every log line: "%s:%i@%s: " and the message. */
#define LOG_LINE "%s:%i@%s: Unable to open root directory: %m"
static const char *const log_file = "src/boot/stub.cpp";
static const char *const log_function = "load_root_directory";

static void BM_xasprintf_log_line(benchmark::State &state) {
        fake::Firmware fw;
        fw.activate();
        for (auto _ : state) {
                char16_t *s = xasprintf_status(EFI_NOT_FOUND, LOG_LINE, log_file, 217, log_function);
                benchmark::DoNotOptimize(s);
                free_pool(s);
                fw.memory.pool_sizes.clear();
        }
}
BENCHMARK(BM_xasprintf_log_line);

static void BM_printf_status_log_line(benchmark::State &state) {
        fake::Firmware fw;
        fw.activate();
        for (auto _ : state) {
                printf_status(EFI_NOT_FOUND, LOG_LINE "\n", log_file, 217, log_function);
                /* The fake console keeps every piece; let it forget now and then. */
                if (fw.con_out.pieces.size() >= 4096)
                        fw.con_out.clear();
        }
}
BENCHMARK(BM_printf_status_log_line);

/* 4 KiB of UTF-16 text: 2048 units and the terminator. */
static std::vector<char16_t> page_of_text() {
        std::vector<char16_t> s(2049);
        for (size_t i = 0; i < 2048; i++)
                s[i] = u'a' + (char16_t) (i % 26);
        s[2048] = 0;
        return s;
}

static void BM_strnlen16_4KiB(benchmark::State &state) {
        fake::Firmware fw;
        fw.activate();
        std::vector<char16_t> s = page_of_text();
        for (auto _ : state)
                benchmark::DoNotOptimize(strnlen16(s.data(), SIZE_MAX));
        state.SetBytesProcessed(state.iterations() * 2048 * sizeof(char16_t));
}
BENCHMARK(BM_strnlen16_4KiB);

static void BM_strncmp16_4KiB(benchmark::State &state) {
        fake::Firmware fw;
        fw.activate();
        /* Equal strings: the comparison walks to the end. */
        std::vector<char16_t> a = page_of_text(), b = page_of_text();
        for (auto _ : state)
                benchmark::DoNotOptimize(strncmp16(a.data(), b.data(), SIZE_MAX));
        state.SetBytesProcessed(state.iterations() * 2048 * sizeof(char16_t));
}
BENCHMARK(BM_strncmp16_4KiB);

/* The system's own copy with no boot services: its byte loop runs instead of CopyMem. */
static void BM_efi_memcpy_loop(benchmark::State &state) {
        size_t n = (size_t) state.range(0);
        std::vector<uint8_t> src(n, 0x5a), dst(n);
        EFI_BOOT_SERVICES *saved = BS;
        BS = nullptr;
        for (auto _ : state) {
                efi_memcpy(dst.data(), src.data(), n);
                benchmark::ClobberMemory();
        }
        BS = saved;
        state.SetBytesProcessed(state.iterations() * (int64_t) n);
}
BENCHMARK(BM_efi_memcpy_loop)->Arg(4 << 10)->Arg(1 << 20);

static void BM_libc_memcpy(benchmark::State &state) {
        size_t n = (size_t) state.range(0);
        std::vector<uint8_t> src(n, 0x5a), dst(n);
        for (auto _ : state) {
                memcpy(dst.data(), src.data(), n);
                benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * (int64_t) n);
}
BENCHMARK(BM_libc_memcpy)->Arg(4 << 10)->Arg(1 << 20);
