/* The fake firmware: one world per test, holding a system table, boot and runtime services and the
 * protocols that the code under test calls. Each service lives in its own file (fake-*.cpp); a
 * later protocol adds a member here and a file of its own.
 *
 * A test sets up a world (FirmwareTest does it in SetUp), runs the code, and asserts on what the
 * world saw: console text and attributes, stalls, allocations, protocol calls. */
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi.h"
#include "fake-block-io.h"
#include "fake-cc.h"
#include "fake-console-control.h"
#include "fake-console-input.h"
#include "fake-crc32.h"
#include "fake-device-path-text.h"
#include "fake-devicetree.h"
#include "fake-events.h"
#include "fake-files.h"
#include "fake-graphics-output.h"
#include "fake-images.h"
#include "fake-reset.h"
#include "fake-security.h"
#include "fake-shim.h"
#include "fake-smbios.h"
#include "fake-tcg2.h"
#include "fake-variables.h"

namespace fake {

/* ConOut: records every OutputString and attribute change and moves the cursor as a real text
 * console does (CR to column 0, LF down a row, BS back a column, wrap at the last column). */
struct Console {
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL proto{};
        SIMPLE_TEXT_OUTPUT_MODE mode{};
        int32_t columns = 80, rows = 25;

        struct Piece {
                std::u16string text;
                int32_t attribute;
        };
        std::vector<Piece> pieces; /* one per OutputString call */
        std::vector<int32_t> attribute_calls;
        size_t output_calls = 0;
        EFI_STATUS output_status = EFI_SUCCESS; /* what OutputString answers */

        void init();
        /* Everything printed, joined, as UTF-16 and as ASCII/UTF-8 for easy matching. */
        std::u16string text16() const;
        std::string text() const;
        /* The text printed while the console attribute had this value. */
        std::string text_in(int32_t attribute) const;
        void clear();

        /* Text modes: columns and rows of each mode (MaxMode is their count), the current one
         * in mode.Mode. SetMode of a mode listed in set_mode_failures answers that status and
         * changes nothing; QueryMode answers query_mode_status when it is not success. */
        std::vector<std::pair<int32_t, int32_t>> modes = { { 80, 25 } };
        std::vector<std::pair<size_t, EFI_STATUS>> set_mode_failures; /* (mode, status) */
        EFI_STATUS query_mode_status = EFI_SUCCESS;
        std::vector<size_t> set_mode_calls;
        std::vector<bool> reset_calls; /* the ExtendedVerification of each Reset */
        size_t clear_calls = 0;
        struct CursorCall {
                size_t column, row;
        };
        std::vector<CursorCall> cursor_calls;
        /* Replaces the mode list; current may be any number, negative too. */
        void set_modes(std::vector<std::pair<int32_t, int32_t>> list, int32_t current);

        /* A console nobody reads (a fuzz run of millions of inputs): OutputString still counts
         * its calls, moves the cursor and answers output_status, but keeps no record of the text. */
        bool quiet = false;
};

/* Pool and page memory, with outstanding-allocation tracking and failure injection. */
struct Memory {
        struct Block {
                size_t size;
                EFI_MEMORY_TYPE type;
        };
        std::map<void *, Block> pool;
        struct PageBlock {
                size_t n_pages;
                EFI_MEMORY_TYPE type;
        };
        std::map<EFI_PHYSICAL_ADDRESS, PageBlock> pages;

        size_t pool_allocations = 0, pool_frees = 0, page_allocations = 0, page_frees = 0;
        std::vector<size_t> pool_sizes; /* every size asked of AllocatePool, in order */
        struct PageRequest {
                EFI_ALLOCATE_TYPE type;
                EFI_MEMORY_TYPE memory_type;
                size_t n_pages;
        };
        std::vector<PageRequest> page_requests; /* every AllocatePages call, in order */

        /* Failure injection: fail the n-th allocation from now (0 = the next), or every one. */
        int64_t fail_pool_after = -1, fail_pages_after = -1;
        bool fail_all_pool = false, fail_all_pages = false;
        /* Fails every pool allocation of this memory type, whatever the counters say. */
        std::optional<EFI_MEMORY_TYPE> fail_pool_type;
        /* The largest pool allocation the firmware can satisfy: a machine whose memory is smaller
         * than what a file or an image claims, without the test holding that much. */
        size_t pool_limit = SIZE_MAX;
        EFI_STATUS fail_status = EFI_OUT_OF_RESOURCES;

