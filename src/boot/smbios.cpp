/* SMBIOS access, as far as the virtual-machine test needs it. */
#include "smbios.h"

#include "efi-string.h"
#include "util.h"

#define SMBIOS_TABLE_GUID \
        EFI_GUID_DEF(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SMBIOS3_TABLE_GUID \
        EFI_GUID_DEF(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94)

static constexpr EFI_GUID Smbios3TableGuid = SMBIOS3_TABLE_GUID;
static constexpr EFI_GUID SmbiosTableGuid = SMBIOS_TABLE_GUID;

static uint32_t rd32(const uint8_t *p) {
        return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

/* The structure table: its address and the bytes it may span. */
static bool smbios_table(const uint8_t **ret_table, size_t *ret_size) {
        const uint8_t *ep = (const uint8_t *) lookup_config_table(&Smbios3TableGuid);
        if (ep && memcmp(ep, "_SM3_", 5) == 0) {
                *ret_size = rd32(ep + 0x0C);
                uint64_t addr = rd32(ep + 0x10) | (uint64_t) rd32(ep + 0x14) << 32;
                *ret_table = (const uint8_t *) PHYSICAL_ADDRESS_TO_POINTER(addr);
                return *ret_table != nullptr;
        }
        ep = (const uint8_t *) lookup_config_table(&SmbiosTableGuid);
        if (ep && memcmp(ep, "_SM_", 4) == 0) {
                *ret_size = (size_t) ep[0x16] | (size_t) ep[0x17] << 8;
                *ret_table = (const uint8_t *) PHYSICAL_ADDRESS_TO_POINTER(rd32(ep + 0x18));
                return *ret_table != nullptr;
        }
        return false;
}

bool smbios_describes_vm(void) {
        const uint8_t *table;
        size_t size;
        if (!smbios_table(&table, &size))
                return false;

        size_t offset = 0;
        /* Each structure: a formatted part of `length` bytes, then strings ending in two NULs. */
        while (size - offset >= 4) {
                const uint8_t *s = table + offset;
                uint8_t type = s[0], length = s[1];
                if (length < 4 || length > size - offset)
                        return false;
                if (type == 0 && length >= 20)
                        return s[0x13] & 0x10;
                if (type == 127)
                        return false;
                size_t p = offset + length;
                while (p + 1 < size && !(table[p] == 0 && table[p + 1] == 0))
                        p++;
                if (p + 1 >= size)
                        return false;
                offset = p + 2;
        }
        return false;
}
