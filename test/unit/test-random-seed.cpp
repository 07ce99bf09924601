/* The random seed refresh against an independent derivation: OpenSSL's SHA-256 recomputes the key
 * and both seeds from the inputs that the fake firmware handed over (the previous table, the RNG
 * bytes, the token, the file, the counter and the time), and the world shows what was written,
 * installed, erased and freed. */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "fake-firmware.h"
#include "gpt-builder.h"
#include "pe-builder.h"
#include "random-seed.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Recomputes SHA-256 through OpenSSL, so a mistake in the hash used by the code under test can't
// cancel itself out here. The buffer starts at the largest digest size OpenSSL knows and is cut to
// the length it reports, which is 32 bytes for SHA-256.
Bytes oracle_sha256(const Bytes &m) {
        Bytes d(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EXPECT_EQ(EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr), 1);
        d.resize(n);
        return d;
}

/* A 64-bit little-endian length, then the bytes; a missing input is the length 0 alone. */
void put_sized(Bytes &m, const std::optional<Bytes> &b) {
        // An absent input and an empty one both give n = 0, so they add the same eight zero bytes
        // and can't be told apart in the hash. A 40-byte token adds 28 00 00 00 00 00 00 00 and
        // then its 40 bytes. The length in front keeps bytes from sliding from one input into the
        // next without changing the hash.
        uint64_t n = b ? b->size() : 0;
        for (int i = 0; i < 8; i++)
                m.push_back((uint8_t) (n >> (8 * i)));
        if (b)
                m.insert(m.end(), b->begin(), b->end());
}

// Everything that goes into the key apart from the fixed label. The optional members may be
// missing from a run and then hash as a bare zero length. The file has to exist for a seed to be
// derived, and the counter has a number even when the firmware gave none, so neither is optional.
struct Inputs {
        std::optional<Bytes> table, rng, token;
        Bytes file;
        uint64_t counter = 0;
        std::optional<EFI_TIME> time;
};

// The two outputs of one derivation: the first 32 bytes of the renewed file, and the 32 bytes in
// the table handed to the kernel.
struct Seeds {
        Bytes file_seed, table_seed;
};

// Rebuilds both seeds from scratch. The label goes in without a length, then table, RNG, token,
// file, counter and time, each with its length in front. This order is part of the format:
// swapping two calls changes every seed and fails every check that uses expected().
Seeds derive(const Inputs &in) {
        const std::string label = "trelvex-boot random seed label v1";
        Bytes m(label.begin(), label.end());
        put_sized(m, in.table);
        put_sized(m, in.rng);
        put_sized(m, in.token);
        put_sized(m, in.file);
        // The counter is hashed as eight little-endian bytes and still gets a length of 8 in
        // front, so a counter of 0 adds 08 and fifteen zero bytes rather than the bare zero length
        // of a missing input.
        Bytes counter;
        for (int i = 0; i < 8; i++)
                counter.push_back((uint8_t) (in.counter >> (8 * i)));
        put_sized(m, counter);
        // Time is hashed as the raw memory of the EFI_TIME structure, padding fields included, so
        // the fake clock's structure has to match byte for byte what the code under test received.
        // Without a time only the zero length goes in.
        std::optional<Bytes> time;
        if (in.time)
                time = Bytes((const uint8_t *) &*in.time, (const uint8_t *) &*in.time + sizeof(EFI_TIME));
        put_sized(m, time);

        // The key itself is never handed out. Each seed is the hash of the key with one more byte,
        // 0x00 for the file and 0x01 for the table, so the seed left on disk doesn't give away the
        // one passed to the kernel.
        Bytes key = oracle_sha256(m);
        Bytes k0 = key, k1 = key;
        k0.push_back(0x00);
        k1.push_back(0x01);
        return { oracle_sha256(k0), oracle_sha256(k1) };
}

// An empty range counts as zero. expect_renewed relies on that for a file of exactly 32 bytes,
// which has no tail to look at.
bool all_zero(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++)
                if (p[i] != 0)
                        return false;
        return true;
}

// The range is not checked: from + n must not go past the end of b, so callers compare sizes or
// know them beforehand.
Bytes slice(const Bytes &b, size_t from, size_t n) {
        return Bytes(b.begin() + from, b.begin() + from + n);
}

// Used both to place the file on the fake volume and to check the name the code opens, so the two
// can't drift apart.
constexpr char16_t SEED_PATH[] = u"\\loader\\random-seed";

} // namespace

/* One machine: an ESP that can be written, and whatever a test adds to it. Made afresh for every
 * row; the installed table is the kernel's to keep and a previous table that was not released the
 * firmware's, so neither counts as a leak of the code under test. */
struct SeedWorld {
        fake::Firmware fw;
        fake::Volume *esp = nullptr;
        // The node of the seed file, or null where a machine has none; the checks below skip the
        // file when it is null. Its data changes during a run, while file_content keeps what was
        // there before.
        fake::FileNode *file = nullptr;
        Bytes file_content, rng_bytes = fake::pattern(32, 0x51);
        // Copies of what the firmware was given, kept apart because the originals may be zeroed,
        // freed or replaced by the run. expected() derives from these copies, so a setup that
        // changes the firmware side has to change them as well, or tell expected() to leave the
        // input out.
        std::optional<Bytes> token, previous_seed;
        // Still points at the old block after a run that released it, so it may be read only once
        // is_pool has confirmed the block, or where the run is known to have left the table alone.
        RandomSeedTable *previous = nullptr;

