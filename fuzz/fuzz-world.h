/* What every fuzz target shares: one firmware world per process, recycled between inputs, and
 * findings that end the run.
 *
 * Building a world per input (its tables, handles and protocols) costs more than most inputs take
 * to run, so the process builds one at its first input and, after each input, checks what the
 * input may not leave behind and puts back what the fake records: the console, the call logs, the
 * variable store, the volumes' contents, the loaded image's fields. The console is quiet unless a
 * target asks for its text, so that a logged line costs its formatting and no more.
 *
 * No target arms the halt escape unless a halt is the documented answer to the input: a halt in
 * the fake's Stall then aborts with the console text, and libFuzzer keeps the input as a crash. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake-firmware.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"

/* A broken invariant: say which, keep the input. */
#define FUZZ_CHECK(cond)                                                                          \
        do {                                                                                      \
                if (!(cond)) {                                                                    \
                        std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, \
                                     #cond);                                                      \
                        std::abort();                                                             \
                }                                                                                 \
        } while (0)

/* The process's world, built at the first call and kept (never destroyed, so that nothing of it
 * runs after libFuzzer's exit handlers). */
struct FuzzProcessWorld {
        fake::Firmware fw;
        EFI_LOADED_IMAGE_PROTOCOL pristine_loaded_image{};
        /* Volumes a target asked for, in order; kept for the whole process, emptied per input. */
        std::vector<fake::Volume *> volumes;

        FuzzProcessWorld() {
                fw.activate();
                pristine_loaded_image = fw.loaded_image;
        }

        static FuzzProcessWorld &get() {
                static FuzzProcessWorld *world = new FuzzProcessWorld;
                return *world;
        }

        /* Back to the state of a fresh world, as far as an input can have changed it. */
        void recycle() {
                fw.activate();
                fw.halted = false;
                fw.halt_escape = nullptr;
                fw.failure_points = {};

                fw.con_out.clear();
                fw.con_out.output_status = EFI_SUCCESS;
                fw.con_out.mode.CursorColumn = 0;
                fw.con_out.mode.CursorRow = 0;
                fw.con_out.mode.Attribute = EFI_LIGHTGRAY;

                fake::Memory &m = fw.memory;
                m.pool_sizes.clear();
                m.page_requests.clear();
                m.pool_allocations = m.pool_frees = m.page_allocations = m.page_frees = 0;
                m.fail_pool_after = m.fail_pages_after = -1;
                m.fail_all_pool = m.fail_all_pages = false;
                m.pool_limit = SIZE_MAX;
                m.fail_status = EFI_OUT_OF_RESOURCES;
                m.fail_pool_type.reset();
                m.keep_freed = false;
                m.freed.clear();
                m.reset_peak();

                fw.stalls.clear();
                fw.copy_mem_calls = fw.set_mem_calls = 0;
                fw.timer.counter_reads = 0;
                fw.rng.calls.clear();

                fw.variables.store.clear();
                fw.variables.calls.clear();
                fw.variables.faults.clear();

                /* Every handle is closed by now (checked before): their records can go. */
                fw.files.handles.clear();
                for (fake::Volume *v : volumes) {
                        v->root.children.clear();
                        v->root.name_hints.clear();
                        v->root.listing_order.clear();
                        v->root.read_requests.clear();
                        v->opens.clear();
                        v->open_volume_calls = 0;
                        v->open_volume_status = EFI_SUCCESS;
                        v->writable = false;
                }

                fw.images.load_calls.clear();
                fw.images.start_calls.clear();
                fw.images.unload_calls.clear();
                fw.images.compat_calls.clear();
                fw.images.files.clear();

                fw.tcg2.extends.clear();
                fw.tcg2.capability_calls.clear();
                fw.tcg2.extend_results.clear();
                fw.cc.extends.clear();
                fw.security.calls.clear();
                fw.device_path_text.calls.clear();
                fw.device_path_text.fail = false;
                fw.handles.destroyed.clear();

                fw.config_tables.clear();
                fw.sync_config_tables();
                fw.install_config_table_status = EFI_SUCCESS;
                fw.install_config_table_calls = 0;
                fw.monotonic = {};
                fw.clock = {};
                fw.disks.connect_calls.clear();
                fw.disks.connect_status = EFI_SUCCESS;
                fw.locate_failures.clear();
                fw.locate_handle_buffer_status = EFI_SUCCESS;

                fw.loaded_image = pristine_loaded_image;
        }
};

