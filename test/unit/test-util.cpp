/* Memory primitives, allocation that halts on failure, the pointer sort and string lists. */
#include "fake-firmware.h"

#include <algorithm>
#include <regex>

#include "util.h"
#include "efi-string.h"
#include "log.h"
#include "sort.h"

namespace {

// Checks the utility layer against a simulated firmware: byte primitives, pool and page
// allocation, the pointer sort and the freeing of string lists. Tests run the code under test
// directly and then read the counters and records that the fixture's fw keeps. Where a failure
// must stop the program, the call goes through run_to_halt and the light red console text is
// matched against a pattern from assertion_line. Tests that need a fresh machine for each row
// activate a local fake::Firmware, deactivate it, and finally make fw current again. The sort
// tests share file-level state with their comparison function, so that state must be set before
// sorting starts.
class UtilTest : public FirmwareTest {};

/* The time before the entry point has stored the boot services. */
struct WithoutBootServices {
        // The saved pointer is read before the constructor body clears BS, so the destructor can
        // put back exactly what was there. Guards must end before anything else needs the
        // firmware.
        EFI_BOOT_SERVICES *saved = BS;
        WithoutBootServices() { BS = nullptr; }
        ~WithoutBootServices() { BS = saved; }
};

// Builds a regular expression, not plain text: expr and function are inserted as they are, so
// callers must escape parentheses and bars themselves. Line numbers match any digits, so moving
// code in the tested sources does not break the tests. Used with regex_match, the pattern must
// cover the whole red text, so a second assertion line would fail.
std::string assertion_line(const std::string &expr, const std::string &function, const std::string &module = "util") {
        return "src/boot/log\\.cpp:[0-9]+@efi_assert: trelvex-boot: Assertion '" + expr + "' failed at src/boot/" +
               module + "\\.cpp:[0-9]+@" + function + ", halting\\.\r\n";
}

TEST_F(UtilTest, CopyAndFillWithNothingToDoTouchNothing) {
        uint8_t buf[4] = { 1, 2, 3, 4 }, src[4] = { 9, 9, 9, 9 };
        struct Row {
                void *dest;
                const void *src;
                size_t n;
        } rows[] = {
                { buf, src, 0 },
                { nullptr, src, 4 },
                { buf, nullptr, 4 },
                { nullptr, nullptr, 0 },
        };
        for (bool firmware : { true, false }) {
                // A heap object lets the guard exist only in the pass without firmware. It is
                // deleted at the end of the pass, which restores BS.
                WithoutBootServices *none = firmware ? nullptr : new WithoutBootServices;
                for (const Row &r : rows) {
                        EXPECT_EQ(efi_memcpy(r.dest, r.src, r.n), r.dest);
                        EXPECT_EQ(efi_memmove(r.dest, r.src, r.n), r.dest);
                        // The source doubles as a filter here. In the row { buf, nullptr, 4 } a
                        // fill has a valid target and a real length, so it would write 0x55 over
                        // buf and spoil the check that nothing was touched.
                        if (r.src)
                                EXPECT_EQ(efi_memset(r.dest, 0x55, r.n), r.dest);
                }
                delete none;
        }
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[3], 4);
        // Null or empty requests must return before reaching the firmware, even in the pass where
        // boot services are available.
        EXPECT_EQ(fw.copy_mem_calls, 0u);
        EXPECT_EQ(fw.set_mem_calls, 0u);
}

