/* The random seed refresh. The key is the SHA-256 digest of a label, the previous seed table, the
 * RNG protocol's output, the system token, the seed file, the monotonic counter and the time; the
 * file seed and the table seed are digests of the key with a different final byte, so neither
 * reveals the other or the key.
 *
 * Every buffer that held secret bytes (the token, the file contents, the key, the seeds, the hash
 * context, the previous table) is zeroed with explicit_bzero_safe before it is freed or goes out
 * of scope. */
#include "random-seed.h"

#include "efivars.h"
#include "files.h"
#include "log.h"
#include "part-discovery.h"
#include "secure-boot.h"
#include "sha256-fundamental.h"
#include "util.h"

#define RANDOM_SEED_SIZE 32U
#define RANDOM_SEED_FILE_SIZE_MIN 32U
#define RANDOM_SEED_FILE_SIZE_MAX (32U * 1024U)
/* No sane seed is larger; a table that claims more is not believed (the kernel caps it too), and
 * its bytes are not read. */
#define RANDOM_SEED_TABLE_SIZE_MAX 1024U

static const char random_seed_label[] = "trelvex-boot random seed label v1";
static_assert(sizeof(random_seed_label) - 1 == 33);

/* Every input but the label goes in as its length, a 64-bit little-endian number, and its bytes;
 * a missing input as the length 0 alone. */
static void hash_sized(Sha256Context *ctx, const void *p, uint64_t n) {
        uint8_t len[8];
        for (size_t i = 0; i < sizeof(len); i++)
                len[i] = (uint8_t) (n >> (8 * i));
        sha256_process_bytes(len, sizeof(len), ctx);
        if (n > 0)
                sha256_process_bytes(p, n, ctx);
}

static void derive_seed(Sha256Context *ctx, const uint8_t key[SHA256_DIGEST_SIZE], uint8_t which,
                        uint8_t ret[SHA256_DIGEST_SIZE]) {
        sha256_init_ctx(ctx);
        sha256_process_bytes(key, SHA256_DIGEST_SIZE, ctx);
        sha256_process_bytes(&which, 1, ctx);
        sha256_finish_ctx(ctx, ret);
}

/* EFI_SUCCESS with size bytes in ret; otherwise there are none: no protocol and a device that is
 * not ready yet are silent, any other failure is logged. */
static EFI_STATUS acquire_rng(uint8_t *ret, size_t size) {
        EFI_RNG_PROTOCOL *rng = nullptr;
        EFI_STATUS err = BS->LocateProtocol(&RngProtocolGuid, nullptr, (void **) &rng);
        if (err != EFI_SUCCESS)
                return err;
        if (!rng)
                return EFI_NOT_FOUND;

        err = rng->GetRNG(rng, nullptr, size, ret);
        if (err == EFI_NOT_READY)
                return err;
        if (err != EFI_SUCCESS)
                return log_warning_status(err, "Failed to acquire RNG data, proceeding without: %m");
        return EFI_SUCCESS;
}

/* EFI_SUCCESS with a token of at least one byte; EFI_NOT_FOUND when the variable is absent
 * (silent) or empty; another read error as it came. */
static EFI_STATUS acquire_system_token(void **ret, size_t *ret_size) {
        void *data = nullptr;
        size_t size = 0;
        EFI_STATUS err = efivar_get_raw(&LoaderVendorGuid, u"LoaderSystemToken", &data, &size);
        if (err == EFI_NOT_FOUND)
                return err;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to read LoaderSystemToken EFI variable: %m");
        if (size == 0) {
                free_pool(data);
                return log_error_status(EFI_NOT_FOUND, "System token too short, ignoring.");
        }
        *ret = data;
        *ret_size = size;
        return EFI_SUCCESS;
}

EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
        Sha256Context ctx;
        uint8_t random_bytes[RANDOM_SEED_SIZE], key[SHA256_DIGEST_SIZE], file_seed[SHA256_DIGEST_SIZE];
        EFI_FILE_PROTOCOL *handle = nullptr;
        EFI_FILE_INFO *info = nullptr;
        void *token = nullptr;
        size_t token_size = 0;
        uint8_t *file = nullptr;
        size_t file_size = 0;
        RandomSeedTable *new_table = nullptr;
        bool seeded_by_efi = false;
        EFI_STATUS err;

        assert_or_halt(root_dir);

        sha256_init_ctx(&ctx);
        sha256_process_bytes(random_seed_label, sizeof(random_seed_label) - 1, &ctx);

        /* A seed that the firmware or an earlier loader left for the kernel. One that claims an
         * absurd size is hashed as absent and left alone. */
        RandomSeedTable *previous = (RandomSeedTable *) lookup_config_table(&LinuxRandomSeedTableGuid);
        if (previous && previous->size > RANDOM_SEED_TABLE_SIZE_MAX)
                previous = nullptr;
        if (previous) {
                hash_sized(&ctx, previous->seed, previous->size);
                seeded_by_efi = previous->size >= RANDOM_SEED_SIZE;
        } else
                hash_sized(&ctx, nullptr, 0);

        bool have_rng = acquire_rng(random_bytes, sizeof(random_bytes)) == EFI_SUCCESS;
        if (have_rng)
                seeded_by_efi = true;

        /* Without entropy of the firmware's own, the token and the file are all there is; under
         * Secure Boot they are not to be trusted alone. */
        if (!seeded_by_efi && is_secure_boot_enabled()) {
                err = EFI_NOT_FOUND;
                goto finish;
        }

        hash_sized(&ctx, random_bytes, have_rng ? sizeof(random_bytes) : 0);

        err = acquire_system_token(&token, &token_size);
        if (!seeded_by_efi && (err != EFI_SUCCESS || token_size < RANDOM_SEED_SIZE))
                goto finish;
        hash_sized(&ctx, token, err == EFI_SUCCESS ? token_size : 0);
        explicit_bzero_safe(token, token_size);

        err = root_dir->Open(root_dir, &handle, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
        if (err != EFI_SUCCESS) {
                handle = nullptr;
                if (!IN_SET(err, EFI_NOT_FOUND, EFI_WRITE_PROTECTED))
                        log_error_status(err, "Failed to open random seed file: %m");
                goto finish;
        }

        err = get_file_info(handle, &info, nullptr);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Failed to get file info for random seed: %m");
                goto finish;
        }
        if (info->FileSize < RANDOM_SEED_FILE_SIZE_MIN) {
                err = log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too short.");
                goto finish;
        }
        if (info->FileSize > RANDOM_SEED_FILE_SIZE_MAX) {
                err = log_error_status(EFI_INVALID_PARAMETER, "Random seed file is too large.");
                goto finish;
        }
        file_size = (size_t) info->FileSize;

        file = (uint8_t *) xmalloc(file_size);
        {
                UINTN size = file_size;
                err = handle->Read(handle, &size, file);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read random seed file: %m");
                        goto finish;
                }
                if (size < file_size) {
                        explicit_bzero_safe(file, file_size);
                        err = log_error_status(EFI_PROTOCOL_ERROR, "Short read on random seed file.");
                        goto finish;
                }
        }

        hash_sized(&ctx, file, file_size);
        explicit_bzero_safe(file, file_size);

        err = handle->SetPosition(handle, 0);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Failed to seek to beginning of random seed file: %m");
                goto finish;
        }

        {
                uint64_t counter = 0;
                err = BS->GetNextMonotonicCount(&counter);
                if (err != EFI_SUCCESS && !seeded_by_efi) {
                        log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
                        goto finish;
                }
                uint8_t le[8];
                for (size_t i = 0; i < sizeof(le); i++)
                        le[i] = (uint8_t) (counter >> (8 * i));
                hash_sized(&ctx, le, sizeof(le));
        }

        {
                EFI_TIME now = {};
                err = RT->GetTime(&now, nullptr);
                hash_sized(&ctx, &now, err == EFI_SUCCESS ? sizeof(now) : 0);
        }

        sha256_finish_ctx(&ctx, key);
        derive_seed(&ctx, key, 0x00, file_seed);

        /* The tail first, so that a failure part way leaves the old seed whole at the start (the
         * file buffer is all zeros by now); then the seed. Each piece is flushed before the next. */
        {
                struct {
                        uint64_t offset;
                        const void *bytes;
                        size_t size;
                } pieces[] = {
                        { RANDOM_SEED_SIZE, file, file_size - RANDOM_SEED_SIZE },
                        { 0, file_seed, sizeof(file_seed) },
                };
                uint64_t position = 0;
                for (const auto &piece : pieces) {
                        if (piece.size == 0)
                                continue;
                        if (position != piece.offset) {
                                err = handle->SetPosition(handle, piece.offset);
                                if (err != EFI_SUCCESS) {
                                        if (piece.offset == 0)
                                                log_error_status(err, "Failed to seek to beginning of random seed file: %m");
                                        else
                                                log_error_status(err, "Failed to seek to offset of random seed file: %m");
                                        goto finish;
                                }
                        }
                        UINTN written = piece.size;
                        err = handle->Write(handle, &written, piece.bytes);
                        if (err != EFI_SUCCESS) {
                                log_error_status(err, "Failed to write random seed file: %m");
                                goto finish;
                        }
                        if (written != piece.size) {
                                err = log_error_status(EFI_PROTOCOL_ERROR, "Short write on random seed file.");
                                goto finish;
                        }
                        err = handle->Flush(handle);
                        if (err != EFI_SUCCESS) {
                                log_error_status(err, "Failed to flush random seed file: %m");
                                goto finish;
                        }
                        position = piece.offset + piece.size;
                }
        }

        err = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(RandomSeedTable) + RANDOM_SEED_SIZE, (void **) &new_table);
        if (err != EFI_SUCCESS) {
                new_table = nullptr;
                log_error_status(err, "Failed to allocate EFI table for random seed: %m");
                goto finish;
        }
        new_table->size = RANDOM_SEED_SIZE;
        /* The table seed goes straight into the table and is held nowhere else. */
        derive_seed(&ctx, key, 0x01, new_table->seed);

        err = BS->InstallConfigurationTable(&LinuxRandomSeedTableGuid, new_table);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Failed to install EFI table for random seed: %m");
                goto finish;
        }
        /* The firmware and the kernel own it now. */
        new_table = nullptr;

        if (previous) {
                explicit_bzero_safe(previous->seed, previous->size);
                previous->size = 0;
                BS->FreePool(previous);
        }

        err = EFI_SUCCESS;

