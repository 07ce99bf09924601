/* Firmware variables: the typed readers and writers, and the fake firmware's variable store that
 * they run against. */
#include "fake-firmware.h"

#include <algorithm>
#include <functional>
#include <regex>
#include <string>

#include "efivars.h"
#include "util.h"
#include "efi-string.h"
#include "log.h"
#include "clock.h"

namespace {

using fake::Variables;
using Op = fake::Variables::Op;
using Bytes = std::vector<uint8_t>;

// Namespace-scope constants need no capture, so the table lambdas below can take &vendor and still
// have an empty capture list.
constexpr EFI_GUID vendor = LoaderVendorGuid;
// A second namespace for the same variable name. A variable is identified by GUID plus name, so a
// value stored under this GUID shows up any call that goes by the name alone.
constexpr EFI_GUID other_vendor = { 0x0badcafe, 0x1234, 0x5678, { 1, 2, 3, 4, 5, 6, 7, 8 } };
// The same name in two forms: var for the fake store's interface, name for the functions that take
// a pointer. The two must stay equal, or a test would stage one variable and read another.
const std::u16string var = u"LoaderTest";
const char16_t *const name = u"LoaderTest";

// Calls to the efivar functions end up in fw.variables, which keeps the contents in store and logs
// each firmware call in calls. The tests stage and inspect contents through set(), get(), has()
// and remove() on the store itself. Those leave no entry in calls, so the call counts below cover
// only what the function under test did.
class EfivarsTest : public FirmwareTest {
protected:
        Variables &vars() { return fw.variables; }
        // Returns the contents of a variable that should exist. A missing one is recorded as a
        // failure and gives empty bytes. EXPECT is needed here because the ASSERT macros return
        // without a value and so do not compile in a function that returns one.
        Bytes stored(const EFI_GUID &g = vendor, const std::u16string &n = var) {
                auto v = vars().get(g, n);
                EXPECT_TRUE(v.has_value());
                return v ? v->data : Bytes{};
        }
        /* The outstanding pool blocks' sizes, for "which buffer was handed out" checks. */
        size_t pool_size(const void *p) { return fw.memory.pool.at(const_cast<void *>(p)).size; }
};

// Least significant byte first: le(1, 4) gives { 1, 0, 0, 0 }. Bits above the width are dropped,
// and width must not exceed 8, since shifting a 64-bit value by 64 or more is undefined.
Bytes le(uint64_t v, size_t width) {
        Bytes b;
        for (size_t i = 0; i < width; i++)
                b.push_back((uint8_t) (v >> (8 * i)));
        return b;
}

// Two bytes per UTF-16 unit, with the terminator included unless nul is false: text16("0") is {
// '0', 0, 0, 0 } and text16("0", false) is { '0', 0 }.
Bytes text16(const std::string &s, bool nul = true) {
        return Variables::bytes16(fake::to_u16(s), nul);
}

/* ---- writers ---- */

TEST_F(EfivarsTest, WritersStoreTheirEncodingWithAccessBitsAdded) {
        // Static, so that the lambdas can use it without capturing it.
        static const uint8_t raw[] = { 1, 2, 3 };
        // The attributes column is what must reach the firmware, not what the row passes in.
        // Boot-service access (0x2) and runtime access (0x4) are added to the caller's flags: 0
        // becomes 0x6 and non-volatile 0x1 becomes 0x7, while 0x27 already has both bits and stays
        // the same.
        struct Row {
                const char *what;
                std::function<EFI_STATUS()> write;
                Bytes bytes;
                uint32_t attributes;
        } rows[] = {
                { "raw, flags 0", [] { return efivar_set_raw(&vendor, name, raw, sizeof(raw), 0); }, { 1, 2, 3 }, 0x6 },
                { "raw, non-volatile", [] { return efivar_set_raw(&vendor, name, raw, 1, EFI_VARIABLE_NON_VOLATILE); },
                  { 1 }, 0x7 },
                { "raw, access bits already set", [] { return efivar_set_raw(&vendor, name, raw, 2, 0x6); }, { 1, 2 }, 0x6 },
                { "raw, authenticated enrolment", [] { return efivar_set_raw(&vendor, name, raw, 3, 0x27); },
                  { 1, 2, 3 }, 0x27 },
                { "str16", [] { return efivar_set_str16(&vendor, name, u"ab", 0); }, { 'a', 0, 'b', 0, 0, 0 }, 0x6 },
                { "str16, empty", [] { return efivar_set_str16(&vendor, name, u"", 0); }, { 0, 0 }, 0x6 },
                { "str16, non-ASCII", [] { return efivar_set_str16(&vendor, name, u"\u00e9\u4e2d", 1); },
                  { 0xe9, 0x00, 0x2d, 0x4e, 0, 0 }, 0x7 },
                { "decimal 0", [] { return efivar_set_uint64_str16(&vendor, name, 0, 0); }, text16("0"), 0x6 },
                { "decimal 1234, non-volatile", [] { return efivar_set_uint64_str16(&vendor, name, 1234, 1); },
                  text16("1234"), 0x7 },
                { "decimal max", [] { return efivar_set_uint64_str16(&vendor, name, UINT64_MAX, 0); },
                  text16(std::to_string(UINT64_MAX)), 0x6 },
                { "u32", [] { return efivar_set_uint32_le(&vendor, name, 0x11223344, 0); }, { 0x44, 0x33, 0x22, 0x11 }, 0x6 },
                { "u32, non-volatile", [] { return efivar_set_uint32_le(&vendor, name, 0xffffffff, 1); }, le(0xffffffff, 4),
                  0x7 },
                { "u64", [] { return efivar_set_uint64_le(&vendor, name, 0x0102030405060708, 0); },
                  { 8, 7, 6, 5, 4, 3, 2, 1 }, 0x6 },
                { "u64, non-volatile", [] { return efivar_set_uint64_le(&vendor, name, 0x8000000000000001, 1); },
                  le(0x8000000000000001, 8), 0x7 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // Needed between rows: the store refuses a write whose attributes differ from
                // those stored, so a variable left at 0x7 would make the next 0x6 row fail with
                // EFI_INVALID_PARAMETER.
                vars().store.clear();
                vars().calls.clear();
                EXPECT_EQ(r.write(), EFI_SUCCESS);
                // Looks into the store directly. A read through the firmware would add a second
                // entry to calls and break the count below.
                auto v = vars().get(vendor, var);
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(v->data, r.bytes);
                EXPECT_EQ(v->attributes, r.attributes);
                /* One write, no reads: writers never look first. */
                ASSERT_EQ(vars().calls.size(), 1u);
                EXPECT_EQ(vars().calls[0].op, Op::Set);
                // The size handed to the firmware includes a string's terminator: u"ab" is written
                // as 6 bytes, and a string without characters still as 2, which keeps it distinct
                // from a deletion with size 0.
                EXPECT_EQ(vars().calls[0].size, r.bytes.size());
                EXPECT_EQ(vars().calls[0].attributes, r.attributes);
        }
}

// Runs each writer, and both ways of deleting, against an injected SetVariable failure. The caller
// must get exactly the firmware's status, and the old contents must survive.
TEST_F(EfivarsTest, WritersPassTheFirmwareStatusThrough) {
        struct Row {
                const char *what;
                std::function<EFI_STATUS()> write;
        } rows[] = {
                { "raw", [] { return efivar_set_raw(&vendor, name, "x", 1, 0); } },
                { "str16", [] { return efivar_set_str16(&vendor, name, u"x", 0); } },
                { "str16 deletion", [] { return efivar_set_str16(&vendor, name, nullptr, 0); } },
                { "decimal", [] { return efivar_set_uint64_str16(&vendor, name, 7, 0); } },
                { "u32", [] { return efivar_set_uint32_le(&vendor, name, 7, 0); } },
                { "u64", [] { return efivar_set_uint64_le(&vendor, name, 7, 0); } },
                { "unset", [] { return efivar_unset(&vendor, name, 0); } },
        };
        // Several distinct codes, so that a writer which turned failures into one fixed status
        // would be caught.
        for (EFI_STATUS status : { EFI_WRITE_PROTECTED, EFI_OUT_OF_RESOURCES, EFI_SECURITY_VIOLATION })
                for (const Row &r : rows) {
                        // Masking off the error bit keeps the trace short: EFI_WRITE_PROTECTED
                        // shows as 8 instead of a huge decimal number.
                        SCOPED_TRACE(std::string(r.what) + " " + std::to_string(status & ~EFI_ERROR_MASK));
                        // The variable has to exist for the unset row. Without it, efivar_unset()
                        // would return EFI_NOT_FOUND from its existence test and never reach the
                        // failing SetVariable.
                        vars().set(vendor, var, { 9, 9 });
                        vars().fail(Op::Set, var, status);
                        EXPECT_EQ(r.write(), status);
                        EXPECT_EQ(stored(), (Bytes{ 9, 9 }));
                }
}

// This flag is bit 0x10. The time-based authenticated bit 0x20, part of the 0x27 row in the table
// of writers above, is accepted by the store.
TEST_F(EfivarsTest, AuthenticatedRefusalOfTheFirmwareIsReturned) {
        /* The store refuses the deprecated count-based authenticated write; the writer adds no
         * judgement of its own. */
        EXPECT_EQ(efivar_set_raw(&vendor, name, "x", 1, EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS), EFI_UNSUPPORTED);
        EXPECT_FALSE(vars().has(vendor, var));
}

/* ---- deletions ---- */

TEST_F(EfivarsTest, DeletionsAndTheirCalls) {
        // The call counts tell the two kinds of deletion apart. The setters go straight to
        // SetVariable: no read, one write. efivar_unset() first reads the variable with a size
        // probe and a full read, so it makes 2 Get calls and 1 Set call when the variable exists,
        // and stops after the probe when it does not.
        struct Row {
                const char *what;
                bool exists;
                std::function<EFI_STATUS()> call;
                EFI_STATUS expected;
                size_t get_calls, set_calls;
        } rows[] = {
                { "str16 NULL", true, [] { return efivar_set_str16(&vendor, name, nullptr, 0); }, EFI_SUCCESS, 0, 1 },
                { "raw of 0 bytes", true, [] { return efivar_set_raw(&vendor, name, nullptr, 0, 0); }, EFI_SUCCESS, 0, 1 },
                { "unset", true, [] { return efivar_unset(&vendor, name, 0); }, EFI_SUCCESS, 2, 1 },
                { "unset of an absent variable", false, [] { return efivar_unset(&vendor, name, 0); }, EFI_NOT_FOUND, 1, 0 },
                /* The firmware's own answer for deleting nothing: passed through. */
                { "str16 NULL of an absent variable", false, [] { return efivar_set_str16(&vendor, name, nullptr, 0); },
                  EFI_NOT_FOUND, 0, 1 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                vars().store.clear();
                vars().calls.clear();
                if (r.exists)
                        vars().set(vendor, var, { 1, 2, 3 });
                // Planted in the absent rows too, so a lookup that ignored the vendor would find
                // this one and delete it.
                vars().set(other_vendor, var, { 4 }); /* same name, other vendor: never touched */
                EXPECT_EQ(r.call(), r.expected);
                EXPECT_FALSE(vars().has(vendor, var));
                EXPECT_EQ(stored(other_vendor), (Bytes{ 4 }));
                // The count goes by operation and name without regard to vendor, so a read under
                // the wrong GUID would be counted as well.
                EXPECT_EQ(vars().count(Op::Get, var), r.get_calls);
                ASSERT_EQ(vars().count(Op::Set, var), r.set_calls);
                // When nothing was written, the last logged call is a Get, and the checks for a
                // deletion do not apply to it.
                if (r.set_calls) {
                        // The state of the store cannot show how the variable was deleted, because
                        // a write without access bits also deletes. The logged call proves the
                        // intended form: size 0, no data, and both access bits present although
                        // the caller passed 0.
                        const Variables::Call &c = vars().calls.back();
                        EXPECT_EQ(c.size, 0u);
                        EXPECT_FALSE(c.data);
                        EXPECT_EQ(c.attributes, 0x6u);
                }
        }
}

// The caller's 0x1 must arrive as 0x7, the attributes the variable was stored with. Only the
// logged call can show this, since the variable is gone afterwards.
TEST_F(EfivarsTest, UnsetAddsAccessBitsToTheCallersFlags) {
        vars().set(vendor, var, { 1 }, 0x7);
        EXPECT_EQ(efivar_unset(&vendor, name, EFI_VARIABLE_NON_VOLATILE), EFI_SUCCESS);
        EXPECT_FALSE(vars().has(vendor, var));
        EXPECT_EQ(vars().calls.back().attributes, 0x7u);
}

// An existence test that fails for a reason other than absence must not lead to a deletion. The
// rows break it at the probe, at the read that follows, and by a change of size between the two.
TEST_F(EfivarsTest, UnsetWritesNothingWhenTheExistenceTestFails) {
        struct Row {
                const char *what;
                // Runs after the variable is stored. The trailing 1 in fail() and the 1 in
                // before() let the first matching call pass, so they act on the read and not on
                // the probe.
                std::function<void()> stage;
                EFI_STATUS expected;
        } rows[] = {
                { "probe fails", [this] { vars().fail(Op::Get, var, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR },
                { "read fails", [this] { vars().fail(Op::Get, var, EFI_DEVICE_ERROR, 1); }, EFI_DEVICE_ERROR },
                { "grows between probe and read",
                  [this] { vars().before(Op::Get, var, 1, [this] { vars().set(vendor, var, Bytes(64, 1)); }); },
                  EFI_BUFFER_TOO_SMALL },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                vars().calls.clear();
                // Must come before stage(), which arms its fault or hook for a variable that
                // exists. The probe sees 2 bytes; in the growing row the hook then stores 64, so
                // the 2-byte buffer is too small.
                vars().set(vendor, var, { 1, 2 });
                r.stage();
                EXPECT_EQ(efivar_unset(&vendor, name, 0), r.expected);
                EXPECT_TRUE(vars().has(vendor, var));
                // Contents changed by the hook are not counted here, because set() on the store is
                // not a firmware call.
                EXPECT_EQ(vars().count(Op::Set), 0u);
        }
}

/* ---- the raw reader ---- */

TEST_F(EfivarsTest, RawReadProbesThenReadsWholeVariable) {
        // An odd length with a zero byte in the middle, so any treatment of the contents as a
        // string would cut or refuse them.
        Bytes content = { 0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02 };
        vars().set(vendor, var, content, 0x7);
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(efivar_get_raw(&vendor, name, &data, &size), EFI_SUCCESS);
        ASSERT_EQ(size, content.size());
        EXPECT_EQ(Bytes((uint8_t *) data, (uint8_t *) data + size), content);
        // The block is exactly as large as the contents: the raw reader leaves no room for a
        // terminator, which is why the string reader may need a second buffer.
        EXPECT_EQ(pool_size(data), content.size());
        // The probe allocates nothing; the one allocation is the buffer of the read.
        EXPECT_EQ(fw.memory.pool_allocations, 1u);
        free_pool(data);

        /* The probe asks for the size with no buffer; the read passes a buffer of exactly that
         * size. Neither asks for the attributes. */
        ASSERT_EQ(vars().calls.size(), 2u);
        EXPECT_EQ(vars().calls[0].size, 0u);
        EXPECT_FALSE(vars().calls[0].data);
        EXPECT_EQ(vars().calls[0].result, EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(vars().calls[1].size, content.size());
        EXPECT_TRUE(vars().calls[1].data);
        for (const Variables::Call &c : vars().calls) {
                EXPECT_FALSE(c.attributes_out);
                EXPECT_TRUE(efi_guid_equal(&c.vendor, &vendor));
                EXPECT_EQ(c.name, var);
        }
}

// Either out-parameter may be null. With both null the call is a plain existence test, yet it
// still does the full read into a buffer of its own.
TEST_F(EfivarsTest, RawReadOutParametersAreEachOptional) {
        vars().set(vendor, var, { 5, 6, 7 });
        struct Row {
                bool want_data, want_size;
        } rows[] = { { true, false }, { false, true }, { false, false } };
        for (const Row &r : rows) {
                SCOPED_TRACE(std::to_string(r.want_data) + std::to_string(r.want_size));
                // Reset for each row, so that a size of 0 afterwards proves that an unwanted size
                // was not written.
                void *data = nullptr;
                size_t size = 0;
                EXPECT_EQ(efivar_get_raw(&vendor, name, r.want_data ? &data : nullptr, r.want_size ? &size : nullptr),
                          EFI_SUCCESS);
                /* The size is reported also when the buffer is not wanted, which is then freed. */
                EXPECT_EQ(size, r.want_size ? 3u : 0u);
                if (r.want_data) {
                        ASSERT_NE(data, nullptr);
                        EXPECT_EQ(((uint8_t *) data)[2], 7);
                        free_pool(data);
                }
                // In the rows that do not ask for the data, nothing here frees a buffer, so this
                // passes only if the reader freed its own.
                EXPECT_EQ(fw.memory.outstanding(), 0u);
        }
}

// Shrinking is harmless because the buffer was sized for the larger value. Growth in the same gap
// is an error, as the table of failing readers below shows.
TEST_F(EfivarsTest, RawReadReportsWhatTheReadFound) {
        /* The variable shrinks between the probe and the read: the read succeeds, and the size
         * the firmware reported then is what the caller sees. */
        vars().set(vendor, var, Bytes(8, 0xaa));
        // Skipping one matching call lets the probe see 8 bytes. The hook then swaps the contents
        // just before the read.
        vars().before(Op::Get, var, 1, [this] { vars().set(vendor, var, { 1, 2, 3 }); });
        void *data = nullptr;
        size_t size = 0;
        ASSERT_EQ(efivar_get_raw(&vendor, name, &data, &size), EFI_SUCCESS);
        EXPECT_EQ(size, 3u);
        // The buffer was allocated for the probe's 8 bytes, but only the 3 that the read reported
        // have been filled, so the caller must go by the returned size.
        EXPECT_EQ(Bytes((uint8_t *) data, (uint8_t *) data + 3), (Bytes{ 1, 2, 3 }));
        free_pool(data);
}

/* ---- every reader on failure ---- */

struct Outs {
        // The starting values are recognisable patterns, none of them zero, null or false, so that
        // a reader which clears its out-parameter before failing is noticed. The pointers are
        // never valid and may be followed only after a successful read has replaced them.
        void *data = (void *) 0x5a5a5a5a;
        size_t size = 0x5a5a;
        char16_t *str = (char16_t *) 0x6b6b6b6b;
        uint64_t u64 = 0x7c7c7c7c7c7c7c7c;
        uint32_t u32 = 0x7c7c7c7c;
        bool b = true;
        // Compares with a freshly built object, so the patterns are written down in one place. A
        // new field must also be added to this comparison, or changes to it go unseen.
        bool untouched() const {
                Outs fresh;
                return data == fresh.data && size == fresh.size && str == fresh.str && u64 == fresh.u64 &&
                       u32 == fresh.u32 && b == fresh.b;
        }
};

// Gives readers with different out-parameter types one signature, so a single loop can drive them
// all. Each lambda passes only its own field of Outs, and the rest keep their patterns.
struct Reader {
        const char *what;
        std::function<EFI_STATUS(Outs &)> read;
};

// The raw reader must stay first: the test of a variable without bytes starts its loop at index 1
// to skip it, because raw accepts such a variable and the typed readers do not.
const Reader readers[] = {
        { "raw", [](Outs &o) { return efivar_get_raw(&vendor, name, &o.data, &o.size); } },
        { "str16", [](Outs &o) { return efivar_get_str16(&vendor, name, &o.str); } },
        { "decimal", [](Outs &o) { return efivar_get_uint64_str16(&vendor, name, &o.u64); } },
        { "u32", [](Outs &o) { return efivar_get_uint32_le(&vendor, name, &o.u32); } },
        { "u64", [](Outs &o) { return efivar_get_uint64_le(&vendor, name, &o.u64); } },
        { "boolean", [](Outs &o) { return efivar_get_boolean_u8(&vendor, name, &o.b); } },
};

TEST_F(EfivarsTest, EveryReaderFailsCleanly) {
        /* A stored value that each reader would accept, all zeros, so that a stray write of an
         * out-parameter shows. */
        const Bytes zeros(8, 0);
        // The allocations column shows how far the read got. It is 0 when the probe already failed
        // and 1 when a buffer was allocated and the second call failed. It is never 2, because the
        // readers do not retry: a variable that grows from 8 to 16 bytes in between gives
        // EFI_BUFFER_TOO_SMALL.
        struct Row {
                const char *what;
                std::function<void()> stage;
                EFI_STATUS expected;
                size_t allocations; /* the read's buffer, freed again */
        } rows[] = {
                { "absent", [this] { vars().remove(vendor, var); }, EFI_NOT_FOUND, 0 },
                { "only under another vendor", [this] { vars().remove(vendor, var); vars().set(other_vendor, var, Bytes(8, 0)); },
                  EFI_NOT_FOUND, 0 },
                { "probe fails", [this] { vars().fail(Op::Get, var, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR, 0 },
                { "probe denied", [this] { vars().fail(Op::Get, var, EFI_SECURITY_VIOLATION); }, EFI_SECURITY_VIOLATION, 0 },
                { "read fails", [this] { vars().fail(Op::Get, var, EFI_DEVICE_ERROR, 1); }, EFI_DEVICE_ERROR, 1 },
                { "read answers too small again", [this] { vars().fail(Op::Get, var, EFI_BUFFER_TOO_SMALL, 1); },
                  EFI_BUFFER_TOO_SMALL, 1 },
                { "grows between probe and read",
                  [this] { vars().before(Op::Get, var, 1, [this] { vars().set(vendor, var, Bytes(16, 0)); }); },
                  EFI_BUFFER_TOO_SMALL, 1 },
                { "deleted between probe and read",
                  [this] { vars().before(Op::Get, var, 1, [this] { vars().remove(vendor, var); }); }, EFI_NOT_FOUND, 1 },
        };
        for (const Row &r : rows)
                for (const Reader &reader : readers) {
                        SCOPED_TRACE(std::string(r.what) + " / " + reader.what);
                        vars().store.clear();
                        // Injected faults outlive the store's contents, so any left over from one
                        // combination are dropped before they can hit the next.
                        vars().faults.clear();
                        vars().set(vendor, var, zeros);
                        // Must follow the set() above, since some stages remove that variable or
                        // arm a hook that changes it later.
                        r.stage();
                        // pool_allocations counts up over the whole test, so only the difference
                        // around the call says anything about this reader.
                        size_t allocations = fw.memory.pool_allocations;
                        Outs outs;
                        EXPECT_EQ(reader.read(outs), r.expected);
                        EXPECT_TRUE(outs.untouched());
                        EXPECT_EQ(fw.memory.pool_allocations - allocations, r.allocations);
                        EXPECT_EQ(fw.memory.outstanding(), 0u);
                }
}

/* A firmware that keeps a variable without bytes answers the size probe with success. */
TEST_F(EfivarsTest, VariableWithoutBytes) {
        // Only the store's own set() can stage this: through SetVariable, a plain write of size 0
        // is a deletion.
        vars().set(vendor, var, {});

        EXPECT_EQ(efivar_get_raw(&vendor, name, nullptr, nullptr), EFI_SUCCESS);
        Outs outs;
        // This counts as success, so the out-parameters are written: the patterns are replaced by
        // a null pointer and size 0. A caller must therefore not take success as proof that there
        // is a buffer.
        EXPECT_EQ(efivar_get_raw(&vendor, name, &outs.data, &outs.size), EFI_SUCCESS);
        EXPECT_EQ(outs.data, nullptr);
        EXPECT_EQ(outs.size, 0u);

        /* No typed value lives in no bytes. */
        for (size_t i = 1; i < ELEMENTSOF(readers); i++) {
                SCOPED_TRACE(readers[i].what);
                Outs o;
                // The typed readers report EFI_NOT_FOUND here, as if the variable were absent, and
                // not the size error they give for other wrong lengths.
                EXPECT_EQ(readers[i].read(o), EFI_NOT_FOUND);
                EXPECT_TRUE(o.untouched());
        }
        // With zero bytes there is nothing to read, so no buffer is allocated and no second call
        // follows. The two raw reads and the five typed ones make 7 probes, which is the 6 readers
        // plus 1 below.
        EXPECT_EQ(fw.memory.pool_allocations, 0u);
        /* Every read stopped at the probe. */
        EXPECT_EQ(vars().count(Op::Get), ELEMENTSOF(readers) + 1);

        // The raw read inside efivar_unset() succeeds for this variable, so it counts as existing
        // and is deleted.
        EXPECT_EQ(efivar_unset(&vendor, name, 0), EFI_SUCCESS);
        EXPECT_FALSE(vars().has(vendor, var));
}

/* ---- shapes ---- */

TEST_F(EfivarsTest, FixedSizeReadersWantTheExactSize) {
        // Longer values are refused just like shorter ones, both with EFI_BUFFER_TOO_SMALL: 8
        // bytes holding 1 are not accepted as a 32-bit 1, although the low half would fit. The
        // value column matters only in the successful rows.
        struct Row {
                Bytes bytes;
                bool u32;
                EFI_STATUS expected;
                uint64_t value;
        } rows[] = {
                { { 0x44, 0x33, 0x22, 0x11 }, true, EFI_SUCCESS, 0x11223344 },
                { le(0xffffffff, 4), true, EFI_SUCCESS, 0xffffffff },
                { { 1, 2, 3 }, true, EFI_BUFFER_TOO_SMALL, 0 },
                { { 1, 2, 3, 4, 5 }, true, EFI_BUFFER_TOO_SMALL, 0 },
                { le(1, 8), true, EFI_BUFFER_TOO_SMALL, 0 },
                { { 8, 7, 6, 5, 4, 3, 2, 1 }, false, EFI_SUCCESS, 0x0102030405060708 },
                { le(0x8000000000000000, 8), false, EFI_SUCCESS, 0x8000000000000000 },
                { le(1, 4), false, EFI_BUFFER_TOO_SMALL, 0 },
                { Bytes(9, 1), false, EFI_BUFFER_TOO_SMALL, 0 },
                { { 1 }, false, EFI_BUFFER_TOO_SMALL, 0 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(::testing::PrintToString(r.bytes) + (r.u32 ? " u32" : " u64"));
                vars().set(vendor, var, r.bytes);
                // Fresh patterns for each row, so that untouched() can prove a refused value never
                // reached the caller.
                Outs o;
                EFI_STATUS err = r.u32 ? efivar_get_uint32_le(&vendor, name, &o.u32) : efivar_get_uint64_le(&vendor, name, &o.u64);
                EXPECT_EQ(err, r.expected);
                if (r.expected == EFI_SUCCESS)
                        EXPECT_EQ(r.u32 ? (uint64_t) o.u32 : o.u64, r.value);
                else
                        EXPECT_TRUE(o.untouched());
                /* Without an out-parameter: the same answer, as a check of existence and shape. */
                EFI_STATUS shape = r.u32 ? efivar_get_uint32_le(&vendor, name, nullptr) : efivar_get_uint64_le(&vendor, name, nullptr);
                // A null out-parameter must not skip the size check, or a caller testing for a
                // valid variable would accept one that it cannot read.
                EXPECT_EQ(shape, r.expected);
                EXPECT_EQ(fw.memory.outstanding(), 0u);
        }
}

// Any non-zero first byte means true, and later bytes are ignored whatever the length: { 0, 1 } is
// false, although it would be non-zero when read as a 16-bit number.
TEST_F(EfivarsTest, BooleanIsTheFirstByte) {
        struct Row {
                Bytes bytes;
                bool value;
        } rows[] = {
                { { 1 }, true }, { { 2 }, true }, { { 0xff }, true }, { { 0 }, false },
                { { 0, 1 }, false }, { { 1, 0 }, true }, { Bytes(100, 0), false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(::testing::PrintToString(r.bytes));
                vars().set(vendor, var, r.bytes);
                // Starts as the opposite of the expected value, so the check also fails if the
                // reader writes nothing.
                bool b = !r.value;
                EXPECT_EQ(efivar_get_boolean_u8(&vendor, name, &b), EFI_SUCCESS);
                EXPECT_EQ(b, r.value);
                EXPECT_EQ(efivar_get_boolean_u8(&vendor, name, nullptr), EFI_SUCCESS);
                EXPECT_EQ(fw.memory.outstanding(), 0u);
        }
}

TEST_F(EfivarsTest, StringReaderTerminatesAndRefusesOddSizes) {
        // Only the last 16-bit unit decides whether a terminator is added. For { 'a', 0, 'b' } in
        // units, the last is 'b', so the 6 bytes are copied into 8 with a NUL appended, despite
        // the earlier NUL. With a final NUL the read's buffer is handed out as it is. An odd byte
        // count is found only after the read, hence one allocation, which is freed again.
        struct Row {
                const char *what;
                Bytes bytes;
                EFI_STATUS expected;
                std::u16string text;   /* up to the first NUL */
                size_t buffer;         /* bytes of the string handed out */
                size_t allocations;    /* 1: the read's own buffer handed out; 2: a terminated copy */
        } rows[] = {
                { "two letters with NUL", text16("ab"), EFI_SUCCESS, u"ab", 6, 1 },
                { "two letters without NUL", text16("ab", false), EFI_SUCCESS, u"ab", 6, 2 },
                { "only a NUL", { 0, 0 }, EFI_SUCCESS, u"", 2, 1 },
                { "one letter without NUL", { 'x', 0 }, EFI_SUCCESS, u"x", 4, 2 },
                { "earlier NUL kept as stored", { 'a', 0, 0, 0, 'b', 0 }, EFI_SUCCESS, u"a", 8, 2 },
                { "earlier and final NUL", { 'a', 0, 0, 0, 'b', 0, 0, 0 }, EFI_SUCCESS, u"a", 8, 1 },
                { "non-ASCII unit", { 0x2d, 0x4e }, EFI_SUCCESS, u"\u4e2d", 4, 2 },
                { "5 bytes", { 'a', 0, 'b', 0, 0 }, EFI_INVALID_PARAMETER, u"", 0, 1 },
                { "1 byte", { 'a' }, EFI_INVALID_PARAMETER, u"", 0, 1 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                vars().set(vendor, var, r.bytes);
                size_t before = fw.memory.pool_allocations;
                Outs o;
                // ASSERT and not EXPECT: if a read fails that should have worked, str still holds
                // its pattern, and the checks below would follow an invalid pointer.
                ASSERT_EQ(efivar_get_str16(&vendor, name, &o.str), r.expected);
                EXPECT_EQ(fw.memory.pool_allocations - before, r.allocations);
                if (r.expected == EFI_SUCCESS) {
                        // The conversion stops at the first NUL, so this compares the text a
                        // caller sees; the size check after it covers what lies behind.
                        EXPECT_EQ(std::u16string(o.str), r.text);
                        EXPECT_EQ(pool_size(o.str), r.buffer);
                        // The size is in bytes and the index in units: a buffer of 8 bytes has its
                        // last unit at index 3.
                        EXPECT_EQ(o.str[r.buffer / 2 - 1], 0);
                        /* What the read left is exactly the handed-out string. */
                        EXPECT_EQ(fw.memory.outstanding(), 1u);
                        // Freed before the call without an out-parameter, so that the final count
                        // of 0 shows that call cleaned up after itself.
                        free_pool(o.str);
                } else
                        EXPECT_TRUE(o.untouched());
                EXPECT_EQ(efivar_get_str16(&vendor, name, nullptr), r.expected);
                EXPECT_EQ(fw.memory.outstanding(), 0u);
        }
}

TEST_F(EfivarsTest, DecimalReaderAcceptsOnlyPlainNumbers) {
        // The whole text must be digits and the value must fit in 64 bits. Leading zeros are fine
        // and the terminator is optional, but blanks, signs, prefixes and trailing letters are
        // refused, and so is text without digits. 2^64 must be an error instead of wrapping to 0;
        // it has 20 digits just like UINT64_MAX, so counting digits would not be enough.
        struct Row {
                Bytes bytes;
                EFI_STATUS expected;
                uint64_t value;
        } rows[] = {
                { text16("0"), EFI_SUCCESS, 0 },
                { text16("42"), EFI_SUCCESS, 42 },
                { text16("007"), EFI_SUCCESS, 7 },
                { text16("42", false), EFI_SUCCESS, 42 },
                { text16(std::to_string(UINT64_MAX)), EFI_SUCCESS, UINT64_MAX },
                { text16("18446744073709551616"), EFI_INVALID_PARAMETER, 0 }, /* 2^64 */
                { text16("99999999999999999999"), EFI_INVALID_PARAMETER, 0 },
                { text16(""), EFI_INVALID_PARAMETER, 0 },
                { text16("12 "), EFI_INVALID_PARAMETER, 0 },
                { text16(" 12"), EFI_INVALID_PARAMETER, 0 },
                { text16("-1"), EFI_INVALID_PARAMETER, 0 },
                { text16("+1"), EFI_INVALID_PARAMETER, 0 },
                { text16("12a"), EFI_INVALID_PARAMETER, 0 },
                { text16("0x10"), EFI_INVALID_PARAMETER, 0 },
                { { '1', 0, '2' }, EFI_INVALID_PARAMETER, 0 }, /* odd size */
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(::testing::PrintToString(r.bytes));
                vars().set(vendor, var, r.bytes);
                Outs o;
                EXPECT_EQ(efivar_get_uint64_str16(&vendor, name, &o.u64), r.expected);
                if (r.expected == EFI_SUCCESS)
                        EXPECT_EQ(o.u64, r.value);
                else
                        EXPECT_TRUE(o.untouched());
                // Same verdict without an out-parameter: the text is still parsed, so a null
                // pointer gives a validity check.
                EXPECT_EQ(efivar_get_uint64_str16(&vendor, name, nullptr), r.expected);
                EXPECT_EQ(fw.memory.outstanding(), 0u);
        }
}

// The three writes reuse one variable. That works because they all pass flags 0, so the stored
// attributes stay at 0x6 and each write replaces the previous contents whatever their length.
TEST_F(EfivarsTest, WrittenValuesReadBack) {
        ASSERT_EQ(efivar_set_uint64_str16(&vendor, name, 18446744073709551615ULL, 0), EFI_SUCCESS);
        uint64_t u = 0;
        EXPECT_EQ(efivar_get_uint64_str16(&vendor, name, &u), EFI_SUCCESS);
        EXPECT_EQ(u, UINT64_MAX);

        ASSERT_EQ(efivar_set_uint32_le(&vendor, name, 0xa1b2c3d4, 0), EFI_SUCCESS);
        uint32_t u32 = 0;
        EXPECT_EQ(efivar_get_uint32_le(&vendor, name, &u32), EFI_SUCCESS);
        EXPECT_EQ(u32, 0xa1b2c3d4u);

        ASSERT_EQ(efivar_set_str16(&vendor, name, u"hello", 0), EFI_SUCCESS);
        char16_t *s = nullptr;
        EXPECT_EQ(efivar_get_str16(&vendor, name, &s), EFI_SUCCESS);
        EXPECT_EQ(std::u16string(s), u"hello");
        free_pool(s);
}

/* ---- time stamps and OsIndicationsSupported ---- */

TEST_F(EfivarsTest, TimeStampIsVolatileDecimalText) {
        // A non-zero usec is written as given and the clock is not needed. Zero asks for the
        // current time, computed as counter / frequency in microseconds: 72000000 ticks at 24 MHz
        // are 3 s, stored as "3000000". A counter that reads 0 counts as no clock, even with a
        // valid frequency.
        struct Row {
                uint64_t usec;
                uint64_t counter, frequency; /* the clock, consulted for 0 */
                bool written;
                std::string text;
        } rows[] = {
                { 1234567, 0, 0, true, "1234567" },
                { UINT64_MAX, 0, 0, true, std::to_string(UINT64_MAX) },
                { 0, 0, 1000000, false, "" },               /* no usable clock */
                { 0, 5000000, 1000000, true, "5000000" },   /* 5 s at 1 MHz */
                { 0, 24000000 * 3ULL, 24000000, true, "3000000" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.usec);
                vars().store.clear();
                vars().calls.clear();
                // A global that lives outside the fake firmware. It is reset so that a frequency
                // left by one row is not used for the next, which sets another.
                counter_frequency = 0;
                fw.timer.counter = r.counter;
                fw.timer.frequency = r.frequency;
                efivar_set_time_usec(&vendor, name, r.usec);
                if (!r.written) {
                        // Without a time nothing is attempted at all, not even a write of "0",
                        // which a reader could mistake for a real time stamp.
                        EXPECT_TRUE(vars().calls.empty());
                        continue;
                }
                auto v = vars().get(vendor, var);
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(v->data, text16(r.text));
                // Bits 0x2 and 0x4 without 0x1: the running system can read the time stamp, but it
                // does not outlast a reset.
                EXPECT_EQ(v->attributes, 0x6u);
        }
}

// The failure is not visible to the caller, and the single Set call shows that the write was tried
// once and not repeated.
TEST_F(EfivarsTest, TimeStampWriteFailureIsSwallowed) {
        vars().fail(Op::Set, var, EFI_WRITE_PROTECTED);
        efivar_set_time_usec(&vendor, name, 99);
        EXPECT_EQ(vars().count(Op::Set, var), 1u);
        EXPECT_FALSE(vars().has(vendor, var));
}

TEST_F(EfivarsTest, OsIndicationsSupported) {
        // The function returns a plain number and no status, so anything but a readable value of
        // exactly 8 bytes under the global vendor becomes 0, meaning no bit is supported. A caller
        // cannot tell an absent variable from a failed read.
        struct Row {
                const char *what;
                std::function<void()> stage;
                uint64_t expected;
        } rows[] = {
                { "absent", [] {}, 0 },
                { "8 bytes", [this] { vars().set(EfiGlobalVariableGuid, u"OsIndicationsSupported", le(0x41, 8)); }, 0x41 },
                { "all bits", [this] { vars().set(EfiGlobalVariableGuid, u"OsIndicationsSupported", Bytes(8, 0xff)); },
                  UINT64_MAX },
                { "4 bytes", [this] { vars().set(EfiGlobalVariableGuid, u"OsIndicationsSupported", le(1, 4)); }, 0 },
                { "9 bytes", [this] { vars().set(EfiGlobalVariableGuid, u"OsIndicationsSupported", Bytes(9, 1)); }, 0 },
                { "under another vendor", [this] { vars().set(vendor, u"OsIndicationsSupported", le(1, 8)); }, 0 },
                { "unreadable",
                  [this] {
                          vars().set(EfiGlobalVariableGuid, u"OsIndicationsSupported", le(1, 8));
                          // One matching call is let through, so the probe still reports 8 bytes
                          // and the read that follows fails. The valid value stored before it
                          // proves that the 0 comes from the failure.
                          vars().fail(Op::Get, u"OsIndicationsSupported", EFI_DEVICE_ERROR, 1);
                  },
                  0 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                vars().store.clear();
                vars().faults.clear();
                vars().calls.clear();
                r.stage();
                EXPECT_EQ(read_os_indications_supported(), r.expected);
                // ASSERT, because the checks below index the first entry.
                ASSERT_FALSE(vars().calls.empty());
                // Checked in all rows, since with no variable present the result would be 0 under
                // the wrong vendor or name too.
                EXPECT_TRUE(efi_guid_equal(&vars().calls[0].vendor, &EfiGlobalVariableGuid));
                EXPECT_EQ(vars().calls[0].name, u"OsIndicationsSupported");
                EXPECT_EQ(vars().count(Op::Set), 0u);
                EXPECT_EQ(fw.memory.outstanding(), 0u);
        }
}

/* ---- misuse ---- */

std::string assertion_line(const std::string &expr, const std::string &function) {
        // The result is a regular expression. Both arguments go in unescaped, so a caller must
        // escape special characters itself, as the buf check below does with its two bars. Line
        // numbers match any digits, so moving code within the sources does not break the tests.
        return "src/boot/log\\.cpp:[0-9]+@efi_assert: trelvex-boot: Assertion '" + expr +
               "' failed at src/boot/efivars\\.cpp:[0-9]+@" + function + ", halting\\.\r\n";
}

TEST_F(EfivarsTest, NullVendorNameOrBufferHalts) {
        const EFI_GUID *v = &vendor;
        const char16_t *n = name;
        // The function column is also the name expected in the message. Each function must
        // therefore check its own arguments before it delegates: if efivar_set_uint32_le() left
        // the check to efivar_set_raw(), the message would name the wrong function and the row
        // would fail.
        struct Row {
                const char *function;
                std::function<void(const EFI_GUID *, const char16_t *)> call;
        } rows[] = {
                { "efivar_set_raw", [](auto g, auto s) { efivar_set_raw(g, s, "x", 1, 0); } },
                { "efivar_set_str16", [](auto g, auto s) { efivar_set_str16(g, s, u"x", 0); } },
                { "efivar_set_uint64_str16", [](auto g, auto s) { efivar_set_uint64_str16(g, s, 1, 0); } },
                { "efivar_set_uint32_le", [](auto g, auto s) { efivar_set_uint32_le(g, s, 1, 0); } },
                { "efivar_set_uint64_le", [](auto g, auto s) { efivar_set_uint64_le(g, s, 1, 0); } },
                { "efivar_unset", [](auto g, auto s) { efivar_unset(g, s, 0); } },
                { "efivar_get_raw", [](auto g, auto s) { efivar_get_raw(g, s, nullptr, nullptr); } },
                { "efivar_get_str16", [](auto g, auto s) { efivar_get_str16(g, s, nullptr); } },
                { "efivar_get_uint64_str16", [](auto g, auto s) { efivar_get_uint64_str16(g, s, nullptr); } },
                { "efivar_get_uint32_le", [](auto g, auto s) { efivar_get_uint32_le(g, s, nullptr); } },
                { "efivar_get_uint64_le", [](auto g, auto s) { efivar_get_uint64_le(g, s, nullptr); } },
                { "efivar_get_boolean_u8", [](auto g, auto s) { efivar_get_boolean_u8(g, s, nullptr); } },
                { "efivar_set_time_usec", [](auto g, auto s) { efivar_set_time_usec(g, s, 1); } },
        };
        // With both arguments null the message must name the vendor, which fixes the order of the
        // two checks.
        struct Misuse {
                const EFI_GUID *vendor;
                const char16_t *name;
                const char *expr;
        } misuses[] = { { nullptr, n, "vendor" }, { v, nullptr, "name" }, { nullptr, nullptr, "vendor" } };
        for (const Row &r : rows)
                for (const Misuse &m : misuses) {
                        SCOPED_TRACE(std::string(r.function) + " " + m.expr);
                        // A separate firmware for each case, so that its console text and its call
                        // log hold only what this one misuse produced.
                        fake::Firmware world;
                        world.activate();
                        EXPECT_TRUE(world.run_to_halt([&] { r.call(m.vendor, m.name); }));
                        // The match must cover all of the light red text, so a second error line
                        // or a different message also fails. The full console text is printed to
                        // help then.
                        EXPECT_TRUE(std::regex_match(world.con_out.text_in(EFI_LIGHTRED),
                                                     std::regex(assertion_line(m.expr, r.function))))
                                << world.con_out.text();
                        // The halt has to come before the firmware is asked anything, so a bad
                        // pointer is never passed on to it.
                        EXPECT_TRUE(world.variables.calls.empty());
                        world.deactivate();
                }

        fake::Firmware world;
        world.activate();
        // A null buffer is refused only together with a non-zero size. With size 0 it is a valid
        // deletion, as the table of deletions shows.
        EXPECT_TRUE(world.run_to_halt([] { efivar_set_raw(&vendor, name, nullptr, 1, 0); }));
        EXPECT_TRUE(std::regex_match(world.con_out.text_in(EFI_LIGHTRED),
                                     std::regex(assertion_line("buf \\|\\| size == 0", "efivar_set_raw"))))
                << world.con_out.text();
        EXPECT_TRUE(world.variables.calls.empty());
        world.deactivate();
        // The worlds above took over as the active firmware in turn, so the fixture's own one is
        // put back before the test ends.
        fw.activate();
}

/* ---- the fake store itself, which the tests above rely on ---- */

class FakeVariablesTest : public FirmwareTest {
protected:
        Variables &vars() { return fw.variables; }
};

TEST_F(FakeVariablesTest, GetVariableReportsSizesAsEdk2Does) {
        vars().set(vendor, var, { 1, 2, 3, 4 }, 0x7);
        // The stored size is reported in each of these rows, whatever the status: 0 and 3 grow to
        // 4, and 16 shrinks to 4. A null buffer is fine while the size is too small, which is how
        // a probe works, but it is an error once the size would suffice.
        struct Row {
                const char *what;
                UINTN size;
                bool buffer, attributes;
                EFI_STATUS expected;
                UINTN size_after;
        } rows[] = {
                { "probe", 0, false, false, EFI_BUFFER_TOO_SMALL, 4 },
                { "probe with attributes", 0, false, true, EFI_BUFFER_TOO_SMALL, 4 },
                { "short buffer", 3, true, false, EFI_BUFFER_TOO_SMALL, 4 },
                { "exact buffer", 4, true, true, EFI_SUCCESS, 4 },
                { "larger buffer", 16, true, false, EFI_SUCCESS, 4 },
                { "size without buffer", 4, false, false, EFI_INVALID_PARAMETER, 4 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                // 16 is the largest size in the table, so the buffer is big enough for any row
                // that passes it.
                uint8_t buf[16] = {};
                UINT32 attrs = 0;
                UINTN size = r.size;
                EXPECT_EQ(RT->GetVariable(name, &vendor, r.attributes ? &attrs : nullptr, &size, r.buffer ? buf : nullptr),
                          r.expected);
                EXPECT_EQ(size, r.size_after);
                // Attributes are filled in even when the buffer is too small, so this check does
                // not depend on the status.
                if (r.attributes)
                        EXPECT_EQ(attrs, 0x7u);
                if (r.expected == EFI_SUCCESS)
                        EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{ 1, 2, 3, 4 }));
        }
        // Ample room, so the statuses below can come only from the lookup or from the null
        // argument.
        UINTN size = 16;
        uint8_t buf[16];
        EXPECT_EQ(RT->GetVariable(u"Other", &vendor, nullptr, &size, buf), EFI_NOT_FOUND);
        EXPECT_EQ(RT->GetVariable(name, &other_vendor, nullptr, &size, buf), EFI_NOT_FOUND);
        EXPECT_EQ(RT->GetVariable(nullptr, &vendor, nullptr, &size, buf), EFI_INVALID_PARAMETER);
        EXPECT_EQ(RT->GetVariable(name, nullptr, nullptr, &size, buf), EFI_INVALID_PARAMETER);
        EXPECT_EQ(RT->GetVariable(name, &vendor, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
}

TEST_F(FakeVariablesTest, SetVariableAttributeAndDeletionRules) {
        static const uint8_t data[] = { 7, 8 };
        // Bit 0x4 needs 0x2, so 0x4 and 0x5 are refused. Attributes without any access bit delete,
        // even when data is passed. Bit 0x40 appends: { 1 } plus { 7, 8 } gives { 1, 7, 8 }. It
        // also changes the meaning of size 0, which then leaves the variable alone instead of
        // deleting it.
        struct Row {
                const char *what;
                bool exists; /* beforehand, with attributes 0x6 */
                uint32_t attributes;
                UINTN size;
                const void *buf;
                EFI_STATUS expected;
                bool exists_after;
                Bytes bytes_after;
        } rows[] = {
                { "create", false, 0x6, 2, data, EFI_SUCCESS, true, { 7, 8 } },
                { "replace", true, 0x6, 1, data, EFI_SUCCESS, true, { 7 } },
                { "size 0 deletes", true, 0x6, 0, nullptr, EFI_SUCCESS, false, {} },
                { "no access bits delete", true, 0, 2, data, EFI_SUCCESS, false, {} },
                { "deleting nothing", false, 0x6, 0, nullptr, EFI_NOT_FOUND, false, {} },
                { "runtime without boot-service", false, 0x4, 2, data, EFI_INVALID_PARAMETER, false, {} },
                { "non-volatile without boot-service", false, 0x5, 2, data, EFI_INVALID_PARAMETER, false, {} },
                { "other attributes than stored", true, 0x7, 2, data, EFI_INVALID_PARAMETER, true, { 1 } },
                { "unknown attribute bit", false, 0x106, 2, data, EFI_INVALID_PARAMETER, false, {} },
                { "size without data", false, 0x6, 2, nullptr, EFI_INVALID_PARAMETER, false, {} },
                { "append", true, 0x46, 2, data, EFI_SUCCESS, true, { 1, 7, 8 } },
                { "append of nothing", true, 0x46, 0, nullptr, EFI_SUCCESS, true, { 1 } },
                { "append creates", false, 0x46, 1, data, EFI_SUCCESS, true, { 7 } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.what);
                vars().store.clear();
                if (r.exists)
                        vars().set(vendor, var, { 1 }, 0x6);
                EXPECT_EQ(RT->SetVariable(name, &vendor, r.attributes, r.size, r.buf), r.expected);
                auto v = vars().get(vendor, var);
                // ASSERT, so that the contents are compared only if the variable's presence is as
                // expected.
                ASSERT_EQ(v.has_value(), r.exists_after);
                if (v) {
                        EXPECT_EQ(v->data, r.bytes_after);
                        // Holds for the append rows too: 0x40 is an instruction for that one write
                        // and is not kept with the variable.
                        EXPECT_EQ(v->attributes, 0x6u);
                }
                // Refused calls are logged with their status as well, so tests can count attempts
                // and not just successes.
                EXPECT_EQ(vars().calls.back().result, r.expected);
        }
        EXPECT_EQ(RT->SetVariable(u"", &vendor, 0x6, 2, data), EFI_INVALID_PARAMETER);
        EXPECT_EQ(RT->SetVariable(name, nullptr, 0x6, 2, data), EFI_INVALID_PARAMETER);
}

TEST_F(FakeVariablesTest, GetNextVariableNameWalksCreationOrder) {
        // Neither the names nor the vendors are in sorted order, so a walk that sorted or grouped
        // them would give another sequence.
        vars().set(vendor, u"B", { 1 });
        vars().set(other_vendor, u"LongerName", { 1 });
        vars().set(vendor, u"A", { 1 });

        std::vector<std::pair<std::u16string, bool>> seen; /* name, under `vendor` */
        // Four units hold "B" and its NUL but not "LongerName", which needs 11 units or 22 bytes.
        // That forces the path that grows the buffer. The leading zero unit is the empty name that
        // starts a walk.
        char16_t buf[4] = { 0 };
        UINTN capacity = sizeof(buf);
        std::vector<char16_t> big;
        char16_t *cur = buf;
        // Name and GUID together are the position in the walk. The call overwrites both with the
        // next variable, so the same g must be passed along from step to step.
        EFI_GUID g{};
        for (;;) {
                // Set anew for each call, because the firmware overwrites it with the length of
                // the name it found or needs.
                UINTN size = capacity;
                EFI_STATUS err = RT->GetNextVariableName(&size, cur, &g);
                if (err == EFI_BUFFER_TOO_SMALL) {
                        /* Grow, keeping the previous name as the walk's position. */
                        EXPECT_EQ(size, sizeof(u"LongerName"));
                        // The size is in bytes and the vector counts 16-bit units, so 22 becomes
                        // 11.
                        big.assign(size / 2, 0);
                        // The extra 1 copies the terminator. Without the previous name in the new
                        // buffer, the repeated call would not continue after "B".
                        std::copy(cur, cur + std::char_traits<char16_t>::length(cur) + 1, big.begin());
                        cur = big.data();
                        capacity = size;
                        continue;
                }
                if (err == EFI_NOT_FOUND)
                        break;
                ASSERT_EQ(err, EFI_SUCCESS);
                // The name is copied into a string here, because the next call overwrites the
                // buffer that cur points to.
                seen.push_back({ cur, efi_guid_equal(&g, &vendor) });
        }
        EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, bool>>{ { u"B", true }, { u"LongerName", false }, { u"A", true } }));

        /* A position that names no variable is refused. */
        char16_t gone[] = u"Gone";
        UINTN size = sizeof(gone);
        // EFI_INVALID_PARAMETER and not EFI_NOT_FOUND, which marks the end of a walk: a loop whose
        // current variable was deleted must not believe that it is finished.
        EXPECT_EQ(RT->GetNextVariableName(&size, gone, &g), EFI_INVALID_PARAMETER);
}

TEST_F(FakeVariablesTest, InjectionCountsMatchingCallsOnly) {
        vars().set(vendor, var, { 1 });
        vars().set(vendor, u"Other", { 1 });
        // The arguments after the status are the number of matching calls to let through, the
        // number to fail after that, and the vendor to match. Here the first matching call passes,
        // the second and third fail, and the fourth passes again.
        vars().fail(Op::Get, var, EFI_DEVICE_ERROR, 1, 2, vendor);
        UINT8 b;
        // One byte is exactly the size of the stored values, so without an injected fault the call
        // succeeds directly and each use is a single Get.
        auto get = [&](const char16_t *n, const EFI_GUID *g) {
                UINTN size = 1;
                return RT->GetVariable(n, g, nullptr, &size, &b);
        };
        EXPECT_EQ(get(u"Other", &vendor), EFI_SUCCESS);           /* other name: not counted */
        EXPECT_EQ(get(name, &other_vendor), EFI_NOT_FOUND);       /* other vendor: not counted */
        EXPECT_EQ(get(name, &vendor), EFI_SUCCESS);               /* skipped */
        EXPECT_EQ(get(name, &vendor), EFI_DEVICE_ERROR);
        EXPECT_EQ(get(name, &vendor), EFI_DEVICE_ERROR);
        EXPECT_EQ(get(name, &vendor), EFI_SUCCESS);               /* spent */
        // The count ignores both vendor and outcome: one call under the other vendor and four
        // under this one, including the two that failed. The call for the other name is left out.
        EXPECT_EQ(vars().count(Op::Get, var), 5u);
}

} // namespace