// Runs the same operations with and without boot services and expects the same bytes. With
// firmware, one memcpy and two memmoves give 3 copy calls and the single memset gives 1 set call;
// without it both counts stay 0.
TEST_F(UtilTest, CopyAndFillUseTheFirmwareOnceItIsKnown) {
        struct Row {
                bool firmware;
                size_t copy_calls, set_calls;
        } rows[] = {
                { true, 3, 1 },
                { false, 0, 0 },
        };
        for (const Row &r : rows) {
                fw.copy_mem_calls = fw.set_mem_calls = 0;
                WithoutBootServices *none = r.firmware ? nullptr : new WithoutBootServices;

                uint8_t a[8] = { 1, 2, 3, 4, 5, 6, 7, 8 }, b[8] = {};
                EXPECT_EQ(efi_memcpy(b, a, 5), b);
                EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{ 1, 2, 3, 4, 5, 0, 0, 0 }));

                /* Overlapping moves in both directions. */
                uint8_t m[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
                // The destination starts inside the source. A plain low-to-high byte loop would
                // reread bytes it had just written and give 1 2 1 2 1 2 1 8 instead.
                EXPECT_EQ(efi_memmove(m + 2, m, 5), m + 2);
                EXPECT_EQ(std::vector<uint8_t>(m, m + 8), (std::vector<uint8_t>{ 1, 2, 1, 2, 3, 4, 5, 8 }));
                uint8_t k[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
                // Here the destination lies below the source, so a high-to-low loop would be the
                // wrong one: it would leave 7 8 6 7 8 in the first five bytes.
                EXPECT_EQ(efi_memmove(k, k + 3, 5), k);
                EXPECT_EQ(std::vector<uint8_t>(k, k + 8), (std::vector<uint8_t>{ 4, 5, 6, 7, 8, 6, 7, 8 }));

                /* Only the low 8 bits of the value are stored. */
                uint8_t f[6] = {};
                // 0x1A7 is cut to 0xA7. The fill starts at index 1 and covers 4 bytes, so indexes
                // 0 and 5 stay 0 and reveal a write past either end.
                EXPECT_EQ(efi_memset(f + 1, 0x1A7, 4), f + 1);
                EXPECT_EQ(std::vector<uint8_t>(f, f + 6), (std::vector<uint8_t>{ 0, 0xA7, 0xA7, 0xA7, 0xA7, 0 }));

                delete none;
                EXPECT_EQ(fw.copy_mem_calls, r.copy_calls) << r.firmware;
                EXPECT_EQ(fw.set_mem_calls, r.set_calls) << r.firmware;
        }
}

// Results are exactly -1, 0 or 1, not a byte difference: "az" against "aa" gives 1. A null pointer
// orders before a non-null one even when n is 0, and two nulls are equal whatever n says. The 0x01
// and 0xFF rows require unsigned comparison, since 0xFF read as a signed char would be -1 and sort
// first.
TEST_F(UtilTest, CompareBytes) {
        static const uint8_t lo[] = { 0x01 }, hi[] = { 0xFF };
        struct Row {
                const void *a, *b;
                size_t n;
                int expected;
        } rows[] = {
                { nullptr, "a", 1, -1 },
                { nullptr, "a", 0, -1 },
                { "a", nullptr, 0, 1 },
                { nullptr, nullptr, 5, 0 },
                { lo, hi, 1, -1 },
                { hi, lo, 1, 1 },
                { "abc", "abd", 2, 0 },
                { "abc", "abd", 3, -1 },
                { "az", "aa", 2, 1 },
                { "a", "z", 1, -1 },
                { "abc", "xyz", 0, 0 },
                { "same", "same", 5, 0 },
        };
        for (const Row &r : rows)
                EXPECT_EQ(efi_memcmp(r.a, r.b, r.n), r.expected)
                        << (r.a ? "a" : "NULL") << " " << (r.b ? "b" : "NULL") << " " << r.n;
}

// The sought value is reduced to its low 8 bits, so 0x141 finds 'A' (0x41) and 0x100 finds the
// zero byte at index 3. The first match wins: 'A' is also at index 4, but index 1 is returned. The
// length is an exclusive bound, so 'y' at index 2 is missed with n = 2 and found with n = 3.
TEST_F(UtilTest, FindByte) {
        static const uint8_t buf[] = { 'x', 'A', 'y', 0, 'A' };
        struct Row {
                const void *p;
                int c;
                size_t n;
                const void *expected;
        } rows[] = {
                { buf, 'A', 5, buf + 1 },
                { buf, 0x141, 5, buf + 1 },
                { buf, 0x100, 5, buf + 3 },
                { buf, 'y', 2, nullptr },
                { buf, 'y', 3, buf + 2 },
                { buf, 'q', 5, nullptr },
                { buf, 'x', 0, nullptr },
                { nullptr, 'x', 5, nullptr },
        };
        for (const Row &r : rows)
                EXPECT_EQ(efi_memchr(r.p, r.c, r.n), r.expected) << r.c << " " << r.n;
}

