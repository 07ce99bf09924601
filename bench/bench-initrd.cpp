/* The initrd assembly of the boot road: packing a drop-in directory of many small credentials,
 * packing one large system extension, and joining the queued initrds into pages, with memcpy
 * beside the join for scale and the memory the large case holds at its peak.
 *
 * Each case runs in a fake firmware world. What the fake does per call is part of the figure, as
 * the firmware's own work would be: a directory read answers one entry, an open looks the name
 * up, a file read copies the volume's bytes, and every pool block and page allocation is filled
 * with 0xAF before it is handed out. No TPM is present, so nothing is measured.
 *
 * The firmware's memory is mapped before the stub runs. On the host, a large block is a fresh
 * mapping each time, and the first touch of every page would be part of each figure; the C
 * library is therefore told to serve every allocation from its heap and to keep what is freed. */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "cpio.h"
#include "device-path-util.h"
#include "fake-firmware.h"
#include "stub.h"
#include "util.h"
#include "efi-string.h"
#include "sort.h"
#include "initrd-assembly.h"

[[maybe_unused]] static const bool heap_keeps_memory = [] {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, -1);
        return true;
}();

static constexpr size_t MiB = 1024 * 1024;
static constexpr size_t CREDENTIAL_SIZE = 256;

/* A world with one volume and the stub loaded from \EFI\Linux\uki.efi, so that its drop-in
 * directory is \EFI\Linux\uki.efi.extra.d. */
struct InitrdWorld {
        fake::Firmware fw;
        fake::Volume *volume = nullptr;
        std::vector<uint8_t> image_path;

        InitrdWorld() {
                fw.activate();
                volume = &fw.files.add_volume();
                image_path = fake::file_path_device_path(u"\\EFI\\Linux\\uki.efi");
                fw.loaded_image.DeviceHandle = volume->handle;
                fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
        }
        ~InitrdWorld() { fw.deactivate(); }

        void add_dropin(const std::u16string &name, std::vector<uint8_t> data) {
                volume->add_file(u"\\EFI\\Linux\\uki.efi.extra.d\\" + name, data);
        }

        /* The fake records every allocation, Open and Read; forgetting them keeps a long run's
         * bookkeeping from growing without end. Called with the timer paused. */
        void forget_records() {
                fw.memory.pool_sizes.clear();
                volume->opens.clear();
                forget_reads(volume->root);
        }
        static void forget_reads(fake::FileNode &n) {
                n.read_requests.clear();
                for (auto &c : n.children)
                        forget_reads(*c);
        }
};

static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (seed + i * 131);
        return v;
}

/* The credentials row of the road: every *.cred of the drop-in directory under
 * .extra/credentials, directory mode 0500, files 0400, PCR 12. */
static EFI_STATUS pack_credentials(InitrdWorld &w, iovec *out, bool *measured) {
        static const CpioDirSpec spec = { nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12,
                                          u"Credentials initrd" };
        return pack_cpio(&w.fw.loaded_image, &spec, out, measured);
}

/* The system-extension row: *.raw but not *.confext.raw, under .extra/sysext, 0555 and 0444,
 * PCR 13. */
static EFI_STATUS pack_sysext(InitrdWorld &w, iovec *out, bool *measured) {
        static const CpioDirSpec spec = { nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, 13,
                                          u"System extension initrd" };
        return pack_cpio(&w.fw.loaded_image, &spec, out, measured);
}

/* The identity, or a fixed pseudo-random permutation of n entries. */
static std::vector<size_t> listing_permutation(size_t n, bool shuffled) {
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; i++)
                order[i] = i;
        uint64_t x = 0x9E3779B97F4A7C15u;
        for (size_t i = n; shuffled && i > 1; i--) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::swap(order[i - 1], order[x % i]);
        }
        return order;
}

/* A drop-in directory of n credentials of 256 bytes each, created in name order. Listed in that
 * order, or, with shuffled, in a fixed pseudo-random order, as a FAT directory lists files in
 * the order they were written there. */
static void add_credentials(InitrdWorld &w, size_t n, bool shuffled) {
        for (size_t i = 0; i < n; i++) {
                char name[32];
                snprintf(name, sizeof(name), "cred-%05zu.cred", i);
                w.add_dropin(fake::to_u16(name), pattern(CREDENTIAL_SIZE, (uint8_t) i));
        }
        if (shuffled)
                w.volume->find(u"\\EFI\\Linux\\uki.efi.extra.d")->listing_order = listing_permutation(n, true);
}

