/* The random seed refresh over a seed file, a previous seed table and a system token from outside,
 * with or without an RNG and Secure Boot, on a medium that may be read-only, lie about the file's
 * size or fail its writes. The previous table is handed over in a pool buffer of exactly the size
 * it claims when that is within the bound the refresh believes (beyond it, its bytes are never to
 * be read, and only its size field is there).
 *
 * Input: two bytes of switches, the table's and the token's lengths (a byte each), the table's
 * bytes, the token's, and the rest is the seed file. */
#include "files.h"
#include "fuzz-world.h"
#include "random-seed.h"

static const char16_t *const SEED_PATH = u"\\loader\\random-seed";

enum : uint8_t {
        SW_TABLE = 1 << 0,
        SW_TABLE_ABSURD = 1 << 1, /* the table claims more than any seed */
        SW_RNG = 1 << 2,
        SW_RNG_FAILS = 1 << 3,
        SW_SECURE_BOOT = 1 << 4,
        SW_TOKEN = 1 << 5,
        SW_READ_ONLY = 1 << 6,
        SW_NO_FILE = 1 << 7,
};
enum : uint8_t {
        MEDIUM_LONG = 1 << 0,  /* the file's record claims more bytes than it has */
        MEDIUM_SHORT = 1 << 1, /* ... fewer */
        MEDIUM_SHORT_WRITES = 1 << 2,
        MEDIUM_WRITE_FAILS = 1 << 3,
        MEDIUM_SECOND_WRITE = 1 << 4, /* the write that fails or comes up short is the second */
        MEDIUM_FLUSH_FAILS = 1 << 5,
        MEDIUM_COUNTER_FAILS = 1 << 6,
        MEDIUM_CLOCK_FAILS = 1 << 7,
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        fake::Firmware &fw = world.fw;
        if (size < 4)
                return 0;
        uint8_t sw = data[0], medium = data[1];
        size_t table_len = std::min<size_t>(data[2], size - 4);
        size_t token_len = std::min<size_t>(data[3], size - 4 - table_len);
        const uint8_t *table_bytes = data + 4, *token = table_bytes + table_len, *file = token + token_len;
        std::vector<uint8_t> seed_file(file, data + size);

        /* The previous table, in the firmware's pool as a firmware or an earlier loader leaves it. */
        RandomSeedTable *previous = nullptr;
        uint32_t claimed = (sw & SW_TABLE_ABSURD) ? 1024 + 1 + (uint32_t) table_len * 977 : (uint32_t) table_len;
        if (sw & SW_TABLE) {
                FUZZ_CHECK(BS->AllocatePool(EfiACPIReclaimMemory, sizeof(RandomSeedTable) + table_len,
                                            (void **) &previous) == EFI_SUCCESS);
                previous->size = claimed;
                std::memcpy(previous->seed, table_bytes, table_len);
                fw.add_config_table(LinuxRandomSeedTableGuid, previous);
        }

        /* The RNG on a handle of its own for the whole run, installed for the inputs that have one. */
        static EFI_HANDLE rng_handle = fw.handles.create();
        if (sw & (SW_RNG | SW_RNG_FAILS)) {
                fw.rng.mode = (sw & SW_RNG_FAILS) ? fake::Rng::Mode::Fail : fake::Rng::Mode::Succeed;
                fw.handles.install(rng_handle, RngProtocolGuid, &fw.rng.proto);
        }
        if (sw & SW_SECURE_BOOT)
                fw.variables.set_secure_boot(std::vector<uint8_t>{ 1 });
        if (sw & SW_TOKEN)
                fw.variables.set(LoaderVendorGuid, u"LoaderSystemToken", std::vector<uint8_t>(token, token + token_len));

        fake::Volume &vol = world.volume();
        vol.writable = !(sw & SW_READ_ONLY);
        fake::FileNode *node = nullptr;
        if (!(sw & SW_NO_FILE)) {
                node = &vol.add_file(SEED_PATH, seed_file);
                if (medium & MEDIUM_LONG)
                        node->reported_size = seed_file.size() + 1 + (medium >> 4);
                else if ((medium & MEDIUM_SHORT) && !seed_file.empty())
                        node->reported_size = seed_file.size() - 1;
                int64_t which = (medium & MEDIUM_SECOND_WRITE) ? 1 : 0;
                if (medium & MEDIUM_SHORT_WRITES)
                        node->max_write = 7;
                if (medium & MEDIUM_WRITE_FAILS)
                        node->fail_write_at = which;
                if (medium & MEDIUM_FLUSH_FAILS)
                        node->fail_flush_at = which;
        } else
                vol.add_dir(u"\\loader");
        if (medium & MEDIUM_COUNTER_FAILS)
                fw.monotonic.status = EFI_DEVICE_ERROR;
        if (medium & MEDIUM_CLOCK_FAILS)
                fw.clock.status = EFI_DEVICE_ERROR;