        ~Memory();
        size_t outstanding() const { return pool.size() + pages.size(); }
        /* Adds a test failure naming every allocation still held. */
        void expect_no_leaks() const;
        /* Releases what is still held without reporting it (after a halt ended a test early). */
        void release_all();
        bool is_pool(const void *p) const { return pool.count(const_cast<void *>(p)) > 0; }

        /* Bytes held now in pool blocks and in pages, and the most held at once since the world
         * began or since reset_peak, which starts the count again from what is held now. */
        size_t pool_bytes = 0, page_bytes = 0, peak_bytes = 0;
        void reset_peak() { peak_bytes = pool_bytes + page_bytes; }

        /* With keep_freed set, FreePool keeps a copy of each block's bytes as they were when it was
         * freed, so a test can see what was erased before the release. */
        bool keep_freed = false;
        struct FreedBlock {
                std::vector<uint8_t> bytes;
                EFI_MEMORY_TYPE type;
        };
        std::vector<FreedBlock> freed;

        /* Pages freed and not handed out again since, by address: what nothing may point into. */
        std::map<EFI_PHYSICAL_ADDRESS, size_t> freed_pages;
        bool in_freed_pages(const void *p) const;
        /* Fail the n-th FreePages from now (0 = the next); the pages then stay allocated. */
        int64_t fail_free_pages_after = -1;
        EFI_STATUS free_pages_fail_status = EFI_INVALID_PARAMETER;
};

/* RNG protocol: present or absent, succeeding with a chosen byte stream or failing. */
struct Rng {
        enum class Mode { Absent, Succeed, Fail };
        EFI_RNG_PROTOCOL proto{};
        Mode mode = Mode::Absent;
        std::vector<uint8_t> bytes;  /* served in order, cycled; empty serves 0xA5... */
        size_t cursor = 0;
        EFI_STATUS fail_status = EFI_DEVICE_ERROR;
        /* What a failing GetRNG leaves in the caller's buffer: nothing (untouched) or these bytes. */
        std::vector<uint8_t> fail_scribble;
        struct Call {
                bool default_algorithm;
                size_t length;
        };
        std::vector<Call> calls;

        void init();
        /* Installs or withdraws the protocol on its own handle (needs an active world). */
        void set(Mode m);
};

/* The generic timer: the counter advances by step_per_read at each read, and by
 * ticks_per_usec for every microsecond stalled. */
struct Timer {
        uint64_t counter = 0, frequency = 0, step_per_read = 0;
        uint64_t ticks_per_usec_num = 0, ticks_per_usec_den = 1;
        std::vector<uint64_t> script; /* when not empty, reads take these values in order */
        size_t counter_reads = 0;
};

/* GetNextMonotonicCount: the high 32 bits stay for the boot, the low ones count the calls. A
 * failing counter leaves the caller's value untouched. */
struct MonotonicCounter {
        uint64_t next = 0x0000000700000000ULL;
        EFI_STATUS status = EFI_SUCCESS; /* what the call answers */
        std::vector<uint64_t> handed;    /* every value handed out, in order */
        size_t calls = 0;
};

/* GetTime: the real-time clock reads `time`; failing it leaves the caller's record untouched. */
struct RealTimeClock {
        EFI_TIME time = { 2026, 12, 19, 18, 25, 7, 0, 123456789, 60, 1, 0 };
        EFI_STATUS status = EFI_SUCCESS;
        size_t calls = 0;
        size_t capability_requests = 0; /* calls that asked for the capabilities record */
};

/* A handle database: handles carrying protocol interfaces by GUID. */
struct Handles {
        struct Handle {
                std::vector<std::pair<EFI_GUID, void *>> protocols;
        };
        std::vector<std::unique_ptr<Handle>> handles;