/* The timed loop of a packing benchmark; returns the archive's size. */
static size_t time_packing(benchmark::State &state, InitrdWorld &w,
                           EFI_STATUS (*pack)(InitrdWorld &w, iovec *out, bool *measured)) {
        size_t archive_size = 0;
        for (auto _ : state) {
                iovec out = {};
                bool measured = false;
                if (pack(w, &out, &measured) != EFI_SUCCESS || !out.iov_base) {
                        state.SkipWithError("pack_cpio failed");
                        break;
                }
                archive_size = out.iov_len;
                free_pool(out.iov_base);
                state.PauseTiming();
                w.forget_records();
                state.ResumeTiming();
        }
        return archive_size;
}

static void run_pack_credentials(benchmark::State &state, bool shuffled) {
        size_t n = (size_t) state.range(0);
        InitrdWorld w;
        add_credentials(w, n, shuffled);

        size_t archive_size = time_packing(state, w, pack_credentials);
        state.SetComplexityN((int64_t) n);
        state.SetItemsProcessed(state.iterations() * (int64_t) n);
        state.SetBytesProcessed(state.iterations() * (int64_t) archive_size);
        state.counters["archive_bytes"] = (double) archive_size;
}

/* The directory sizes of the credential benchmarks, for a fit of the cost against the count. */
static void directory_sizes(benchmark::internal::Benchmark *b) {
        for (int n : { 250, 500, 1000, 2000 })
                b->Arg(n);
        b->Unit(benchmark::kMillisecond);
}

static void BM_pack_cpio_credentials(benchmark::State &state) {
        run_pack_credentials(state, false);
}
BENCHMARK(BM_pack_cpio_credentials)
        ->Apply(directory_sizes)
        ->Complexity(benchmark::oN);

/* The same directory listed out of name order; the fit is left to the library. */
static void BM_pack_cpio_credentials_shuffled(benchmark::State &state) {
        run_pack_credentials(state, true);
}
BENCHMARK(BM_pack_cpio_credentials_shuffled)
        ->Apply(directory_sizes)
        ->Complexity(benchmark::oAuto);

/* The sort of the kept names alone, as pack_cpio hands them to sort_pointer_array: in name order
 * (Arg 0) and in the shuffled order above (Arg 1). */
static void BM_sort_credential_names(benchmark::State &state) {
        size_t n = (size_t) state.range(0);
        InitrdWorld w; /* a long list is merged through a pool scratch array */
        bool shuffled = state.range(1) != 0;
        std::vector<std::u16string> names;
        for (size_t i = 0; i < n; i++) {
                char name[32];
                snprintf(name, sizeof(name), "cred-%05zu.cred", i);
                names.push_back(fake::to_u16(name));
        }
        std::vector<size_t> order = listing_permutation(n, shuffled);
        std::vector<void *> listed(n), items(n);
        for (size_t i = 0; i < n; i++)
                listed[i] = (void *) names[order[i]].c_str();

        for (auto _ : state) {
                items = listed;
                sort_pointer_array(items.data(), n, (CompareFunc) strcmp16);
                benchmark::DoNotOptimize(items.data());
        }
        state.SetComplexityN((int64_t) n);
        state.SetItemsProcessed(state.iterations() * (int64_t) n);
        state.SetLabel(shuffled ? "shuffled" : "in name order");
}
BENCHMARK(BM_sort_credential_names)
        ->ArgsProduct({ { 250, 500, 1000, 2000 }, { 1 } })
        ->Unit(benchmark::kMicrosecond)
        ->Complexity(benchmark::oAuto);
BENCHMARK(BM_sort_credential_names)
        ->ArgsProduct({ { 250, 500, 1000, 2000 }, { 0 } })
        ->Unit(benchmark::kMicrosecond)
        ->Complexity(benchmark::oAuto);

/* The firmware's share of packing the directory: opening each of the n files by name from the
 * directory handle and closing it again, as the file reads do. */