        SeedWorld() {
                // The fake firmware has to be active before anything else here, since the helpers
                // and the code under test reach it through the global BS.
                fw.activate();
                esp = &fw.files.add_volume();
                esp->writable = true;
                // Freed blocks keep their last contents, which is what lets expect_freed_zeroed
                // look into them after the run.
                fw.memory.keep_freed = true;
        }

        ~SeedWorld() {
                // Walks a copy of the table list, so nothing that happens to the list while blocks
                // are freed can disturb the loop. Tables under other GUIDs, and ones that don't
                // live in pool memory, are left alone.
                for (const EFI_CONFIGURATION_TABLE &t : std::vector<EFI_CONFIGURATION_TABLE>(fw.config_tables))
                        if (efi_guid_equal(&t.VendorGuid, &LinuxRandomSeedTableGuid) && fw.memory.is_pool(t.VendorTable))
                                BS->FreePool(t.VendorTable);
                // Catches a previous table that was replaced in the list but not released. If it
                // was still installed, the loop above has already freed it and is_pool now says
                // no, which prevents a double free.
                if (previous && fw.memory.is_pool(previous))
                        BS->FreePool(previous);
                // Leaks are counted only after the tables above are gone, and the firmware is
                // deactivated last because FreePool and both checks still need it.
                fw.memory.expect_no_leaks();
                fw.files.expect_all_closed();
                fw.deactivate();
        }

        void with_rng() {
                // The same bytes that expected() hashes when it is told the RNG was used.
                fw.rng.bytes = rng_bytes;
                fw.rng.set(fake::Rng::Mode::Succeed);
        }
        void with_token(Bytes t) {
                token = t;
                fw.variables.set(LoaderVendorGuid, u"LoaderSystemToken", t);
        }
        fake::FileNode &with_file(Bytes content) {
                // Keeps the contents as they were before the run: they are an input of the
                // derivation and the reference for an untouched file.
                file_content = content;
                file = &esp->add_file(SEED_PATH, content);
                return *file;
        }
        /* A table as the firmware leaves it, declaring `declared` bytes (by default as many as it
         * holds). */
        void with_previous(Bytes seed, std::optional<uint32_t> declared = std::nullopt) {
                // Remembers the bytes really held, whatever size the table declares, so a test can
                // make the two disagree.
                previous_seed = seed;
                void *p = nullptr;
                // An assertion that fails here ends only this helper, not the test that called it;
                // previous then stays null.
                ASSERT_EQ(BS->AllocatePool(EfiACPIReclaimMemory, sizeof(RandomSeedTable) + seed.size(), &p), EFI_SUCCESS);
                previous = (RandomSeedTable *) p;
                previous->size = declared.value_or((uint32_t) seed.size());
                memcpy(previous->seed, seed.data(), seed.size());
                fw.add_config_table(LinuxRandomSeedTableGuid, previous);
        }
        /* The usual machine: a working RNG, a 40-byte token and a 100-byte seed file. */
        void with_everything() {
                // The sizes are chosen to differ: 40 for the token, 100 for the file, 36 for a new
                // table. expect_freed_zeroed knows blocks by size alone, so two equal sizes would
                // blur which buffer it found.
                with_rng();
                with_token(fake::pattern(40, 0x77));
                with_file(fake::pattern(100, 0x13));
        }

        EFI_STATUS run() {
                // The root directory is opened and closed here and only lent to
                // process_random_seed. The destructor's check for open handles therefore covers
                // whatever the code opened by itself.
                EFI_FILE_PROTOCOL *root = nullptr;
                EXPECT_EQ(esp->proto.OpenVolume(&esp->proto, &root), EFI_SUCCESS);
                EFI_STATUS r = process_random_seed(root);
                EXPECT_EQ(root->Close(root), EFI_SUCCESS);
                return r;
        }

        RandomSeedTable *installed() {
                // Null means that no new table was put in place, either because there is none at
                // all or because the previous one is still the installed one.
                RandomSeedTable *t = (RandomSeedTable *) lookup_config_table(&LinuxRandomSeedTableGuid);
                return t == previous ? nullptr : t;
        }

        /* What the code should have derived from what the world handed over in this run. */
        Seeds expected(bool rng_used, bool token_used = true, bool table_used = true) {
                // Call this after run(): the counter value is the last one the firmware handed
                // out, which doesn't exist earlier. A counter that failed is taken as 0, a clock
                // that failed as no time at all. The flags drop inputs that the world holds but
                // the code should have passed over, such as a token it couldn't read.
                Inputs in;
                if (previous_seed && table_used)
                        in.table = previous_seed;
                if (rng_used)
                        in.rng = rng_bytes;
                if (token && token_used)
                        in.token = token;
                in.file = file_content;
                in.counter = fw.monotonic.handed.empty() ? 0 : fw.monotonic.handed.back();
                if (fw.clock.status == EFI_SUCCESS)
                        in.time = fw.clock.time;
                return derive(in);
        }

