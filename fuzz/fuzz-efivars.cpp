/* Every typed reader of firmware variables over the fake variable store: raw bytes, UTF-16
 * strings, decimal text, little-endian numbers, booleans and the firmware's
 * "OsIndicationsSupported", on a value of any size, absent or empty, and on a value that changes
 * between the size probe and the read, or whose read fails. Each answer is compared with a model
 * written here.
 *
 * Input: one byte of switches, one that splits the rest into the stored value and the value it
 * changes to, then the bytes. */
#include "efivars.h"
#include "fuzz-world.h"

// Every reader except OsIndications is run under this vendor GUID; that one is given
// EfiGlobalVariableGuid, because read_os_indications_supported() takes no vendor or name.
static const EFI_GUID VENDOR = { 0x6c1b7e3a, 0x52f4, 0x4d0e, { 0x9a, 0x77, 0x1e, 0x0c, 0x38, 0xb5, 0x4f, 0x21 } };
static const char16_t *const NAME = u"FuzzValue";

enum class Reader { Raw, Str16, Uint64Str16, Uint32Le, Uint64Le, Boolean, OsIndications };

// One shape for all readers, so that a single comparison serves them: whatever a reader does not
// produce stays empty or 0 both in the model's answer and in the real one.
struct Answer {
        EFI_STATUS status;
        std::vector<uint8_t> raw; /* Raw: the bytes */
        std::u16string text;     /* Str16 */
        uint64_t number = 0;     /* the numbers and the boolean */
};

// Strict decimal: digits only, so a sign, a space or an empty string gives nothing, while leading
// zeros are accepted.
static std::optional<uint64_t> decimal(const std::u16string &s) {
        if (s.empty())
                return std::nullopt;
        uint64_t v = 0;
        for (char16_t c : s) {
                // The bound is tested before multiplying, since v * 10 could wrap. With v =
                // 1844674407370955161 a final 5 passes and gives UINT64_MAX; a final 6 lowers the
                // bound to 1844674407370955160 and is refused.
                if (c < u'0' || c > u'9' || v > (UINT64_MAX - (c - u'0')) / 10)
                        return std::nullopt;
                v = v * 10 + (c - u'0');
        }
        return v;
}

/* What a reader answers for the value it reads; absent is nothing. */
static Answer model(Reader r, const std::optional<std::vector<uint8_t>> &value) {
        // This reader has no status to report, so every failure of the 64-bit read, whether
        // absent, empty or of the wrong size, turns into success with the number 0.
        if (r == Reader::OsIndications) {
                Answer a = model(Reader::Uint64Le, value);
                return { EFI_SUCCESS, {}, {}, a.status == EFI_SUCCESS ? a.number : 0 };
        }
        if (!value)
                return { EFI_NOT_FOUND };
        const std::vector<uint8_t> &v = *value;
        // Must stay ahead of the empty test: a present value without bytes is a success for the
        // raw reader, but counts as not found for the typed ones.
        if (r == Reader::Raw)
                return { EFI_SUCCESS, v };
        if (v.empty())
                return { EFI_NOT_FOUND };
        switch (r) {
        case Reader::Str16:
        case Reader::Uint64Str16: {
                // An odd byte count cannot be whole UTF-16 units, and is refused before any text
                // is looked at.
                if (v.size() % 2 != 0)
                        return { EFI_INVALID_PARAMETER };
                std::u16string s;
                for (size_t i = 0; i < v.size(); i += 2)
                        s += (char16_t) fuzz_le(v.data() + i, 2);
                // Text ends at the first NUL, and without one substr() keeps everything. The bytes
                // 34 00 32 00 00 00 39 00 give "42".
                s = s.substr(0, s.find(u'\0'));
                if (r == Reader::Str16)
                        return { EFI_SUCCESS, {}, s };
                std::optional<uint64_t> n = decimal(s);
                // A value that starts with a NUL unit has bytes but no digits, so it is an invalid
                // parameter and not "not found".
                return n ? Answer{ EFI_SUCCESS, {}, {}, *n } : Answer{ EFI_INVALID_PARAMETER };
        }
        case Reader::Uint32Le:
        case Reader::Uint64Le: {
                size_t width = r == Reader::Uint32Le ? 4 : 8;
                // The size must match exactly: a value that is too long gets the same status as
                // one that is too short.
                if (v.size() != width)
                        return { EFI_BUFFER_TOO_SMALL };
                return { EFI_SUCCESS, {}, {}, fuzz_le(v.data(), width) };
        }
        default:
                // Only the first byte decides, whatever the length: 00 01 is false and 02 is true.
                return { EFI_SUCCESS, {}, {}, v[0] != 0 };
        }
}