static void BM_fake_open_each_credential(benchmark::State &state) {
        size_t n = (size_t) state.range(0);
        InitrdWorld w;
        add_credentials(w, n, false);
        std::vector<std::u16string> names;
        for (size_t i = 0; i < n; i++) {
                char name[32];
                snprintf(name, sizeof(name), "cred-%05zu.cred", i);
                names.push_back(fake::to_u16(name));
        }

        EFI_FILE_PROTOCOL *root = nullptr, *dir = nullptr;
        if (w.volume->proto.OpenVolume(&w.volume->proto, &root) != EFI_SUCCESS ||
            root->Open(root, &dir, u"\\EFI\\Linux\\uki.efi.extra.d", EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
                state.SkipWithError("the drop-in directory did not open");
                return;
        }
        for (auto _ : state) {
                for (const std::u16string &name : names) {
                        EFI_FILE_PROTOCOL *f = nullptr;
                        if (dir->Open(dir, &f, name.c_str(), EFI_FILE_MODE_READ, 0) == EFI_SUCCESS)
                                f->Close(f);
                }
                state.PauseTiming();
                w.forget_records();
                state.ResumeTiming();
        }
        dir->Close(dir);
        root->Close(root);
        state.SetComplexityN((int64_t) n);
        state.SetItemsProcessed(state.iterations() * (int64_t) n);
}
BENCHMARK(BM_fake_open_each_credential)
        ->Apply(directory_sizes)
        ->Complexity(benchmark::oAuto);

/* The record writers alone, without the directory and the files: the prefix, n file records of
 * 256 bytes from memory and the trailer. This is the archive's own growth. */
static void BM_cpio_records(benchmark::State &state) {
        size_t n = (size_t) state.range(0);
        InitrdWorld w;
        std::vector<uint8_t> contents = pattern(CREDENTIAL_SIZE, 7);
        std::vector<std::u16string> names;
        for (size_t i = 0; i < n; i++) {
                char name[32];
                snprintf(name, sizeof(name), "cred-%05zu.cred", i);
                names.push_back(fake::to_u16(name));
        }

        size_t archive_size = 0;
        for (auto _ : state) {
                char *buffer = nullptr;
                size_t size = 0, allocated = 0;
                uint32_t inode = 1;
                bool ok = pack_cpio_prefix(".extra/credentials", 0500, &inode, &buffer, &size, &allocated) ==
                          EFI_SUCCESS;
                for (size_t i = 0; ok && i < n; i++)
                        ok = pack_cpio_one(names[i].c_str(), contents.data(), contents.size(), ".extra/credentials",
                                           0400, &inode, &buffer, &size, &allocated) == EFI_SUCCESS;
                if (!ok) {
                        free_pool(buffer);
                        state.SkipWithError("a record writer failed");
                        break;
                }
                pack_cpio_trailer(&buffer, &size, &allocated);
                archive_size = size;
                benchmark::DoNotOptimize(buffer);
                free_pool(buffer);
                state.PauseTiming();
                w.forget_records();
                state.ResumeTiming();
        }
        state.SetComplexityN((int64_t) n);
        state.SetItemsProcessed(state.iterations() * (int64_t) n);
        state.SetBytesProcessed(state.iterations() * (int64_t) archive_size);
}
BENCHMARK(BM_cpio_records)
        ->Arg(250)
        ->Arg(500)
        ->Arg(1000)
        ->Arg(2000)
        ->Arg(8000)
        ->Unit(benchmark::kMicrosecond)
        ->Complexity(benchmark::oN);

/* One system extension image of the given size in MiB. */
static void BM_pack_cpio_sysext(benchmark::State &state) {
        size_t size = (size_t) state.range(0) * MiB;
        InitrdWorld w;
        w.add_dropin(u"root.raw", pattern(size, 3));

        size_t archive_size = time_packing(state, w, pack_sysext);
        state.SetComplexityN((int64_t) size);
        state.SetBytesProcessed(state.iterations() * (int64_t) size);
        state.counters["archive_bytes"] = (double) archive_size;
}
BENCHMARK(BM_pack_cpio_sysext)
        ->Arg(50)
        ->Arg(100)
        ->Arg(200)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oN);

/* Ten initrds of 10 MiB each, the queue of a road with many pieces. */
static std::vector<std::vector<uint8_t>> ten_initrds() {
        std::vector<std::vector<uint8_t>> v;
        for (size_t i = 0; i < 10; i++)
                v.push_back(pattern(10 * MiB, (uint8_t) i));
        return v;
}

static std::vector<iovec> spans_of(std::vector<std::vector<uint8_t>> &bufs) {
        std::vector<iovec> spans;
        for (auto &b : bufs)
                spans.push_back({ b.data(), b.size() });
        return spans;
}

/* The join into fresh pages. Beside each join, with the benchmark's timer paused, the same bytes
 * are copied with memcpy into a buffer that is already mapped; "x_memcpy" is the join's time over
 * that copy's, both taken under the same load. */