        void expect_renewed(const Seeds &s) {
                // The complete picture of success: the file keeps its length, starts with the new
                // seed and is zero after it, and a new table carries the other seed. A fatal check
                // here leaves only this helper, so the caller goes on.
                ASSERT_TRUE(file);
                ASSERT_EQ(file->data.size(), file_content.size());
                EXPECT_EQ(slice(file->data, 0, 32), s.file_seed);
                EXPECT_TRUE(all_zero(file->data.data() + 32, file->data.size() - 32));
                RandomSeedTable *t = installed();
                ASSERT_TRUE(t);
                ASSERT_TRUE(fw.memory.is_pool(t));
                // 36 is the 4-byte size field plus 32 seed bytes. The memory type matters as much
                // as the size, because the kernel reads the table after the boot loader's own
                // memory is gone.
                EXPECT_EQ(fw.memory.pool[t].size, 36u);
                EXPECT_EQ(fw.memory.pool[t].type, EfiACPIReclaimMemory);
                EXPECT_EQ(t->size, 32u);
                EXPECT_EQ(Bytes(t->seed, t->seed + 32), s.table_seed);
                EXPECT_NE(s.file_seed, s.table_seed);
        }

        void expect_untouched() {
                // Comparing the data alone would miss a write that put back the same bytes, so the
                // recorded operations are searched too. A write that was tried and failed is
                // allowed, since it changed nothing.
                if (file) {
                        EXPECT_EQ(file->data, file_content);
                        for (const fake::FileNode::Op &o : file->ops)
                                EXPECT_FALSE(o.kind == fake::FileNode::Op::Write && o.result == EFI_SUCCESS);
                }
                EXPECT_FALSE(installed());
                EXPECT_EQ(fw.install_config_table_calls, 0u);
        }

        /* Every freed pool block of this size holds zeros. */
        size_t expect_freed_zeroed(size_t size) {
                // The count goes back so that a caller can demand that a block was really freed.
                // Without it, a buffer that was never released would pass, having no block to fail
                // on.
                size_t n = 0;
                for (const auto &b : fw.memory.freed)
                        if (b.bytes.size() == size) {
                                EXPECT_TRUE(all_zero(b.bytes.data(), size)) << "a freed block of " << size << " bytes";
                                n++;
                        }
                return n;
        }
};

// The path where everything works: right seeds, nothing on the console, and each firmware service
// asked exactly once. The RNG is asked for 32 bytes with its default algorithm.
TEST(RandomSeed, RenewsFileAndTableFromEveryInput) {
        SeedWorld w;
        w.with_everything();
        ASSERT_EQ(w.run(), EFI_SUCCESS);
        w.expect_renewed(w.expected(true));
        EXPECT_EQ(w.fw.con_out.text(), "");
        EXPECT_EQ(w.fw.monotonic.calls, 1u);
        EXPECT_EQ(w.fw.clock.calls, 1u);
        EXPECT_EQ(w.fw.clock.capability_requests, 0u);
        ASSERT_EQ(w.fw.rng.calls.size(), 1u);
        EXPECT_TRUE(w.fw.rng.calls[0].default_algorithm);
        EXPECT_EQ(w.fw.rng.calls[0].length, 32u);
        /* Opened for reading and writing, never created. */
        ASSERT_EQ(w.esp->opens.size(), 1u);
        EXPECT_EQ(w.esp->opens[0].name, SEED_PATH);
        EXPECT_EQ(w.esp->opens[0].mode, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
        EXPECT_EQ(w.esp->opens[0].attributes, 0u);
        /* The tail is zeroed and flushed before the seed goes in at the start. */
        using Op = fake::FileNode::Op;
        // Turned into tuples so that the whole sequence is compared in one go, order included.
        std::vector<std::tuple<Op::Kind, uint64_t, uint64_t>> ops;
        for (const Op &o : w.file->ops)
                ops.emplace_back(o.kind, o.position, o.size);
        // With a 100-byte file the tail is 100 - 32 = 68 bytes at offset 32, so the first flush
        // finds the position at 100 and the second at 32. The first seek rewinds after the read.
        // Flushing between the writes means the old contents behind the seed are gone from the
        // disk before the new seed is stored.
        std::vector<std::tuple<Op::Kind, uint64_t, uint64_t>> want = {
                { Op::SetPosition, 0, 0 }, { Op::SetPosition, 32, 0 }, { Op::Write, 32, 68 }, { Op::Flush, 100, 0 },
                { Op::SetPosition, 0, 0 }, { Op::Write, 0, 32 },       { Op::Flush, 32, 0 },
        };
        EXPECT_EQ(ops, want);
}

/* The token and the file contents are zeroed before their buffers go back. */
TEST(RandomSeed, SecretsAreErasedBeforeRelease) {
        SeedWorld w;
        w.with_everything();
        // The run has to succeed first, because the counts below expect exactly one freed buffer
        // of each size.
        ASSERT_EQ(w.run(), EFI_SUCCESS);
        EXPECT_EQ(w.expect_freed_zeroed(40), 1u);  /* the token */
        EXPECT_EQ(w.expect_freed_zeroed(100), 1u); /* the file contents */
}

/* A run that ends for a short token still zeroes the token it read. */
TEST(RandomSeed, UnusedTokenIsErasedToo) {
        SeedWorld w;
        // With 17 bytes the token is below the 32 needed to seed a boot by itself, and this world
        // has neither RNG nor previous table. The run then stops quietly with success and changes
        // nothing.
        w.with_token(fake::pattern(17, 0x77));
        w.with_file(fake::pattern(64, 0x13));
        EXPECT_EQ(w.run(), EFI_SUCCESS);
        w.expect_untouched();
        EXPECT_EQ(w.expect_freed_zeroed(17), 1u);
}

// Walks both ends of the accepted range, 32 to 32768 bytes inclusive, with one size just outside
// each. At 33 the tail is a single byte, the smallest that needs the second write.
TEST(RandomSeed, SeedFileSizes) {
        struct Row {
                size_t size;
                EFI_STATUS status;
                const char *message;
        } rows[] = {
                { 0, EFI_INVALID_PARAMETER, "Random seed file is too short." },
                { 31, EFI_INVALID_PARAMETER, "Random seed file is too short." },
                { 32, EFI_SUCCESS, nullptr },
                { 33, EFI_SUCCESS, nullptr },
                { 32768, EFI_SUCCESS, nullptr },
                { 32769, EFI_INVALID_PARAMETER, "Random seed file is too large." },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.size);
                // A new world for each row, so that files, counters and console text from one row
                // can't leak into the next.
                SeedWorld w;
                w.with_rng();
                w.with_file(fake::pattern(r.size, 0x13));
                EXPECT_EQ(w.run(), r.status);
                if (r.message) {
                        // The function's name is part of the console line, so renaming it changes
                        // what is searched for here.
                        EXPECT_NE(w.fw.con_out.text().find(std::string("@process_random_seed: ") + r.message),
                                  std::string::npos)
                                << w.fw.con_out.text();
                        w.expect_untouched();
                } else {
                        w.expect_renewed(w.expected(true));
                        /* Exactly 32 bytes: no seek to the tail, one write. */
                        EXPECT_EQ(w.file->count_ops(fake::FileNode::Op::Write), r.size == 32 ? 1u : 2u);
                        // One seek is the rewind after reading. A file with a tail needs two more:
                        // to offset 32, and back to the start.
                        EXPECT_EQ(w.file->count_ops(fake::FileNode::Op::SetPosition), r.size == 32 ? 1u : 3u);
                }
        }
}