// Calls the real reader with its outputs preset to marker values, which must still be there after
// a failure. steady says that nothing alters or fails the variable between calls, so a repeated
// read has to agree.
static Answer run(Reader r, const EFI_GUID *vendor, const char16_t *name, bool steady) {
        Answer a{};
        switch (r) {
        case Reader::Raw: {
                void *data = (void *) 0x1;
                size_t size = 0x5a5a;
                a.status = efivar_get_raw(vendor, name, &data, &size);
                if (a.status == EFI_SUCCESS) {
                        // An empty value may come back with or without a buffer; only a nonzero
                        // size requires one.
                        FUZZ_CHECK(size == 0 || data != nullptr);
                        a.raw.assign((const uint8_t *) data, (const uint8_t *) data + size);
                        free_pool(data);
                } else
                        FUZZ_CHECK(data == (void *) 0x1 && size == 0x5a5a);
                /* The existence test reads the same way, while the store stands still. */
                EFI_STATUS again = efivar_get_raw(vendor, name, nullptr, nullptr);
                if (steady)
                        FUZZ_CHECK(again == a.status);
                break;
        }
        case Reader::Str16: {
                char16_t *s = (char16_t *) 0x1;
                a.status = efivar_get_str16(vendor, name, &s);
                if (a.status == EFI_SUCCESS) {
                        a.text = s;
                        free_pool(s);
                } else
                        FUZZ_CHECK(s == (char16_t *) 0x1);
                break;
        }
        case Reader::Uint64Str16:
                a.number = 0x5a5a;
                a.status = efivar_get_uint64_str16(vendor, name, &a.number);
                if (a.status != EFI_SUCCESS)
                        FUZZ_CHECK(a.number == 0x5a5a);
                break;
        case Reader::Uint32Le: {
                uint32_t v = 0x5a5a;
                a.status = efivar_get_uint32_le(vendor, name, &v);
                FUZZ_CHECK(a.status == EFI_SUCCESS || v == 0x5a5a);
                a.number = v;
                break;
        }
        case Reader::Uint64Le:
                a.number = 0x5a5a;
                a.status = efivar_get_uint64_le(vendor, name, &a.number);
                if (a.status != EFI_SUCCESS)
                        FUZZ_CHECK(a.number == 0x5a5a);
                break;
        case Reader::Boolean: {
                // Starts as true so that a failing reader that cleared it would be noticed.
                bool b = true;
                a.status = efivar_get_boolean_u8(vendor, name, &b);
                FUZZ_CHECK(a.status == EFI_SUCCESS || b);
                a.number = b;
                break;
        }
        case Reader::OsIndications:
                a.status = EFI_SUCCESS;
                a.number = read_os_indications_supported();
                break;
        }
        return a;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        fake::Firmware &fw = world.fw;
        if (size < 2)
                return 0;
        // Bit 0 leaves the variable absent, bits 1 and 2 choose the change, bit 3 asks for a
        // failure and bit 4 says at which call. 0x1a, for example, stores the value, changes it
        // before the second call and fails that call.
        uint8_t sw = data[0];
        // Clamped to the bytes that are left: with 10 bytes of input and a split byte of 200, all
        // 8 go to the stored value and the changed one is empty.
        size_t split = std::min<size_t>(data[1], size - 2);
        std::vector<uint8_t> stored(data + 2, data + 2 + split), changed(data + 2 + split, data + size);

        static const Reader readers[] = { Reader::Raw,      Reader::Str16,   Reader::Uint64Str16,  Reader::Uint32Le,
                                          Reader::Uint64Le, Reader::Boolean, Reader::OsIndications };
        for (Reader r : readers) {
                bool global = r == Reader::OsIndications;
                const EFI_GUID *vendor = global ? &EfiGlobalVariableGuid : &VENDOR;
                const char16_t *name = global ? u"OsIndicationsSupported" : NAME;

                // Each reader starts from a fresh store, since the change made during the previous
                // one may have replaced or removed the value.
                fw.variables.store.clear();
                fw.variables.faults.clear();
                bool absent = sw & 1;
                if (!absent)
                        fw.variables.set(*vendor, name, stored);

                /* What the read sees: the stored value, or what it changed into after the size
                 * probe (which only a value with bytes is read past). */
                std::optional<std::vector<uint8_t>> seen;
                if (!absent)
                        seen = stored;
                Answer want;
                // An absent or empty value ends at the size probe, so a change or failure set for
                // the second call has no effect on it.
                bool read_follows = !absent && !stored.empty();
                uint8_t change = (sw >> 1) & 3;
                if (change != 0 && read_follows) {
                        // Index 1 is the second Get, counted from 0 like fail_at, so the change
                        // lands between probe and read. 1 and 2 both store the changed bytes; 3
                        // removes the variable.
                        fw.variables.before(fake::Variables::Op::Get, name, 1, [&fw, vendor, name, change, changed] {
                                if (change == 3)
                                        fw.variables.remove(*vendor, name);
                                else
                                        fw.variables.set(*vendor, name, changed);
                        });
                        if (change == 3)
                                seen.reset();
                        else
                                seen = changed;
                }
                /* A read that fails: the probe (0) or the read (1). */
                bool fails = (sw & 8) != 0;
                size_t fail_at = (sw >> 4) & 1;
                if (fails)
                        fw.variables.fail(fake::Variables::Op::Get, name, EFI_DEVICE_ERROR, fail_at);

                // A failure that is reached outranks any change. The model of an absent value
                // supplies the empty payload, and only its status is replaced. Without a failure,
                // growth from 4 to 6 bytes is too small, while shrinking to 2 is judged as a
                // 2-byte value.
                if (fails && (fail_at == 0 || read_follows))
                        want = model(r, std::nullopt), want.status = global ? EFI_SUCCESS : EFI_DEVICE_ERROR;
                else if (change != 0 && read_follows && change != 3 && changed.size() > stored.size())
                        /* Grown past the probe's size: the read is too small and says so. */
                        want = global ? Answer{ EFI_SUCCESS } : Answer{ EFI_BUFFER_TOO_SMALL };
                else if (change != 0 && read_follows && change != 3 && changed.empty() && r == Reader::Raw)
                        want = { EFI_SUCCESS };
                else
                        want = model(r, seen);

                Answer got = run(r, vendor, name, change == 0 && !fails);
                if (got.status != want.status) {
                        std::fprintf(stderr, "reader %d: 0x%llx, the model 0x%llx\n", (int) r,
                                     (unsigned long long) got.status, (unsigned long long) want.status);
                        std::abort();
                }
                // Payloads are compared on success only: after a failure the numeric readers still
                // hold their marker, which the model does not reproduce.
                if (got.status == EFI_SUCCESS) {
                        FUZZ_CHECK(got.raw == want.raw);
                        FUZZ_CHECK(got.text == want.text);
                        FUZZ_CHECK(got.number == want.number);
                }
        }
        return 0;
}