        EFI_FILE_PROTOCOL *root = nullptr;
        FUZZ_CHECK(open_volume(vol.handle, &root) == EFI_SUCCESS);
        EFI_STATUS err = process_random_seed(root);
        root->Close(root);

        /* What the refresh may conclude from what it was given, on a well-behaved medium. */
        bool table_believed = previous && claimed <= 1024;
        bool seeded = (table_believed && claimed >= 32) || (sw & (SW_RNG | SW_RNG_FAILS)) == SW_RNG;
        uint64_t file_size = node ? node->reported_size.value_or(seed_file.size()) : 0;
        bool writes_misbehave = medium & (MEDIUM_SHORT_WRITES | MEDIUM_WRITE_FAILS | MEDIUM_FLUSH_FAILS);
        EFI_STATUS want;
        bool writes_decide = false;
        if (!seeded && (sw & SW_SECURE_BOOT))
                want = EFI_NOT_FOUND;
        else if (!seeded && (!(sw & SW_TOKEN) || token_len == 0))
                want = EFI_NOT_FOUND;
        else if (!seeded && token_len < 32)
                want = EFI_SUCCESS; /* too little to go on: nothing is changed */
        else if (sw & SW_READ_ONLY)
                want = EFI_WRITE_PROTECTED; /* a write-protected volume opens nothing for writing */
        else if (!node)
                want = EFI_NOT_FOUND;
        else if (file_size < 32 || file_size > 32 * 1024)
                want = EFI_INVALID_PARAMETER;
        else if (file_size > seed_file.size())
                want = EFI_PROTOCOL_ERROR;
        else if (!seeded && (medium & MEDIUM_COUNTER_FAILS))
                want = EFI_DEVICE_ERROR;
        else if (writes_misbehave) {
                want = err; /* checked below by what it left */
                writes_decide = true;
        }
        else
                want = EFI_SUCCESS;
        if (err != want) {
                std::fprintf(stderr, "process_random_seed: 0x%llx, the model 0x%llx\n", (unsigned long long) err,
                             (unsigned long long) want);
                std::abort();
        }
        if (writes_decide && err != EFI_SUCCESS)
                FUZZ_CHECK(err == EFI_DEVICE_ERROR || err == EFI_PROTOCOL_ERROR);

        /* A new table replaced the previous one, which is freed, only on a full renewal; then the
         * file holds a new seed and zeros after it, its size unchanged. */
        RandomSeedTable *now = (RandomSeedTable *) lookup_config_table(&LinuxRandomSeedTableGuid);
        bool renewed = now && now != previous;
        if (renewed) {
                FUZZ_CHECK(err == EFI_SUCCESS);
                FUZZ_CHECK(now->size == 32);
                /* A believed previous table is freed; one of an absurd size is left alone (its
                 * owner's memory), the harness frees it. */
                if (previous && !table_believed) {
                        FUZZ_CHECK(fw.memory.is_pool(previous) && previous->size == claimed);
                        free_pool(previous);
                } else
                        FUZZ_CHECK(!previous || !fw.memory.is_pool(previous));
                FUZZ_CHECK(node && node->data.size() == seed_file.size());
                FUZZ_CHECK(std::memcmp(node->data.data(), seed_file.data(), 32) != 0);
                for (size_t i = 32; i < file_size; i++)
                        FUZZ_CHECK(node->data[i] == 0);
                free_pool(now);
        } else {
                FUZZ_CHECK(now == previous);
                if (previous)
                        free_pool(previous);
                /* Failures before the writes change nothing. */
                if (node && !writes_misbehave)
                        FUZZ_CHECK(node->data == seed_file);
        }
        if (want == EFI_SUCCESS && !writes_misbehave && (seeded || token_len >= 32) && node)
                FUZZ_CHECK(renewed);

        if (sw & (SW_RNG | SW_RNG_FAILS))
                fw.handles.uninstall(rng_handle, RngProtocolGuid, &fw.rng.proto);
        return 0;
}