/* What makes a boot seeded by the firmware: a previous table of at least 32 bytes or the RNG.
 * Without either, a missing or short token ends the run, and so does Secure Boot. */
TEST(RandomSeed, WhoMaySeed) {
        struct Row {
                const char *name;
                std::optional<size_t> previous; /* seed bytes of a previous table */
                bool rng;
                std::optional<size_t> token;
                bool secure_boot;
                EFI_STATUS status;
                // Not the same as a good status: 16- and 31-byte tokens return success and yet
                // renew nothing, while a missing token returns EFI_NOT_FOUND.
                bool renewed;
                // Whether LoaderSystemToken was asked for at all. Under Secure Boot, with nothing
                // from the firmware to seed the boot, the run ends before reading it.
                bool token_read;
        } rows[] = {
                { "nothing, Secure Boot", {}, false, 40, true, EFI_NOT_FOUND, false, false },
                { "nothing, no token", {}, false, {}, false, EFI_NOT_FOUND, false, true },
                { "nothing, 16-byte token", {}, false, 16, false, EFI_SUCCESS, false, true },
                { "nothing, 31-byte token", {}, false, 31, false, EFI_SUCCESS, false, true },
                { "nothing, 32-byte token", {}, false, 32, false, EFI_SUCCESS, true, true },
                { "16-byte table, no token", 16, false, {}, false, EFI_NOT_FOUND, false, true },
                { "16-byte table, Secure Boot", 16, false, 40, true, EFI_NOT_FOUND, false, false },
                { "32-byte table, no token", 32, false, {}, false, EFI_SUCCESS, true, true },
                { "32-byte table, 8-byte token, Secure Boot", 32, false, 8, true, EFI_SUCCESS, true, true },
                { "RNG, no token", {}, true, {}, false, EFI_SUCCESS, true, true },
                { "RNG, 1-byte token, Secure Boot", {}, true, 1, true, EFI_SUCCESS, true, true },
                { "64-byte table and RNG", 64, true, 40, false, EFI_SUCCESS, true, true },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                SeedWorld w;
                if (r.previous)
                        w.with_previous(fake::pattern(*r.previous, 0x33));
                if (r.rng)
                        w.with_rng();
                if (r.token)
                        w.with_token(fake::pattern(*r.token, 0x77));
                if (r.secure_boot)
                        w.fw.variables.set_secure_boot(Bytes{ 1 });
                // The file is there in every row, so a run that stops does so for want of a seed
                // source and not for want of a file.
                w.with_file(fake::pattern(64, 0x13));

                EXPECT_EQ(w.run(), r.status);
                // None of these endings is an error worth telling the user about, so even the rows
                // that stop stay silent.
                EXPECT_EQ(w.fw.con_out.text(), "");
                EXPECT_EQ(w.fw.variables.count(fake::Variables::Op::Get, u"LoaderSystemToken") > 0, r.token_read);
                if (r.renewed) {
                        // The token is hashed whenever there is one, even at 1 or 8 bytes: once
                        // the firmware has seeded the boot, a short token is extra input and no
                        // longer a reason to stop.
                        w.expect_renewed(w.expected(r.rng));
                        if (w.previous) {
                                /* All its bytes were hashed; then it was zeroed, its size too, and
                                 * released. */
                                EXPECT_FALSE(w.fw.memory.is_pool(w.previous));
                                // For the 32-byte row this block is 36 bytes, as large as the new
                                // table, but the new one is still allocated and so isn't among the
                                // freed blocks. The count stays 1.
                                EXPECT_EQ(w.expect_freed_zeroed(sizeof(RandomSeedTable) + *r.previous), 1u);
                        }
                } else {
                        w.expect_untouched();
                        if (w.previous) {
                                // A run that stops may have looked at the table, but must hand it
                                // on unchanged, since the kernel will still find it.
                                EXPECT_EQ(w.previous->size, *r.previous);
                                EXPECT_EQ(Bytes(w.previous->seed, w.previous->seed + *r.previous), *w.previous_seed);
                        }
                }
        }
}