// A size of 0 is still passed to the firmware and must yield a non-null pointer that can be freed.
// The final count of 4 frees is one for each size in the loop.
TEST_F(UtilTest, XmallocPassesTheSizeUnchanged) {
        for (size_t size : { (size_t) 0, (size_t) 1, (size_t) 4096, (size_t) 12345 }) {
                fw.memory.pool_sizes.clear();
                void *p = xmalloc(size);
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ size }));
                EXPECT_EQ(fw.memory.pool.at(p).type, EfiLoaderData);
                free_pool(p);
        }
        EXPECT_EQ(fw.memory.pool_frees, 4u);
}

TEST_F(UtilTest, XmallocFailureHalts) {
        fw.memory.fail_pool_after = 0;
        fw.memory.fail_status = EFI_OUT_OF_RESOURCES;
        // xmalloc reports failure by halting, not by returning null, so its callers have no null
        // result to handle.
        EXPECT_TRUE(fw.run_to_halt([] { xmalloc(64); }));
        EXPECT_TRUE(std::regex_match(
                fw.con_out.text_in(EFI_LIGHTRED),
                std::regex(assertion_line("BS->AllocatePool\\(EfiLoaderData, size, &p\\) == EFI_SUCCESS", "xmalloc"))))
                << fw.con_out.text();
}

// A zero factor is not an overflow, even next to SIZE_MAX: the product is 0 and an allocation of 0
// bytes is still made.
TEST_F(UtilTest, XmallocMultiply) {
        struct Row {
                size_t size, n, expected;
        } rows[] = {
                { 8, 3, 24 },
                { 1, 100, 100 },
                { 0, SIZE_MAX, 0 },
                { SIZE_MAX, 0, 0 },
        };
        for (const Row &r : rows) {
                fw.memory.pool_sizes.clear();
                free_pool(xmalloc_multiply(r.size, r.n));
                EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ r.expected })) << r.size << " x " << r.n;
        }

        fw.memory.pool_sizes.clear();
        // xnew scales by the element size: 3 elements of 4 bytes request 12.
        free_pool(xnew<int32_t>(3));
        EXPECT_EQ(fw.memory.pool_sizes, (std::vector<size_t>{ 12 }));
}

/* Records, for each pool allocation, whether an assertion was already being reported. */
EFI_STATUS(EFIAPI *fake_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void **);
// Holds one entry for each allocation made through the hook below, so it must be cleared before
// each run.
std::vector<bool> allocated_while_asserting;
// Forwards to the saved function after recording, so allocation still behaves as usual.
// fake_allocate_pool must be set before this hook is installed.
EFI_STATUS EFIAPI watching_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
        allocated_while_asserting.push_back(assertion_in_progress);
        return fake_allocate_pool(type, size, buffer);
}

// With a 64-bit size_t these products would wrap to 0, SIZE_MAX - 1 and 0. Two of them would thus
// look like harmless empty requests if the overflow went unnoticed, which is why the halt has to
// come before the allocation.
TEST_F(UtilTest, XmallocMultiplyOverflowHaltsBeforeAllocating) {
        struct Row {
                size_t size, n;
        } rows[] = {
                { SIZE_MAX / 2 + 1, 2 },
                { 2, SIZE_MAX },
                { (size_t) 1 << 32, (size_t) 1 << 32 },
        };
        for (const Row &r : rows) {
                fake::Firmware world;
                world.activate();
                // The original pointer is saved before it is replaced; in the other order the hook
                // would end up calling itself.
                fake_allocate_pool = world.bs.AllocatePool;
                world.bs.AllocatePool = watching_allocate_pool;
                allocated_while_asserting.clear();

                EXPECT_TRUE(world.run_to_halt([&] { xmalloc_multiply(r.size, r.n); }));

                /* Only the printing of the assertion line may allocate. */
                for (bool asserting : allocated_while_asserting)
                        EXPECT_TRUE(asserting) << r.size << " x " << r.n;
                EXPECT_TRUE(std::regex_match(world.con_out.text_in(EFI_LIGHTRED),
                                             std::regex(assertion_line("MUL_ASSIGN_SAFE\\(&size, n\\)", "xmalloc_multiply"))))
                        << world.con_out.text();
                world.deactivate();
        }
        fw.activate();
}