        EFI_HANDLE create();
        Handle *find(EFI_HANDLE h);
        void install(EFI_HANDLE h, const EFI_GUID &guid, void *iface);
        bool uninstall(EFI_HANDLE h, const EFI_GUID &guid, void *iface);
        void *lookup(EFI_HANDLE h, const EFI_GUID &guid);
        /* The first handle, in creation order, that carries the protocol. */
        void *locate(const EFI_GUID &guid, EFI_HANDLE *ret_handle = nullptr);
        std::vector<EFI_HANDLE> with(const EFI_GUID &guid);
        /* Frees a handle, as the firmware does once its last protocol is gone. Its memory is kept
         * aside, so that a stale handle never aliases a new one within a test. */
        void destroy(EFI_HANDLE h);
        std::vector<std::unique_ptr<Handle>> destroyed;
};

/* The failure sweep: every firmware call that can fail counts itself here while the sweep is
 * armed, and the call of the armed number fails with its plausible error. */
struct FailurePoints {
        bool armed = false;
        uint64_t fail_at = 0, calls = 0;
        const char *failed = nullptr; /* the call made to fail, once it was */
        bool take(const char *name) {
                if (!armed || calls++ != fail_at)
                        return false;
                failed = name;
                return true;
        }
};
#define FAKE_FAIL_POINT(status)                                                                  \
        do {                                                                                     \
                FAKE_COUNT_CALL();                                                               \
                if (::fake::current && ::fake::current->failure_points.take(__func__))             \
                        return (status);                                                         \
        } while (0)

/* What a run asked of the firmware: every call of a service, by the name of the fake's function
 * (each fallible one counts itself through FAKE_FAIL_POINT, the others through FAKE_COUNT_CALL),
 * and the bytes that CopyMem and SetMem touched and that file reads answered. A service the fake
 * builds on another counts that one too, as OpenProtocol does HandleProtocol. */
struct ServiceCounts {
        /* Keyed by the counting function's own __func__, one string per service, so that a call
         * costs a lookup by address. */
        std::map<const char *, uint64_t> calls;
        uint64_t copy_mem_bytes = 0, set_mem_bytes = 0, file_read_bytes = 0;
        void note(const char *service) { calls[service]++; }
        uint64_t count(const std::string &service) const {
                for (const auto &[name, n] : calls)
                        if (service == name)
                                return n;
                return 0;
        }
        std::map<std::string, uint64_t> by_service() const {
                std::map<std::string, uint64_t> r;
                for (const auto &[name, n] : calls)
                        r[name] += n;
                return r;
        }
        uint64_t total() const {
                uint64_t n = 0;
                for (const auto &[name, count] : calls)
                        n += count;
                return n;
        }
        void clear() { *this = {}; }
};
#define FAKE_COUNT_CALL()                                                                        \
        do {                                                                                     \
                if (::fake::current)                                                             \
                        ::fake::current->service_counts.note(__func__);                          \
        } while (0)

struct Firmware {
        EFI_SYSTEM_TABLE st{};
        EFI_BOOT_SERVICES bs{};
        EFI_RUNTIME_SERVICES rt{};
        std::u16string vendor = u"Fake Firmware";

        Console con_out;
        Memory memory;
        Rng rng;
        Handles handles;
        Timer timer;
        Variables variables; /* runtime services' variable store */
        Images images;       /* LoadImage, StartImage, UnloadImage, Exit */
        Security security;   /* the PI security architectural protocols */
        Tcg2 tcg2;           /* the TCG2 protocol (TPM 2.0), absent until set */
        Cc cc;               /* the confidential-computing measurement protocol, absent until set */
        Files files;         /* in-memory volumes (Simple File System and File), none until added */
        DevicePathText device_path_text; /* the Device Path To Text protocol, present until withdrawn */
        Shim shim;           /* shim's lock protocol, absent until set */

        /* Configuration tables: kept here and mirrored into the system table, as
         * InstallConfigurationTable does. */
        std::vector<EFI_CONFIGURATION_TABLE> config_tables;
        void sync_config_tables();
        void add_config_table(const EFI_GUID &guid, void *table);

        /* The image being run: a handle with its Loaded Image protocol. */
        EFI_HANDLE image_handle = nullptr;
        EFI_LOADED_IMAGE_PROTOCOL loaded_image{};

        /* Stall: every request, in order. A stall of a minute or more is the halt loop: with
         * an escape armed (run_to_halt) it ends the run, else the process aborts with the
         * console text on stderr, for death tests. */
        std::vector<uint64_t> stalls;
        uint64_t stalled_total() const;
        size_t copy_mem_calls = 0, set_mem_calls = 0;