static void BM_combine_initrds_10x10MiB(benchmark::State &state) {
        InitrdWorld w;
        std::vector<std::vector<uint8_t>> bufs = ten_initrds();
        std::vector<iovec> spans = spans_of(bufs);
        std::vector<uint8_t> warm(100 * MiB, 0);

        using clock = std::chrono::steady_clock;
        clock::duration joins{}, copies{};
        for (auto _ : state) {
                Pages pages = {};
                iovec joined = {};
                clock::time_point t0 = clock::now();
                EFI_STATUS err = combine_initrds(spans.data(), spans.size(), &pages, &joined);
                benchmark::ClobberMemory();
                clock::time_point t1 = clock::now();
                if (err != EFI_SUCCESS) {
                        state.SkipWithError("combine_initrds failed");
                        break;
                }
                BS->FreePages(pages.addr, pages.n_pages);
                joins += t1 - t0;

                state.PauseTiming();
                clock::time_point c0 = clock::now();
                uint8_t *p = warm.data();
                for (const iovec &s : spans) {
                        memcpy(p, s.iov_base, s.iov_len);
                        p += s.iov_len;
                }
                benchmark::ClobberMemory();
                copies += clock::now() - c0;
                w.forget_records();
                state.ResumeTiming();
        }
        state.SetBytesProcessed(state.iterations() * (int64_t) (100 * MiB));
        if (copies.count() > 0)
                state.counters["x_memcpy"] = (double) joins.count() / (double) copies.count();
}
BENCHMARK(BM_combine_initrds_10x10MiB)->Unit(benchmark::kMillisecond);

/* memcpy of the same ten spans into a buffer already mapped (Arg 0), and into one that is first
 * filled as the fake's AllocatePages fills fresh pages (Arg 1): the same work as the join in the
 * fake, done by hand. */
static void BM_memcpy_10x10MiB(benchmark::State &state) {
        bool fill = state.range(0) != 0;
        std::vector<std::vector<uint8_t>> bufs = ten_initrds();
        std::vector<iovec> spans = spans_of(bufs);
        std::vector<uint8_t> dst(100 * MiB, 0);

        for (auto _ : state) {
                if (fill)
                        memset(dst.data(), 0xAF, dst.size());
                uint8_t *p = dst.data();
                for (const iovec &s : spans) {
                        memcpy(p, s.iov_base, s.iov_len);
                        p += s.iov_len;
                }
                benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * (int64_t) (100 * MiB));
        state.SetLabel(fill ? "filled first" : "mapped destination");
}
BENCHMARK(BM_memcpy_10x10MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

/* The road's order for 200 MiB of system extensions in Arg(0) files: pack them, join the archive
 * with a small initrd, free the generated archives, then the joined pages. "peak_bytes" is the
 * most pool and page memory held at once during that sequence; "peak_x_file" is that over the
 * files' total size. A file read into pool, the archive and the joined initrd are the copies
 * there are; each step copies one into the next, so with one file two copies at a time is what
 * the sequence must hold, and with several files the archive (sized from the listing) plus one
 * file while packing. */
static void BM_road_sysext_200MiB_peak(benchmark::State &state) {
        const size_t size = 200 * MiB, n_files = (size_t) state.range(0);
        InitrdWorld w;
        for (size_t i = 0; i < n_files; i++)
                w.add_dropin(fake::to_u16("root-" + std::to_string(i) + ".raw"), pattern(size / n_files, (uint8_t) (5 + i)));
        std::vector<uint8_t> ucode = pattern(4096, 9);

        size_t peak = 0, baseline = 0;
        for (auto _ : state) {
                iovec initrds[_INITRD_SLOT_MAX] = {};
                bool measured = false;
                w.fw.memory.reset_peak();
                baseline = w.fw.memory.pool_bytes + w.fw.memory.page_bytes;

                if (pack_sysext(w, &initrds[INITRD_SLOT_SYSEXT], &measured) != EFI_SUCCESS ||
                    !initrds[INITRD_SLOT_SYSEXT].iov_base) {
                        state.SkipWithError("pack_cpio failed");
                        break;
                }
                iovec queue[2] = { { ucode.data(), ucode.size() }, initrds[INITRD_SLOT_SYSEXT] };
                Pages pages = {};
                iovec joined = {};
                if (combine_initrds(queue, 2, &pages, &joined) != EFI_SUCCESS) {
                        free_generated_initrds(initrds);
                        state.SkipWithError("combine_initrds failed");
                        break;
                }
                free_generated_initrds(initrds);
                benchmark::DoNotOptimize(joined.iov_base);
                BS->FreePages(pages.addr, pages.n_pages);

                peak = w.fw.memory.peak_bytes - baseline;
                state.PauseTiming();
                w.forget_records();
                state.ResumeTiming();
        }
        state.SetBytesProcessed(state.iterations() * (int64_t) size);
        state.counters["peak_bytes"] = (double) peak;
        state.counters["peak_x_file"] = (double) peak / (double) size;
}
BENCHMARK(BM_road_sysext_200MiB_peak)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