/* A previous table that declares more than any sane seed is not read: it is hashed as absent and
 * left as it was, while the new table is still installed. Only 1024 bytes are really there, so
 * reading what a larger size claims would run off the allocation, which the sanitizer reports. */
TEST(RandomSeed, OversizedPreviousTableIsNotBelieved) {
        struct Row {
                uint32_t declared;
                // The limit is 1024 inclusive, so 1025 is the first size refused.
                bool believed;
        } rows[] = { { 1024, true }, { 1025, false }, { UINT32_MAX, false } };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.declared);
                SeedWorld w;
                w.with_previous(fake::pattern(1024, 0x33), r.declared);
                w.with_file(fake::pattern(64, 0x13));
                // There is no RNG in this world. In the two refused rows the 40-byte token is the
                // only thing that lets the run go on, which makes it possible to see a new table
                // being installed without the old one being hashed.
                w.with_token(fake::pattern(40, 0x77));

                EXPECT_EQ(w.run(), EFI_SUCCESS);
                w.expect_renewed(w.expected(false, true, r.believed));
                if (r.believed)
                        EXPECT_FALSE(w.fw.memory.is_pool(w.previous));
                else {
                        // A refused table is replaced in the list but not released, so it can
                        // still be read here; the world's destructor frees it.
                        ASSERT_TRUE(w.fw.memory.is_pool(w.previous));
                        EXPECT_EQ(w.previous->size, r.declared);
                        EXPECT_EQ(Bytes(w.previous->seed, w.previous->seed + 1024), *w.previous_seed);
                }
        }
}

/* Believed, a 64-byte table would seed the boot, and a missing token would not end the run. */
TEST(RandomSeed, OversizedPreviousTableSeedsNothing) {
        SeedWorld w;
        // 64 real bytes would be enough to seed a boot, but the declared 5000 is over the limit,
        // so they count for nothing. With no RNG and no token the run ends with EFI_NOT_FOUND.
        w.with_previous(fake::pattern(64, 0x33), 5000);
        w.with_file(fake::pattern(64, 0x13));
        EXPECT_EQ(w.run(), EFI_NOT_FOUND);
        w.expect_untouched();
        EXPECT_EQ(w.previous->size, 5000u);
}

