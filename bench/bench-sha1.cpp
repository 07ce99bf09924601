/* SHA-1 throughput, the system's own against OpenSSL's on the same buffers, from the short
 * messages the hardware IDs hash (a namespace and a few strings) to 1 MiB. The ratio of the two
 * bytes-per-second figures is printed after the runs as a counter of the system's benchmark
 * ("vs_openssl": the system's speed as a fraction of OpenSSL's). */
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "chid.h"
#include "fake-firmware.h"
#include "pe-builder.h"

static void sha1_system(const std::vector<uint8_t> &m, uint8_t d[SHA1_DIGEST_SIZE]) {
        Sha1Context ctx = {};
        sha1_init_ctx(&ctx);
        sha1_process_bytes(m.data(), m.size(), &ctx);
        sha1_finish_ctx(&ctx, d);
}

static void sha1_openssl(const std::vector<uint8_t> &m, uint8_t d[SHA1_DIGEST_SIZE]) {
        SHA1(m.data(), m.size(), d);
}

/* Bytes per second of one function over m, timed over at least a few milliseconds. */
static double rate(void (*fn)(const std::vector<uint8_t> &, uint8_t *), const std::vector<uint8_t> &m) {
        uint8_t d[SHA1_DIGEST_SIZE];
        auto start = std::chrono::steady_clock::now();
        size_t rounds = 0;
        double elapsed;
        do {
                fn(m, d);
                benchmark::DoNotOptimize(d);
                rounds++;
                elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < 0.02);
        return (double) rounds * (double) m.size() / elapsed;
}

/* memcpy and memset go through the fake's CopyMem and SetMem, as on the firmware; OpenSSL's
 * figure is the reference for the system's. */
static void BM_sha1(benchmark::State &state, void (*fn)(const std::vector<uint8_t> &, uint8_t *)) {
        fake::Firmware fw;
        fw.activate();
        std::vector<uint8_t> m = fake::pattern((size_t) state.range(0), 1);
        uint8_t d[SHA1_DIGEST_SIZE];
        for (auto _ : state) {
                fn(m, d);
                benchmark::DoNotOptimize(d);
        }
        state.SetBytesProcessed((int64_t) state.iterations() * state.range(0));
        if (fn == sha1_system)
                state.counters["vs_openssl"] = rate(sha1_system, m) / rate(sha1_openssl, m);
}
BENCHMARK_CAPTURE(BM_sha1, system, sha1_system)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_sha1, openssl, sha1_openssl)->Arg(64)->Arg(4096)->Arg(1 << 20);

/* The whole computation of the ten hardware IDs, the work of one .dtbauto choice. */
static void BM_chid_compute_all(benchmark::State &state) {
        fake::Firmware fw;
        fw.activate();
        const char16_t *values[_CHID_SMBIOS_FIELDS_MAX] = { u"LENOVO", u"ThinkPad X13", u"20T2CTO1WW",
                                                             u"LENOVO_MT_20T2", u"LENOVO", u"20T2CTO1WW" };
        EFI_GUID chids[CHID_TYPES_MAX];
        for (auto _ : state) {
                chid_compute_all(values, chids);
                benchmark::DoNotOptimize(chids);
        }
}
BENCHMARK(BM_chid_compute_all);