TEST_F(UtilTest, XmallocPages) {
        Pages p = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 3);
        EXPECT_EQ(p.n_pages, 3u);
        // Stops the test when the address is unknown, because the lookups with at() below would
        // throw. They also have to come before the pages are freed.
        ASSERT_EQ(fw.memory.pages.count(p.addr), 1u);
        EXPECT_EQ(fw.memory.pages.at(p.addr).n_pages, 3u);
        EXPECT_EQ(fw.memory.pages.at(p.addr).type, EfiLoaderData);
        EXPECT_EQ(BS->FreePages(p.addr, p.n_pages), EFI_SUCCESS);

        // A second memory type shows that the argument is passed through and not fixed to
        // EfiLoaderData.
        Pages q = xmalloc_pages(AllocateAnyPages, EfiACPIReclaimMemory, 1);
        EXPECT_EQ(fw.memory.pages.at(q.addr).type, EfiACPIReclaimMemory);
        BS->FreePages(q.addr, q.n_pages);
}

TEST_F(UtilTest, XmallocPagesFailureHalts) {
        fw.memory.fail_all_pages = true;
        EXPECT_TRUE(fw.run_to_halt([] { xmalloc_pages(AllocateAnyPages, EfiLoaderData, 2); }));
        EXPECT_TRUE(std::regex_match(
                fw.con_out.text_in(EFI_LIGHTRED),
                std::regex(assertion_line("BS->AllocatePages\\(type, memory_type, n_pages, &addr\\) == EFI_SUCCESS",
                                          "xmalloc_pages"))))
                << fw.con_out.text();
}

TEST_F(UtilTest, SortStringsIsStable) {
        // b1 and b2 hold equal text at different addresses. The checks compare addresses, so they
        // can tell whether the two kept their original order.
        char16_t b1[] = u"b", a[] = u"a", b2[] = u"b";
        void *array[] = { b1, a, b2 };
        sort_pointer_array(array, 3, (CompareFunc) strcmp16);
        EXPECT_EQ(array[0], a);
        EXPECT_EQ(array[1], b1);
        EXPECT_EQ(array[2], b2);
}

// Only key takes part in the comparison. order records the creation index, so elements with equal
// keys still differ in content.
struct Keyed {
        int key, order;
};

int calls;
const void *last_inserted;
// Points at a vector local to the running test. compare_keys dereferences it without a check, so
// it must be set before any sort that uses that function, and is cleared before the vector goes
// away.
std::vector<Keyed *> *stored;

// Checks that the sort hands over the elements themselves, not addresses of array slots as qsort
// does. The subtraction cannot overflow with the small keys used here, which lie between 0 and 12.
int compare_keys(const void *x, const void *y) {
        calls++;
        /* Both are element pointers as stored, the second being the one inserted. */
        EXPECT_NE(std::find(stored->begin(), stored->end(), (Keyed *) x), stored->end());
        EXPECT_NE(std::find(stored->begin(), stored->end(), (Keyed *) y), stored->end());
        last_inserted = y;
        const Keyed *a = (const Keyed *) x, *b = (const Keyed *) y;
        return a->key - b->key;
}

TEST_F(UtilTest, SortMatchesStableSort) {
        /* Around the lengths where runs and merges change shape, and large enough to merge often. */
        for (int n : { 2, 15, 16, 17, 31, 32, 33, 200, 1000, 4099 }) {
                std::vector<Keyed> items;
                for (int i = 0; i < n; i++)
                        items.push_back({ (int) (((unsigned) i * 7919u) % 13u), i });
                // Pointers are taken only once items is complete, because growing that vector
                // could move its elements.
                std::vector<Keyed *> ptrs;
                for (Keyed &k : items)
                        ptrs.push_back(&k);
                stored = &ptrs;

                std::vector<Keyed *> expected = ptrs;
                std::stable_sort(expected.begin(), expected.end(),
                                 [](Keyed *a, Keyed *b) { return a->key < b->key; });

                // The sort works on a copy. ptrs stays unchanged as the reference set that
                // compare_keys searches while array is being rearranged.
                std::vector<Keyed *> array = ptrs;
                calls = 0;
                sort_pointer_array((void **) array.data(), array.size(), compare_keys);
                // Compares pointers, not keys, so swapping two elements with equal keys counts as
                // a failure. Keys run 0, 2, 4, 6, 8, 10, 12, 1, 3 and so on, repeating after 13
                // elements, so every length above 13 contains duplicates.
                EXPECT_EQ(array, expected) << n;
                EXPECT_GT(calls, 0);
                stored = nullptr;
        }
}

