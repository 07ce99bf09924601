/*
 * Reads and writes EFI variables through the firmware's runtime services, converting between
 * stored bytes and strings, numbers or booleans. Setters add a common set of access flags to
 * whatever the caller passes and hand the bytes to SetVariable. Typed getters go through
 * get_value, which uses efivar_get_raw to fetch the bytes into a pool buffer and turns an empty
 * variable into EFI_NOT_FOUND; they then check the size or text before producing a value. Status
 * codes go back to the caller, except in the timestamp setter, which drops them, and the OS
 * indications reader, which maps failure to 0.
 */
#include "efivars.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"
#include "clock.h"

/* Every variable the system writes is reachable after the boot services are gone. */
static constexpr uint32_t ACCESS_FLAGS = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A size of 0 is accepted with a null buf, but under UEFI rules SetVariable with no data and
// ordinary attributes deletes the variable instead of storing an empty one.
EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const char16_t *name, const void *buf, size_t size, uint32_t flags) {
        assert_or_halt(vendor);
        assert_or_halt(name);
        assert_or_halt(buf || size == 0);

        // Callers pass only the extra attributes: with EFI_VARIABLE_NON_VOLATILE the variable
        // survives a reset, with 0 it is volatile.
        return RT->SetVariable(name, vendor, flags | ACCESS_FLAGS, size, buf);
}

EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const char16_t *name, const char16_t *value, uint32_t flags) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        return efivar_set_raw(vendor, name, value, strsize16(value), flags);
}

// The number is stored as decimal text, so 4096 becomes the string "4096"; efivar_get_uint64_str16
// is the matching reader.
EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const char16_t *name, uint64_t value, uint32_t flags) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        char16_t *text = xasprintf("%lu", value);
        EFI_STATUS err = efivar_set_str16(vendor, name, text, flags);
        free_pool(text);
        return err;
}

EFI_STATUS efivar_set_uint32_le(const EFI_GUID *vendor, const char16_t *name, uint32_t value, uint32_t flags) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        uint8_t buf[4];
        // Shifting the bytes out one by one fixes the stored order whatever the CPU's own:
        // 0x12345678 is written as 78 56 34 12.
        for (size_t i = 0; i < sizeof(buf); i++)
                buf[i] = (uint8_t) (value >> (8 * i));
        return RT->SetVariable(name, vendor, flags | ACCESS_FLAGS, sizeof(buf), buf);
}

EFI_STATUS efivar_set_uint64_le(const EFI_GUID *vendor, const char16_t *name, uint64_t value, uint32_t flags) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        uint8_t buf[8];
        for (size_t i = 0; i < sizeof(buf); i++)
                buf[i] = (uint8_t) (value >> (8 * i));
        return RT->SetVariable(name, vendor, flags | ACCESS_FLAGS, sizeof(buf), buf);
}

// An absent variable gives the caller the lookup's error, normally EFI_NOT_FOUND, so callers that
// only want it gone must accept that status.
EFI_STATUS efivar_unset(const EFI_GUID *vendor, const char16_t *name, uint32_t flags) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        /* Asking the firmware to delete an absent variable is not a write worth making. */
        EFI_STATUS err = efivar_get_raw(vendor, name, NULL, NULL);
        if (err != EFI_SUCCESS)
                return err;

        return RT->SetVariable(name, vendor, flags | ACCESS_FLAGS, 0, NULL);
}

// On success the caller owns *ret_data and releases it with free_pool. Either output may be null,
// and passing both as null turns the call into an existence check. On failure neither output is
// touched.
EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const char16_t *name, void **ret_data, size_t *ret_size) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        // The probe offers no room, so a variable with content answers EFI_BUFFER_TOO_SMALL and
        // leaves the needed byte count in size.
        UINTN size = 0;
        EFI_STATUS err = RT->GetVariable(name, vendor, NULL, &size, NULL);
        if (err == EFI_SUCCESS) {
                /* A firmware that keeps a variable without bytes answers the probe itself. There is
                 * nothing to read, and a caller must not be left with a success but no buffer. */
                if (ret_data)
                        *ret_data = NULL;
                if (ret_size)
                        *ret_size = 0;
                return EFI_SUCCESS;
        }
        if (err != EFI_BUFFER_TOO_SMALL)
                return err;

        void *buf = xmalloc(size);
        // size goes in as the buffer's capacity and comes back as the bytes actually read, so a
        // variable that shrank since the probe is still reported with its true length.
        err = RT->GetVariable(name, vendor, NULL, &size, buf);
        if (err != EFI_SUCCESS) {
                /* Also when the variable grew since the probe: the caller decides whether to
                 * read again. */
                free_pool(buf);
                return err;
        }

        if (ret_data)
                *ret_data = buf;
        else
                free_pool(buf);
        if (ret_size)
                *ret_size = size;
        return EFI_SUCCESS;
}

/* The typed readers' common first step: a variable without bytes holds no value of any type. */
static EFI_STATUS get_value(const EFI_GUID *vendor, const char16_t *name, void **ret_data, size_t *ret_size) {
        // The outputs are written only on success, which lets the typed readers leave their own
        // locals uninitialised and return early on error.
        void *data = NULL;
        size_t size = 0;
        EFI_STATUS err = efivar_get_raw(vendor, name, &data, &size);
        if (err != EFI_SUCCESS)
                return err;
        if (size == 0) {
                free_pool(data);
                return EFI_NOT_FOUND;
        }
        *ret_data = data;
        *ret_size = size;
        return EFI_SUCCESS;
}

