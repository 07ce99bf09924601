/* SHA-256 against OpenSSL's on the same buffers. The random seed hashes at most 32 KiB per boot,
 * so this is about not being careless rather than about speed: the ratio counter is the time of
 * the system's digest over OpenSSL's, for the seed file's largest size and for 1 MiB. */
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "pe-builder.h"
#include "sha256-fundamental.h"

namespace {

void trelvex_digest(const std::vector<uint8_t> &m, uint8_t *d) {
        sha256_oneshot(m.data(), m.size(), d);
}

void openssl_digest(const std::vector<uint8_t> &m, uint8_t *d) {
        unsigned int n = 0;
        EVP_Digest(m.data(), m.size(), d, &n, EVP_sha256(), nullptr);
}

template <void (*digest)(const std::vector<uint8_t> &, uint8_t *)>
void BM_Sha256(benchmark::State &state) {
        std::vector<uint8_t> m = fake::pattern((size_t) state.range(0), 3);
        uint8_t d[EVP_MAX_MD_SIZE];
        for (auto _ : state) {
                digest(m, d);
                benchmark::DoNotOptimize(d);
        }
        state.SetBytesProcessed((int64_t) state.iterations() * state.range(0));
}

void BM_Sha256_RatioToOpenSSL(benchmark::State &state) {
        std::vector<uint8_t> m = fake::pattern((size_t) state.range(0), 3);
        uint8_t d[EVP_MAX_MD_SIZE];
        double ours = 0, theirs = 0;
        using clock = std::chrono::steady_clock;
        for (auto _ : state) {
                auto t0 = clock::now();
                trelvex_digest(m, d);
                benchmark::DoNotOptimize(d);
                auto t1 = clock::now();
                openssl_digest(m, d);
                benchmark::DoNotOptimize(d);
                auto t2 = clock::now();
                ours += std::chrono::duration<double>(t1 - t0).count();
                theirs += std::chrono::duration<double>(t2 - t1).count();
        }
        state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

} // namespace

BENCHMARK(BM_Sha256<trelvex_digest>)->Name("BM_Sha256_trelvex")->Arg(32 * 1024)->Arg(1 << 20);
BENCHMARK(BM_Sha256<openssl_digest>)->Name("BM_Sha256_openssl")->Arg(32 * 1024)->Arg(1 << 20);
BENCHMARK(BM_Sha256_RatioToOpenSSL)->Arg(32 * 1024)->Arg(1 << 20);