        Firmware();
        ~Firmware();

        /* Makes this world the one that ST, BS and RT point to, and resets the system's own
         * module state (log count, assertion flag) so that each test starts clean. */
        void activate();
        void deactivate();

        /* Runs fn; returns true when it ended in a halt (an endless stall), false when it
         * returned normally. */
        bool run_to_halt(const std::function<void()> &fn);

        jmp_buf *halt_escape = nullptr;
        bool halted = false;

        FailurePoints failure_points;

        Disks disks; /* disks and their partitions (Block I/O), none until added; ConnectController */
        Crc32 crc32; /* CalculateCrc32 */
        MonotonicCounter monotonic; /* GetNextMonotonicCount */
        RealTimeClock clock;        /* GetTime */
        /* What InstallConfigurationTable answers instead of doing its work, when set. */
        EFI_STATUS install_config_table_status = EFI_SUCCESS;
        size_t install_config_table_calls = 0;

        DtFixup dt_fixup; /* the devicetree fix-up protocol, absent until set */
        /* Adds a test failure when the devicetree configuration table points into freed pages. */
        void check_devicetree_table();

        Smbios smbios; /* SMBIOS tables, absent until published */
        GraphicsOutput gop;             /* Graphics Output, absent until set */
        ConsoleControl console_control; /* the legacy console-control protocol, absent until set */
        /* LocateProtocol answers these statuses for these protocols, whatever is installed. */
        std::vector<std::pair<EFI_GUID, EFI_STATUS>> locate_failures;
        Events events;        /* events and timers over a virtual clock */
        Watchdog watchdog;    /* SetWatchdogTimer calls */
        ConsoleInput con_in;  /* ConIn and the extended text input, absent until set up */
        Reset reset;          /* ResetSystem, which ends the run like a halt */
        /* What LocateHandleBuffer answers instead of its list when it is not success. */
        EFI_STATUS locate_handle_buffer_status = EFI_SUCCESS;
        ServiceCounts service_counts;
};

/* The world in force; the firmware entry points dispatch to it. */
extern Firmware *current;

std::string to_utf8(const std::u16string &s);
std::u16string to_u16(const std::string &s);

} // namespace fake

/* Base fixture: a fresh world per test; leaks are a failure unless the test halted. */
class FirmwareTest : public ::testing::Test {
protected:
        fake::Firmware fw;
        void SetUp() override { fw.activate(); }
        void TearDown() override {
                if (!fw.halted) {
                        fw.memory.expect_no_leaks();
                        fw.files.expect_all_closed();
                }
                fw.deactivate();
        }

        /* Runs fn in a world of its own, so that every row of an assertion table starts without a
         * failed assertion behind it; returns the console text, or nothing when fn returned. */
        std::optional<std::string> halt_text(const std::function<void()> &fn) {
                std::optional<std::string> text;
                {
                        fake::Firmware world;
                        world.activate();
                        if (world.run_to_halt(fn))
                                text = world.con_out.text();
                        world.deactivate();
                }
                fw.activate();
                return text;
        }

        /* fn must halt with the assertion line for expr, raised in function when one is named. */
        void expect_assertion(const char *expr, const char *function, const std::function<void()> &fn) {
                std::optional<std::string> text = halt_text(fn);
                ASSERT_TRUE(text.has_value()) << expr << " in " << (function ? function : "?") << " did not halt";
                EXPECT_NE(text->find(std::string("Assertion '") + expr + "' failed at "), std::string::npos)
                        << *text;
                if (function)
                        EXPECT_NE(text->find(std::string("@") + function + ", halting."), std::string::npos)
                                << *text;
        }
        void expect_assertion(const char *expr, const std::function<void()> &fn) {
                expect_assertion(expr, nullptr, fn);
        }

        /* Runs fn in a fresh world of its own, for table rows whose module state or firmware
         * must start clean; the fixture's world is active again afterwards. */
        void in_world(const std::function<void(fake::Firmware &)> &fn) {
                {
                        fake::Firmware world;
                        world.activate();
                        fn(world);
                        world.deactivate();
                }
                fw.activate();
        }
};