// The caller owns the returned string and frees it with free_pool. With a null ret the variable is
// still read and its size checked, but nothing is handed out.
EFI_STATUS efivar_get_str16(const EFI_GUID *vendor, const char16_t *name, char16_t **ret) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        void *data;
        size_t size;
        EFI_STATUS err = get_value(vendor, name, &data, &size);
        if (err != EFI_SUCCESS)
                return err;

        // An odd byte count cannot be a whole number of 16-bit units.
        if (size % sizeof(char16_t) != 0) {
                free_pool(data);
                return EFI_INVALID_PARAMETER;
        }
        if (!ret) {
                free_pool(data);
                return EFI_SUCCESS;
        }

        char16_t *s = (char16_t *) data;
        size_t units = size / sizeof(char16_t);
        // get_value has ruled out size 0 and the size is even, so units is at least 1 and this
        // index stays in bounds.
        if (s[units - 1] == 0) {
                *ret = s;
                return EFI_SUCCESS;
        }

        /* Stored without its NUL: hand out a terminated copy. */
        char16_t *copy = (char16_t *) xmalloc(size + sizeof(char16_t));
        // For "abc" stored as 6 bytes, units is 3, the copy has 8 bytes, and the terminator goes
        // into copy[3].
        memcpy(copy, data, size);
        copy[units] = 0;
        free_pool(data);
        *ret = copy;
        return EFI_SUCCESS;
}

EFI_STATUS efivar_get_uint64_str16(const EFI_GUID *vendor, const char16_t *name, uint64_t *ret) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        char16_t *text = NULL;
        EFI_STATUS err = efivar_get_str16(vendor, name, &text);
        if (err != EFI_SUCCESS)
                return err;

        uint64_t value;
        bool ok = parse_number16(text, &value, NULL);
        // The number is already in value, so the text can go before the result is checked,
        // covering both outcomes with one call.
        free_pool(text);
        if (!ok)
                return EFI_INVALID_PARAMETER;

        if (ret)
                *ret = value;
        return EFI_SUCCESS;
}

/* Reads a little-endian number of exactly `width` bytes. */
static EFI_STATUS get_le(const EFI_GUID *vendor, const char16_t *name, size_t width, uint64_t *ret) {
        void *data;
        size_t size;
        EFI_STATUS err = get_value(vendor, name, &data, &size);
        if (err != EFI_SUCCESS)
                return err;

        // A longer variable is refused with the same status as a shorter one, so the value is
        // never cut down or padded.
        if (size != width) {
                free_pool(data);
                return EFI_BUFFER_TOO_SMALL;
        }

        const uint8_t *bytes = (const uint8_t *) data;
        uint64_t value = 0;
        // The widening cast must come before the shift: a byte promotes only to int, too narrow
        // for the shifts of 32 and more that an 8-byte value needs. Bytes 78 56 34 12 give
        // 0x12345678.
        for (size_t i = 0; i < width; i++)
                value |= (uint64_t) bytes[i] << (8 * i);
        free_pool(data);
        *ret = value;
        return EFI_SUCCESS;
}

EFI_STATUS efivar_get_uint32_le(const EFI_GUID *vendor, const char16_t *name, uint32_t *ret) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        uint64_t value;
        // The width of 4 keeps value within 32 bits, so the narrowing cast below loses nothing.
        EFI_STATUS err = get_le(vendor, name, sizeof(uint32_t), &value);
        if (err == EFI_SUCCESS && ret)
                *ret = (uint32_t) value;
        return err;
}

EFI_STATUS efivar_get_uint64_le(const EFI_GUID *vendor, const char16_t *name, uint64_t *ret) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        uint64_t value;
        EFI_STATUS err = get_le(vendor, name, sizeof(uint64_t), &value);
        if (err == EFI_SUCCESS && ret)
                *ret = value;
        return err;
}

EFI_STATUS efivar_get_boolean_u8(const EFI_GUID *vendor, const char16_t *name, bool *ret) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        void *data;
        size_t size;
        EFI_STATUS err = get_value(vendor, name, &data, &size);
        if (err != EFI_SUCCESS)
                return err;

        // Only the first byte counts and any nonzero value is true; extra bytes are ignored.
        // get_value guarantees that this byte exists.
        if (ret)
                *ret = *(const uint8_t *) data != 0;
        free_pool(data);
        return EFI_SUCCESS;
}

// A usec of 0 asks for the current counter time. The stamp is stored as decimal text with no extra
// flags, so it is volatile and lasts until the next reset.
void efivar_set_time_usec(const EFI_GUID *vendor, const char16_t *name, uint64_t usec) {
        assert_or_halt(vendor);
        assert_or_halt(name);

        if (usec == 0)
                usec = counter_time_usec();
        if (usec == 0)
                return; /* no usable clock: better no stamp than a wrong one */

        char16_t *text = xasprintf("%lu", usec);
        (void) efivar_set_str16(vendor, name, text, 0);
        free_pool(text);
}

// A result of 0 can mean that no bits are set, or that the variable is missing, unreadable or not
// 8 bytes long; callers cannot tell these apart.
uint64_t read_os_indications_supported(void) {
        uint64_t value;
        if (efivar_get_uint64_le(&EfiGlobalVariableGuid, u"OsIndicationsSupported", &value) != EFI_SUCCESS)
                return 0;
        return value;
}