TEST_F(UtilTest, SortOfZeroOrOneCallsNothing) {
        Keyed one = { 1, 0 };
        std::vector<Keyed *> ptrs = { &one };
        // Set even though no comparison is expected, so that a stray call would show up in the
        // count instead of dereferencing null.
        stored = &ptrs;
        calls = 0;
        // A null array is allowed as long as the length is 0.
        sort_pointer_array(nullptr, 0, compare_keys);
        void *array[] = { &one };
        sort_pointer_array(array, 1, compare_keys);
        EXPECT_EQ(array[0], &one);
        EXPECT_EQ(calls, 0);
        stored = nullptr;
}

// The comparison function is required even for an empty array, as the first row shows. A null
// array is rejected only with a nonzero length. The bars in the last expression are escaped
// because it becomes part of a pattern.
TEST_F(UtilTest, SortMisuseHalts) {
        void *array[] = { nullptr };
        struct Row {
                void **array;
                size_t n;
                CompareFunc compare;
                const char *expr;
        } rows[] = {
                { nullptr, 0, nullptr, "compare" },
                { array, 1, nullptr, "compare" },
                { nullptr, 2, compare_keys, "array \\|\\| n_members == 0" },
        };
        for (const Row &r : rows) {
                fake::Firmware world;
                world.activate();
                EXPECT_TRUE(world.run_to_halt([&] { sort_pointer_array(r.array, r.n, r.compare); })) << r.expr;
                EXPECT_TRUE(std::regex_match(world.con_out.text_in(EFI_LIGHTRED),
                                             std::regex(assertion_line(r.expr, "sort_pointer_array", "sort"))))
                        << world.con_out.text();
                world.deactivate();
        }
        // The loop left its last local firmware deactivated, so the fixture's own one is made
        // current again.
        fw.activate();
}

TEST_F(UtilTest, StringListFree) {
        struct Row {
                size_t entries;
        } rows[] = { { 0 }, { 1 }, { 3 } };
        for (const Row &r : rows) {
                fw.memory.pool_frees = 0;
                // One slot more than the number of strings, for the null pointer that ends the
                // list.
                char16_t **l = xnew<char16_t *>(r.entries + 1);
                for (size_t i = 0; i < r.entries; i++)
                        l[i] = xstrdup16(u"entry");
                l[r.entries] = nullptr;

                EXPECT_EQ(string_list_free(l), nullptr);
                // The strings and the array itself are freed: 3 entries give 4 frees, and an empty
                // list still gives 1.
                EXPECT_EQ(fw.memory.pool_frees, r.entries + 1);
                EXPECT_EQ(fw.memory.outstanding(), 0u);
        }

        // Covers lists of 8-bit strings, which end with a null pointer in the same way.
        char **narrow = xnew<char *>(2);
        narrow[0] = xstrdup8("x");
        narrow[1] = nullptr;
        EXPECT_EQ(string_list_free(narrow), nullptr);

        fw.memory.pool_frees = 0;
        // The cast selects the list type, since a bare nullptr names none. A null list is accepted
        // and frees nothing.
        EXPECT_EQ(string_list_free((char16_t **) nullptr), nullptr);
        EXPECT_EQ(fw.memory.pool_frees, 0u);
}

// Calls the hook with both flag values and checks the visible traces it could leave: console
// output, delays, pool allocations and log entries.
TEST_F(UtilTest, StartupHookHasNoEffect) {
        startup_hook("trelvex-stub", false);
        startup_hook("trelvex-stub", true);
        EXPECT_EQ(fw.con_out.output_calls, 0u);
        EXPECT_TRUE(fw.stalls.empty());
        EXPECT_EQ(fw.memory.pool_allocations, 0u);
        EXPECT_EQ(log_count, 0u);
}

} // namespace