finish:
        explicit_bzero_safe(&ctx, sizeof(ctx));
        explicit_bzero_safe(key, sizeof(key));
        explicit_bzero_safe(random_bytes, sizeof(random_bytes));
        explicit_bzero_safe(file_seed, sizeof(file_seed));
        free_pool(info);
        if (handle)
                handle->Close(handle);
        /* The token and the file buffer are zeroed again: a run that ended before hashing them, or
         * a read that failed part way, may have left secret bytes in them. */
        explicit_bzero_safe(token, token_size);
        free_pool(token);
        explicit_bzero_safe(file, file_size);
        free_pool(file);
        if (new_table) {
                explicit_bzero_safe(new_table, sizeof(RandomSeedTable) + RANDOM_SEED_SIZE);
                free_pool(new_table);
        }
        return err;
}

void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        assert_or_halt(loaded_image);

        if (!loaded_image->DeviceHandle)
                return;

        /* An absent or malformed variable leaves the value at 0. */
        uint64_t loader_features = 0;
        (void) efivar_get_uint64_le(&LoaderVendorGuid, u"LoaderFeatures", &loader_features);
        if (loader_features & LOADER_FEATURE_RANDOM_SEED)
                return;

        EFI_FILE_PROTOCOL *esp_dir = nullptr;
        EFI_STATUS err = partition_open(&EspPartitionTypeGuid, loaded_image->DeviceHandle, nullptr, &esp_dir);
        if (err == EFI_SUCCESS)
                (void) process_random_seed(esp_dir);
        if (esp_dir)
                esp_dir->Close(esp_dir);
}