/* The world of one input. At its end every pool allocation and page must have been returned,
 * every file handle closed, every loaded image unloaded, and the fake must not have seen a misuse
 * (it reports those as test failures, which have no test to land in here). */
struct FuzzWorld {
        enum Console { QUIET_CONSOLE, RECORD_CONSOLE };

        fake::Firmware &fw;

        explicit FuzzWorld(Console console = QUIET_CONSOLE) : fw(FuzzProcessWorld::get().fw) {
                /* TRELVEX_FUZZ_CONSOLE=1 keeps the text, for reading what a kept input logged
                 * before it failed. */
                static const bool keep_text = std::getenv("TRELVEX_FUZZ_CONSOLE") != nullptr;
                fw.con_out.quiet = console == QUIET_CONSOLE && !keep_text;
        }
        ~FuzzWorld() {
                if (fw.memory.outstanding() != 0) {
                        std::fprintf(stderr, "%zu pool/page allocations leaked\n", fw.memory.outstanding());
                        std::abort();
                }
                if (fw.files.open_handles() != 0) {
                        std::fprintf(stderr, "%zu file handles left open\n", fw.files.open_handles());
                        std::abort();
                }
                FUZZ_CHECK(fw.images.images.empty());
                FUZZ_CHECK(!::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed());
                FuzzProcessWorld::get().recycle();
        }

        /* The n-th volume of the process (0 first), made at the first ask: empty at every input's
         * start, on the same handle for the whole run. */
        fake::Volume &volume(size_t n = 0, const std::vector<uint8_t> &device_path = {}) {
                std::vector<fake::Volume *> &vs = FuzzProcessWorld::get().volumes;
                while (vs.size() <= n)
                        vs.push_back(&fw.files.add_volume(device_path));
                return *vs[n];
        }
};

/* A copy of outside bytes in an allocation of exactly their length (none past it, not even a
 * terminator), so that the sanitizer reports any read beyond. */
struct ExactBytes {
        std::unique_ptr<uint8_t, decltype(&std::free)> bytes{ nullptr, &std::free };
        size_t size = 0;

        ExactBytes() = default;
        ExactBytes(const void *data, size_t n) : bytes((uint8_t *) std::malloc(n), &std::free), size(n) {
                FUZZ_CHECK(bytes);
                if (n > 0)
                        std::memcpy(bytes.get(), data, n);
        }
        explicit ExactBytes(const std::vector<uint8_t> &v) : ExactBytes(v.data(), v.size()) {}
        uint8_t *data() const { return bytes.get(); }
};

/* Little-endian fields of outside bytes, read without alignment. */
static inline uint64_t fuzz_le(const uint8_t *p, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++)
                v |= (uint64_t) p[i] << (8 * i);
        return v;
}

/* Bytes as UTF-16 units one to one; the top bytes (0xF8 and up) stand for units near 0xFFFF, so
 * that comparisons, ranges and filters meet units that do not fit in a byte although their low
 * byte may look like one that matters. */
static inline std::u16string fuzz_units(const uint8_t *p, size_t n) {
        std::u16string r;
        for (size_t i = 0; i < n; i++)
                r += (char16_t) (p[i] >= 0xF8 ? 0xFF00 | p[i] : p[i]);
        return r;
}

/* A pool string the code handed out: its text, the string freed. */
static inline std::u16string fuzz_take(char16_t *s) {
        FUZZ_CHECK(s);
        std::u16string r(s);
        free_pool(s);
        return r;
}

/* A string the code found in outside bytes [base, base + size) lies inside them and ends there. */
static inline void fuzz_check_string_within(const void *s, const uint8_t *base, size_t size) {
        FUZZ_CHECK((const uint8_t *) s >= base && (const uint8_t *) s < base + size);
        FUZZ_CHECK(std::memchr(s, 0, base + size - (const uint8_t *) s));
}