/* Every failure of the run: its status, its message (or none), and what it leaves behind. */
TEST(RandomSeed, FailureRows) {
        // How far a run got, in the order of its steps. Most failures come before the first write
        // lands and leave everything as it was. OLD_SEED_PARTLY_ZEROED covers both short writes
        // and asks only that the file changed while bytes 16 to 31 are still the old ones.
        // NEW_SEED_NO_TABLE means the file was rewritten but the kernel gets no new table.
        enum Outcome { UNTOUCHED, TAIL_ZEROED, OLD_SEED_PARTLY_ZEROED, NEW_SEED_NO_TABLE, RENEWED };
        using Setup = std::function<void(SeedWorld &)>;
        struct Row {
                const char *name;
                // Runs after the usual machine and the previous table are in place, so it only has
                // to break one thing.
                Setup setup;
                EFI_STATUS status;
                const char *message; /* nullptr: silent */
                // The function named in the console line, which is not always process_random_seed:
                // token and RNG problems are reported by their own helpers.
                const char *step;
                Outcome outcome;
                // Set to false where the world still holds an input that the run couldn't use, so
                // that expected() hashes it as missing.
                bool rng_hashed = true, token_hashed = true;
        } rows[] = {
                { "token read fails, not seeded",
                  [](SeedWorld &w) {
                          // Taking the RNG away leaves the boot unseeded, so the token is needed
                          // and a failure to read it ends the run. The next row keeps the RNG, and
                          // there the same failure is reported but not fatal.
                          w.fw.rng.set(fake::Rng::Mode::Absent);
                          w.fw.variables.fail(fake::Variables::Op::Get, u"LoaderSystemToken", EFI_DEVICE_ERROR, 0,
                                              SIZE_MAX);
                  },
                  EFI_DEVICE_ERROR, "Failed to read LoaderSystemToken EFI variable: Device error",
                  "acquire_system_token", UNTOUCHED },
                { "token read fails, seeded",
                  [](SeedWorld &w) {
                          w.fw.variables.fail(fake::Variables::Op::Get, u"LoaderSystemToken", EFI_DEVICE_ERROR, 0,
                                              SIZE_MAX);
                  },
                  EFI_SUCCESS, "Failed to read LoaderSystemToken EFI variable: Device error",
                  "acquire_system_token", RENEWED, true, false },
                { "empty token, not seeded",
                  [](SeedWorld &w) {
                          w.fw.rng.set(fake::Rng::Mode::Absent);
                          // An empty token is reported and, with no other seed source, ends the
                          // run with EFI_NOT_FOUND, unlike the 16-byte token in WhoMaySeed, which
                          // ends it quietly with success.
                          w.with_token({});
                  },
                  EFI_NOT_FOUND, "System token too short, ignoring.", "acquire_system_token", UNTOUCHED },
                { "empty token, seeded", [](SeedWorld &w) { w.with_token({}); }, EFI_SUCCESS,
                  "System token too short, ignoring.", "acquire_system_token", RENEWED, true, false },
                { "no token, seeded",
                  [](SeedWorld &w) {
                          w.fw.variables.remove(LoaderVendorGuid, u"LoaderSystemToken");
                          // The world's copy has to go along with the variable, or it would no
                          // longer describe this machine.
                          w.token.reset();
                  },
                  EFI_SUCCESS, nullptr, nullptr, RENEWED, true, false },
                { "RNG fails, leaving bytes behind",
                  [](SeedWorld &w) {
                          w.fw.rng.mode = fake::Rng::Mode::Fail;
                          // The failing RNG still writes 32 bytes into the caller's buffer. They
                          // must not be hashed: the seeds have to come out as if there were no RNG
                          // data at all.
                          w.fw.rng.fail_scribble = fake::pattern(32, 9);
                  },
                  EFI_SUCCESS, "Failed to acquire RNG data, proceeding without: Device error", "acquire_rng",
                  RENEWED, false },
                { "RNG not ready",
                  [](SeedWorld &w) {
                          w.fw.rng.mode = fake::Rng::Mode::Fail;
                          // Not ready is the one RNG failure here that passes without a message;
                          // the run goes on without RNG bytes all the same.
                          w.fw.rng.fail_status = EFI_NOT_READY;
                  },
                  EFI_SUCCESS, nullptr, nullptr, RENEWED, false },
                { "no seed file",
                  [](SeedWorld &w) {
                          w.file->parent->children.clear();
                          // The node was dropped with its directory's children, so the pointer is
                          // cleared to keep the checks below from following it.
                          w.file = nullptr;
                  },
                  EFI_NOT_FOUND, nullptr, nullptr, UNTOUCHED },
                { "write-protected volume", [](SeedWorld &w) { w.esp->writable = false; }, EFI_WRITE_PROTECTED,
                  nullptr, nullptr, UNTOUCHED },
                { "read-only file", [](SeedWorld &w) { w.file->attributes = EFI_FILE_READ_ONLY; },
                  EFI_ACCESS_DENIED, "Failed to open random seed file: Access denied", "process_random_seed",
                  UNTOUCHED },
                { "Open fails", [](SeedWorld &w) { w.file->open_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
                  "Failed to open random seed file: Device error", "process_random_seed", UNTOUCHED },
                { "GetInfo fails", [](SeedWorld &w) { w.file->info_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
                  "Failed to get file info for random seed: Device error", "process_random_seed", UNTOUCHED },
                { "Read fails", [](SeedWorld &w) { w.file->fail_read_at = 0; }, EFI_DEVICE_ERROR,
                  "Failed to read random seed file: Device error", "process_random_seed", UNTOUCHED },
                { "short read", [](SeedWorld &w) { w.file->max_read = 60; }, EFI_PROTOCOL_ERROR,
                  "Short read on random seed file.", "process_random_seed", UNTOUCHED },
                { "seek to the start fails", [](SeedWorld &w) { w.file->fail_set_position_at = 0; },
                  EFI_DEVICE_ERROR, "Failed to seek to beginning of random seed file: Device error",
                  "process_random_seed", UNTOUCHED },
                { "counter fails, not seeded",
                  [](SeedWorld &w) {
                          // Without the RNG only the 40-byte token is left as a source, and then
                          // the counter is required. The next row keeps the RNG, and the same
                          // failure passes silently with the counter hashed as 0.
                          w.fw.rng.set(fake::Rng::Mode::Absent);
                          w.fw.monotonic.status = EFI_DEVICE_ERROR;
                  },
                  EFI_DEVICE_ERROR, "Failed to acquire UEFI monotonic counter: Device error", "process_random_seed",
                  UNTOUCHED },
                { "counter fails, seeded", [](SeedWorld &w) { w.fw.monotonic.status = EFI_DEVICE_ERROR; },
                  EFI_SUCCESS, nullptr, nullptr, RENEWED },
                { "GetTime fails", [](SeedWorld &w) { w.fw.clock.status = EFI_DEVICE_ERROR; }, EFI_SUCCESS, nullptr,
                  nullptr, RENEWED },
                { "seek to the tail fails", [](SeedWorld &w) { w.file->fail_set_position_at = 1; },
                  EFI_DEVICE_ERROR, "Failed to seek to offset of random seed file: Device error",
                  "process_random_seed", UNTOUCHED },
                { "tail write fails", [](SeedWorld &w) { w.file->fail_write_at = 0; }, EFI_DEVICE_ERROR,
                  "Failed to write random seed file: Device error", "process_random_seed", UNTOUCHED },
                { "short tail write", [](SeedWorld &w) { w.file->max_write = 10; }, EFI_PROTOCOL_ERROR,
                  "Short write on random seed file.", "process_random_seed", OLD_SEED_PARTLY_ZEROED },
                { "tail flush fails", [](SeedWorld &w) { w.file->fail_flush_at = 0; }, EFI_DEVICE_ERROR,
                  "Failed to flush random seed file: Device error", "process_random_seed", TAIL_ZEROED },
                { "seek back fails", [](SeedWorld &w) { w.file->fail_set_position_at = 2; }, EFI_DEVICE_ERROR,
                  "Failed to seek to beginning of random seed file: Device error", "process_random_seed",
                  TAIL_ZEROED },
                { "seed write fails", [](SeedWorld &w) { w.file->fail_write_at = 1; }, EFI_DEVICE_ERROR,
                  "Failed to write random seed file: Device error", "process_random_seed", TAIL_ZEROED },
                { "short seed write",
                  [](SeedWorld &w) {
                          /* No tail to write, so the cut falls on the seed. */
                          w.file_content = fake::pattern(32, 0x13);
                          // The node and the world's copy change together, since file_content is
                          // what later checks take for the old contents.
                          w.file->data = w.file_content;
                          // Half of the 32 bytes land: 0 to 15 are overwritten and 16 to 31 stay
                          // old, which is just what OLD_SEED_PARTLY_ZEROED looks for. In the short
                          // tail write above, 10 bytes land at offset 32 and the old seed isn't
                          // reached.
                          w.file->max_write = 16;
                  },
                  EFI_PROTOCOL_ERROR, "Short write on random seed file.", "process_random_seed",
                  OLD_SEED_PARTLY_ZEROED },
                { "seed flush fails", [](SeedWorld &w) { w.file->fail_flush_at = 1; }, EFI_DEVICE_ERROR,
                  "Failed to flush random seed file: Device error", "process_random_seed", NEW_SEED_NO_TABLE },
                { "table allocation fails",
                  [](SeedWorld &w) { w.fw.memory.fail_pool_type = EfiACPIReclaimMemory; }, EFI_OUT_OF_RESOURCES,
                  "Failed to allocate EFI table for random seed: Out of resources", "process_random_seed",
                  NEW_SEED_NO_TABLE },
                { "table install fails",
                  [](SeedWorld &w) { w.fw.install_config_table_status = EFI_OUT_OF_RESOURCES; },
                  EFI_OUT_OF_RESOURCES, "Failed to install EFI table for random seed: Out of resources",
                  "process_random_seed", NEW_SEED_NO_TABLE },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                SeedWorld w;
                // Starts from a machine that would succeed, so that the outcome can be put down to
                // the setup alone.
                w.with_everything();
                /* A previous table that does not seed the boot by itself: it must survive every
                 * failure whole. */
                w.with_previous(fake::pattern(8, 0x33));
                r.setup(w);

                EXPECT_EQ(w.run(), r.status);
                std::string text = w.fw.con_out.text();
                if (r.message) {
                        EXPECT_NE(text.find(std::string("@") + r.step + ": " + r.message), std::string::npos) << text;
                        // The RNG message is a warning and comes in yellow; the other messages in
                        // these rows are errors in light red.
                        bool yellow = std::string(r.step) == "acquire_rng";
                        EXPECT_NE(w.fw.con_out.text_in(yellow ? EFI_YELLOW : EFI_LIGHTRED).find(r.message),
                                  std::string::npos)
                                << text;
                } else
                        EXPECT_EQ(text, "");

                // Worked out for every row, though only NEW_SEED_NO_TABLE and RENEWED compare
                // against it.
                Seeds s = w.expected(r.rng_hashed, r.token_hashed);
                switch (r.outcome) {
                case UNTOUCHED:
                        w.expect_untouched();
                        break;
                case TAIL_ZEROED:
                        // The old seed has to be whole here: until the new one is written, it is
                        // the only one the file has.
                        EXPECT_EQ(slice(w.file->data, 0, 32), slice(w.file_content, 0, 32));
                        EXPECT_TRUE(all_zero(w.file->data.data() + 32, w.file->data.size() - 32));
                        EXPECT_FALSE(w.installed());
                        break;
                case OLD_SEED_PARTLY_ZEROED:
                        EXPECT_NE(w.file->data, w.file_content);
                        EXPECT_EQ(slice(w.file->data, 16, 16), slice(w.file_content, 16, 16));
                        EXPECT_FALSE(w.installed());
                        break;
                case NEW_SEED_NO_TABLE:
                        // The file is finished before the table is offered. When the last flush
                        // fails, no table appears, so the kernel isn't given a seed while the
                        // file's renewal is in doubt.
                        EXPECT_EQ(slice(w.file->data, 0, 32), s.file_seed);
                        EXPECT_TRUE(all_zero(w.file->data.data() + 32, w.file->data.size() - 32));
                        EXPECT_FALSE(w.installed());
                        break;
                case RENEWED:
                        w.expect_renewed(s);
                        break;
                }
                // Whatever happens, the file neither grows nor shrinks; even a short write stays
                // within its old length.
                if (w.file)
                        EXPECT_EQ(w.file->data.size(), w.file_content.size());
                /* The previous table stays installed and whole unless a new one replaced it. */
                if (r.outcome == RENEWED) {
                        EXPECT_FALSE(w.fw.memory.is_pool(w.previous));
                        // 4 bytes of size field and 8 of seed make a 12-byte block, a size that
                        // nothing else checked here shares.
                        EXPECT_EQ(w.expect_freed_zeroed(sizeof(RandomSeedTable) + 8), 1u);
                } else {
                        // Looked up directly, because installed() would answer null both for a
                        // surviving previous table and for an empty list.
                        EXPECT_EQ(lookup_config_table(&LinuxRandomSeedTableGuid), w.previous);
                        EXPECT_EQ(w.previous->size, 8u);
                        EXPECT_EQ(Bytes(w.previous->seed, w.previous->seed + 8), *w.previous_seed);
                }
                /* Whatever ended the run, the token, the file contents and an uninstalled table
                 * went back zeroed. */
                w.expect_freed_zeroed(40);
                // The counts are ignored on purpose: some rows have no token, no file, or a
                // 32-byte file, and so free no block of this size. Those that exist must still be
                // zero.
                w.expect_freed_zeroed(100);
                // A 36-byte block is freed only when the new table was built and then refused by
                // the firmware. It already holds the kernel's seed, so it has to be wiped. After
                // success it stays installed, and after an earlier failure it never existed.
                bool table_dropped = w.fw.install_config_table_status != EFI_SUCCESS;
                EXPECT_EQ(w.expect_freed_zeroed(36), table_dropped ? 1u : 0u);
        }
}

/* The road's step: the image boots from a Linux partition of a GPT disk whose second partition is
 * the ESP, holding a 64-byte seed file; the RNG works and no token is set. */
TEST(RandomSeed, RoadStep) {
        constexpr EFI_GUID esp_unique = EFI_GUID_DEF(0x6a1d5e2b, 0x0c37, 0x4f51, 0x9a, 0x0e, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc);
        constexpr EFI_GUID linux_type =
                EFI_GUID_DEF(0x0fc63daf, 0x8483, 0x4772, 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4);
        constexpr EFI_GUID linux_unique =
                EFI_GUID_DEF(0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01);
        // Each row varies one condition that decides whether the refresh happens: a device to
        // start from, the loader's word that it has done the job, and an ESP to be found.
        struct Row {
                const char *name;
                bool device_handle;
                std::optional<Bytes> loader_features;
                bool esp_in_table;
                bool renewed;
        } rows[] = {
                { "no LoaderFeatures", true, {}, true, true },
                { "every feature but the seed", true, Bytes{ 0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, true, true },
                { "the loader refreshed the seed", true, Bytes{ 0x40, 0, 0, 0, 0, 0, 0, 0 }, true, false },
                { "malformed LoaderFeatures", true, Bytes{ 0x40, 0, 0 }, true, true },
                { "no device", false, {}, true, false },
                { "no ESP on the disk", true, {}, false, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                SeedWorld w;
                fake::GptBuilder b;
                b.n_blocks = 8192;
                // Added first, so it becomes partition 1 and the ESP partition 2, as in the device
                // path nodes below.
                b.partition(linux_type, linux_unique, 4096, 8000);
                if (r.esp_in_table)
                        b.partition(EspPartitionTypeGuid, esp_unique, 2048, 4095);
                fake::GptImage img = fake::build_gpt(b);
                fake::Disk &disk = w.fw.disks.add_disk(fake::device_path_of({ fake::pci_node(2, 0) }), img.bytes);
                // Partition 2 starts at block 2048 and is 2048 blocks long, matching the table's
                // 2048 to 4095. The volume exists even in the row whose table doesn't list an ESP,
                // so expect_untouched shows there that the seed file wasn't reached by some other
                // way.
                fake::Partition &esp = w.fw.disks.add_partition(disk, fake::hard_drive_node(2, 2048, 2048, esp_unique));
                fake::Partition &boot =
                        w.fw.disks.add_partition(disk, fake::hard_drive_node(1, 4096, 8000 - 4096 + 1, linux_unique));
                esp.volume->writable = true;
                // Replaces the volume made by the constructor, so that with_file puts the seed on
                // the ESP of this disk. That is also why the writable flag had to be set again.
                w.esp = esp.volume;
                w.with_file(fake::pattern(64, 0x13));
                w.with_rng();
                if (r.loader_features)
                        w.fw.variables.set(LoaderVendorGuid, u"LoaderFeatures", *r.loader_features);
                // The image sits on the Linux partition, not the ESP, so the refresh has to find
                // its way from one partition to the other over the shared disk.
                w.fw.loaded_image.DeviceHandle = r.device_handle ? boot.volume->handle : nullptr;

                // Called directly rather than through run(), because finding and opening the ESP
                // is part of what this step does.
                refresh_random_seed(&w.fw.loaded_image);

                EXPECT_EQ(w.fw.con_out.text(), "");
                if (r.renewed)
                        w.expect_renewed(w.expected(true));
                else
                        w.expect_untouched();
                /* Without a device the variable is not even read; with the bit set the disk is not
                 * searched. */
                EXPECT_EQ(w.fw.variables.count(fake::Variables::Op::Get, u"LoaderFeatures") > 0, r.device_handle);
                // Bit 6 of the first byte says that the loader refreshed the seed: 0x40 has it,
                // 0xbf has every bit but that one. A value that isn't exactly 8 bytes long is
                // ignored, so the 3-byte row refreshes although its first byte is 0x40.
                bool bit_set = r.loader_features && r.loader_features->size() == 8 && ((*r.loader_features)[0] & 0x40);
                // The row without an ESP in the table still expects reads, since the disk has to
                // be searched to learn that there is none.
                EXPECT_EQ(!disk.reads.empty(), r.device_handle && !bit_set);
        }
}

class RandomSeedHaltTest : public FirmwareTest {};

// A null argument is a mistake of the caller and halts on an assertion instead of returning a
// status. The expected text holds the names of the parameter and the function, so renaming either
// one has to be followed here.
TEST_F(RandomSeedHaltTest, NullArgumentsHalt) {
        expect_assertion("root_dir", "process_random_seed", [] { process_random_seed(nullptr); });
        expect_assertion("loaded_image", "refresh_random_seed", [] { refresh_random_seed(nullptr); });
}
