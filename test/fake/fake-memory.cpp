/* Pool and page allocation with leak tracking and failure injection. */
#include "fake-firmware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fake {

// Serves pool and page requests from the host's heap and keeps each live block in current->memory.
// The allocating functions log the request, check it and ask take_failure before they allocate;
// the freeing ones look the address up in the same maps, so an unknown one fails the test. Freed
// page ranges are remembered for in_freed_pages until forget_freed drops them on reuse.
// take_failure counts down: starting from 2, two requests pass, the third fails, and the counter
// rests at -1, which means off.
static bool take_failure(int64_t &after, bool all) {
        if (all)
                return true;
        if (after < 0)
                return false;
        return after-- == 0;
}

// Call it after raising the byte counts; the peak covers pool and pages together.
static void note_peak(Memory &m) {
        m.peak_bytes = std::max(m.peak_bytes, m.pool_bytes + m.page_bytes);
}

static EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
        FAKE_FAIL_POINT(EFI_OUT_OF_RESOURCES);
        Memory &m = current->memory;
        // Logged ahead of the checks, so refused sizes appear too.
        m.pool_sizes.push_back(size);
        if (!buffer || type >= EfiMaxMemoryType)
                return EFI_INVALID_PARAMETER;
        // The order matters for the countdown: a request refused for its type does not use it up,
        // while one over the limit does. A size equal to the limit passes.
        if (m.fail_pool_type == type || take_failure(m.fail_pool_after, m.fail_all_pool) || size > m.pool_limit)
                return m.fail_status;
        /* Pool memory is 8-byte aligned; a size of 0 still yields a distinct block. */
        void *p = std::malloc(size ? size : 1);
        if (!p)
                return EFI_OUT_OF_RESOURCES;
        /* Fresh pool memory is not zeroed by the firmware; make that visible. */
        std::memset(p, 0xAF, size);
        m.pool[p] = { size, type };
        m.pool_allocations++;
        m.pool_bytes += size;
        note_peak(m);
        *buffer = p;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_free_pool(void *buffer) {
        Memory &m = current->memory;
        auto it = m.pool.find(buffer);
        if (it == m.pool.end()) {
                ADD_FAILURE() << "FreePool of a pointer that is not pool memory: " << buffer;
                return EFI_INVALID_PARAMETER;
        }
        // The contents must be copied before the block goes back to the host.
        if (m.keep_freed) {
                const uint8_t *bytes = (const uint8_t *) buffer;
                m.freed.push_back({ std::vector<uint8_t>(bytes, bytes + it->second.size), it->second.type });
        }
        std::free(buffer);
        m.pool_bytes -= it->second.size;
        m.pool.erase(it);
        m.pool_frees++;
        return EFI_SUCCESS;
}

/* Freed ranges that a new allocation reuses are live again. */
static void forget_freed(Memory &m, EFI_PHYSICAL_ADDRESS addr, size_t n_pages) {
        EFI_PHYSICAL_ADDRESS end = addr + n_pages * EFI_PAGE_SIZE;
        // Walks backwards from the new range's end. For 2 pages at 0x5000, a freed range of 2
        // pages at 0x4000 reaches 0x6000 and is dropped whole, while one at 0x3000 ends at 0x5000
        // and stops the walk.
        auto it = m.freed_pages.lower_bound(end);
        while (it != m.freed_pages.begin()) {
                auto prev = std::prev(it);
                if (prev->first + prev->second * EFI_PAGE_SIZE <= addr)
                        break;
                it = m.freed_pages.erase(prev);
        }
}

static EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages,
                                             EFI_PHYSICAL_ADDRESS *memory) {
        FAKE_FAIL_POINT(EFI_OUT_OF_RESOURCES);
        Memory &m = current->memory;
        m.page_requests.push_back({ type, memory_type, n_pages });
        if (!memory || type >= MaxAllocateType || memory_type >= EfiMaxMemoryType)
                return EFI_INVALID_PARAMETER;
        // The upper bound keeps the byte counts computed below from wrapping.
        if (n_pages == 0 || n_pages > (SIZE_MAX / EFI_PAGE_SIZE))
                return EFI_OUT_OF_RESOURCES;
        if (take_failure(m.fail_pages_after, m.fail_all_pages))
                return m.fail_status;
        if (type == AllocateAddress)
                return EFI_NOT_FOUND; /* the host cannot place memory at a chosen address */
        void *p = std::aligned_alloc(EFI_PAGE_SIZE, n_pages * EFI_PAGE_SIZE);
        if (!p)
                return EFI_OUT_OF_RESOURCES;
        EFI_PHYSICAL_ADDRESS addr = (EFI_PHYSICAL_ADDRESS) (uintptr_t) p;
        // On input *memory is the highest address allowed, compared with the block's last byte:
        // one page at 0x1000 fits a limit of 0x1FFF. The host picks the address, so a block too
        // high is given back.
        if (type == AllocateMaxAddress && addr + n_pages * EFI_PAGE_SIZE - 1 > *memory) {
                std::free(p);
                return EFI_NOT_FOUND;
        }
        std::memset(p, 0xAF, n_pages * EFI_PAGE_SIZE);
        forget_freed(m, addr, n_pages);
        m.pages[addr] = { n_pages, memory_type };
        m.page_allocations++;
        m.page_bytes += n_pages * EFI_PAGE_SIZE;
        note_peak(m);
        *memory = addr;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN n_pages) {
        Memory &m = current->memory;
        // An injected failure leaves the pages allocated and on record.
        if (take_failure(m.fail_free_pages_after, false))
                return m.free_pages_fail_status;
        auto it = m.pages.find(memory);
        if (it == m.pages.end()) {
                ADD_FAILURE() << "FreePages of an address that was not allocated: 0x" << std::hex << memory;
                return EFI_NOT_FOUND;
        }
        // An allocation is freed only as a whole; with another count it stays live.
        if (it->second.n_pages != n_pages) {
                ADD_FAILURE() << "FreePages with " << n_pages << " pages of an allocation of " << it->second.n_pages;
                return EFI_INVALID_PARAMETER;
        }
        std::free((void *) (uintptr_t) memory);
        m.page_bytes -= n_pages * EFI_PAGE_SIZE;
        m.pages.erase(it);
        m.page_frees++;
        m.freed_pages[memory] = n_pages;
        // Comes after the range was recorded, so in_freed_pages already reports it.
        current->check_devicetree_table();
        return EFI_SUCCESS;
}

bool Memory::in_freed_pages(const void *p) const {
        EFI_PHYSICAL_ADDRESS a = (EFI_PHYSICAL_ADDRESS) (uintptr_t) p;
        // upper_bound finds the first range starting beyond the address, so only the one before
        // can contain it. For 2 pages at 0x4000, 0x5FFF is inside and 0x6000 is not.
        auto it = freed_pages.upper_bound(a);
        if (it == freed_pages.begin())
                return false;
        it--;
        return a < it->first + it->second * EFI_PAGE_SIZE;
}

// Frees what is left without reporting it, so expect_no_leaks has to be called earlier.
Memory::~Memory() {
        release_all();
}

void Memory::expect_no_leaks() const {
        for (const auto &[p, b] : pool)
                ADD_FAILURE() << "leaked pool allocation of " << b.size << " bytes at " << p;
        for (const auto &[a, b] : pages)
                ADD_FAILURE() << "leaked " << b.n_pages << " pages at 0x" << std::hex << a;
}

// Drops only the live blocks; the peak, the call counts and the freed ranges stay.
void Memory::release_all() {
        for (const auto &[p, b] : pool)
                std::free(p);
        pool.clear();
        for (const auto &[a, b] : pages)
                std::free((void *) (uintptr_t) a);
        pages.clear();
        pool_bytes = page_bytes = 0;
}

void install_memory_services(EFI_BOOT_SERVICES &bs) {
        bs.AllocatePool = fake_allocate_pool;
        bs.FreePool = fake_free_pool;
        bs.AllocatePages = fake_allocate_pages;
        bs.FreePages = fake_free_pages;
}

} // namespace fake
