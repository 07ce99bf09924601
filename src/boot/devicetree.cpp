/* Flattened devicetrees: header checks, the root "compatible" and the installation of fixed-up
 * copies as the devicetree configuration table. */
#include "devicetree.h"

#include "efi-string.h"
#include "files.h"
#include "log.h"
#include "string-util-fundamental.h"
#include "util.h"

#define FDT_MAGIC 0xd00dfeedU

/* The header's fields, big-endian 32-bit words in this order. */
struct FdtHeader {
        uint32_t magic;
        uint32_t totalsize;
        uint32_t off_dt_struct;
        uint32_t off_dt_strings;
        uint32_t off_mem_rsvmap;
        uint32_t version;
        uint32_t last_comp_version;
        uint32_t boot_cpuid_phys;
        uint32_t size_dt_strings;
        uint32_t size_dt_struct;
};
static_assert(sizeof(FdtHeader) == FDT_HEADER_SIZE);

enum : uint32_t {
        FDT_BEGIN_NODE = 1,
        FDT_END_NODE = 2,
        FDT_PROP = 3,
        FDT_NOP = 4,
        FDT_END = 9,
};

/* The files that devicetree_install accepts. */
#define DEVICETREE_FILE_SIZE_MIN 28U
#define DEVICETREE_FILE_SIZE_MAX (32U * 1024U * 1024U)

static uint32_t be32(const void *p) {
        const uint8_t *b = (const uint8_t *) p;
        return (uint32_t) b[0] << 24 | (uint32_t) b[1] << 16 | (uint32_t) b[2] << 8 | (uint32_t) b[3];
}

/* Field values are widened at once: every sum below is taken in 64 bits, where none can wrap. */
#define FDT_FIELD(dtb, field) ((uint64_t) be32((const uint8_t *) (dtb) + offsetof(FdtHeader, field)))

const char *devicetree_get_compatible(const void *dtb) {
        /* The alignment test comes first, so that a NULL blob reaches the assertion. */
        if ((uintptr_t) dtb % 4 != 0)
                return nullptr;
        assert_or_halt(dtb);

        const uint8_t *p = (const uint8_t *) dtb;
        if (FDT_FIELD(p, magic) != FDT_MAGIC)
                return nullptr;

        uint64_t totalsize = FDT_FIELD(p, totalsize);
        uintptr_t end;
        if (!ADD_SAFE(&end, (uintptr_t) p, totalsize))
                return nullptr;

        uint64_t off_strings = FDT_FIELD(p, off_dt_strings), size_strings = FDT_FIELD(p, size_dt_strings);
        if (off_strings + size_strings > UINT32_MAX || off_strings + size_strings > totalsize)
                return nullptr;

        uint64_t off_struct = FDT_FIELD(p, off_dt_struct), size_struct = FDT_FIELD(p, size_dt_struct);
        if (off_struct % 4 != 0 || size_struct % 4 != 0)
                return nullptr;
        /* The structure block lies before the strings block, so both lie within totalsize. */
        uint64_t struct_end = off_struct + size_struct;
        if (struct_end > UINT32_MAX || struct_end > off_strings || struct_end == 0)
                return nullptr;

        const uint8_t *words = p + off_struct, *strings = p + off_strings;
        uint64_t n = size_struct / 4;
        for (uint64_t i = 0; i < n;)
                switch (be32(words + i * 4)) {
                case FDT_BEGIN_NODE:
                        /* Only the root's name is empty. A node with a name is the root's first
                         * child: the root's own properties have all come before it. */
                        if (i + 1 >= n || be32(words + (i + 1) * 4) != 0)
                                return nullptr;
                        i += 2;
                        break;

                case FDT_NOP:
                        i += 1;
                        break;

                case FDT_PROP: {
                        if (i + 3 >= n)
                                return nullptr;
                        uint64_t len = be32(words + (i + 1) * 4), nameoff = be32(words + (i + 2) * 4);
                        uint64_t value_words = (len + 3) / 4;

                        /* The name needs its 10 characters and the NUL inside the strings block. */
                        static const char name[] = "compatible";
                        if (nameoff + sizeof(name) - 1 < size_strings &&
                            EFI_MEMFN(memcmp)(strings + nameoff, name, sizeof(name)) == 0) {
                                /* The first "compatible" decides, usable or not. */
                                if (len == 0 || i + 3 + value_words > n)
                                        return nullptr;
                                const char *value = (const char *) (words + (i + 3) * 4);
                                if (value[len - 1] != '\0')
                                        return nullptr;
                                return value;
                        }

                        i += 3 + value_words;
                        break;
                }

                default:
                        return nullptr;
                }

        return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_length, const char *compat) {
        if ((uintptr_t) dtb % 4 != 0)
                return EFI_INVALID_PARAMETER;
        assert_or_halt(dtb);

        if (dtb_length < FDT_HEADER_SIZE)
                return EFI_INVALID_PARAMETER;
        if (!compat || FDT_FIELD(dtb, totalsize) > dtb_length)
                return EFI_INVALID_PARAMETER;

        const char *c = devicetree_get_compatible(dtb);
        if (!c)
                return EFI_INVALID_PARAMETER;

        return streq8(c, compat) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS devicetree_match_firmware(const void *dtb, size_t dtb_length) {
        /* The firmware's blob comes without a length: its own totalsize is trusted. */
        const void *fw_dtb = lookup_config_table(&DtbTableGuid);
        if (!fw_dtb)
                return EFI_UNSUPPORTED;

        const char *compat = devicetree_get_compatible(fw_dtb);
        if (!compat)
                return EFI_UNSUPPORTED;

        return devicetree_match_by_compatible(dtb, dtb_length, compat);
}

bool devicetree_firmware_present(void) {
        return lookup_config_table(&DtbTableGuid);
}

/* Installation */

static size_t devicetree_pages(size_t size) {
        return size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0);
}

EFI_STATUS devicetree_allocate(DevicetreeState *state, size_t size) {
        assert_or_halt(state);

        size_t pages = devicetree_pages(size);
        EFI_PHYSICAL_ADDRESS addr;
        EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, pages, &addr);
        if (err != EFI_SUCCESS)
                return err;

        state->addr = addr;
        state->pages = pages;
        return EFI_SUCCESS;
}

EFI_STATUS devicetree_fixup(DevicetreeState *state, size_t len) {
        assert_or_halt(state);

        EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
        if (BS->LocateProtocol(&DtFixupProtocolGuid, nullptr, (void **) &fixup) != EFI_SUCCESS || !fixup)
                return EFI_SUCCESS;

        /* The protocol is offered the whole allocation: fix-ups may grow the blob into it. */
        const uint32_t flags = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;
        UINTN size = state->pages * EFI_PAGE_SIZE;
        EFI_STATUS err = fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(state->addr), &size, flags);
        if (err != EFI_BUFFER_TOO_SMALL)
                return err;

        /* Only a size beyond the room already offered is a request for more; anything else would
         * move the blob into fewer bytes than it holds. */
        size_t room;
        if (size <= state->pages * EFI_PAGE_SIZE || size < len)
                return EFI_BUFFER_TOO_SMALL;
        if (!align_up_safe(&room, (size_t) size, (size_t) EFI_PAGE_SIZE))
                return EFI_OUT_OF_RESOURCES;

        EFI_PHYSICAL_ADDRESS old_addr = state->addr;
        size_t old_pages = state->pages;
        err = devicetree_allocate(state, room);
        if (err != EFI_SUCCESS)
                return err;
        memcpy(PHYSICAL_ADDRESS_TO_POINTER(state->addr), PHYSICAL_ADDRESS_TO_POINTER(old_addr), len);
        err = BS->FreePages(old_addr, old_pages);
        if (err != EFI_SUCCESS)
                return err;

        /* One enlargement only: a protocol that asks again is not followed. */
        size = state->pages * EFI_PAGE_SIZE;
        return fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(state->addr), &size, flags);
}

/* The table present before the first install of the boot is the one that the clean-up restores;
 * later installs keep it. */
static void devicetree_note_orig(DevicetreeState *state) {
        if (state->pages == 0)
                state->orig = lookup_config_table(&DtbTableGuid);
}

/* Fixes up the new copy and makes it the installed table. Whichever copy loses is freed: the new
 * one when anything fails (the previous table stays), else the one it replaced. The table never
 * points at freed pages. */
static EFI_STATUS devicetree_put_in_place(DevicetreeState *state, DevicetreeState *copy, size_t len) {
        EFI_STATUS err = devicetree_fixup(copy, len);
        if (err == EFI_SUCCESS)
                err = BS->InstallConfigurationTable(&DtbTableGuid, PHYSICAL_ADDRESS_TO_POINTER(copy->addr));
        if (err != EFI_SUCCESS) {
                (void) BS->FreePages(copy->addr, copy->pages);
                return err;
        }

        if (state->pages > 0)
                (void) BS->FreePages(state->addr, state->pages);
        state->addr = copy->addr;
        state->pages = copy->pages;
        return EFI_SUCCESS;
}

EFI_STATUS devicetree_install_from_memory(DevicetreeState *state, const void *dtb_buffer, size_t dtb_length) {
        assert_or_halt(state);
        assert_or_halt(dtb_buffer && dtb_length > 0);

        devicetree_note_orig(state);

        DevicetreeState copy = {};
        EFI_STATUS err = devicetree_allocate(&copy, dtb_length);
        if (err != EFI_SUCCESS)
                return err;
        memcpy(PHYSICAL_ADDRESS_TO_POINTER(copy.addr), dtb_buffer, dtb_length);

        return devicetree_put_in_place(state, &copy, dtb_length);
}

EFI_STATUS devicetree_install(DevicetreeState *state, EFI_FILE_PROTOCOL *root_dir, const char16_t *name) {
        EFI_STATUS err;
        EFI_FILE_PROTOCOL *handle = nullptr;
        EFI_FILE_INFO *info = nullptr;
        DevicetreeState copy = {};
        size_t len;

        assert_or_halt(state);
        assert_or_halt(root_dir);
        assert_or_halt(name);

        devicetree_note_orig(state);

        err = root_dir->Open(root_dir, &handle, name, EFI_FILE_MODE_READ, EFI_FILE_READ_ONLY);
        if (err != EFI_SUCCESS)
                return err;

        err = get_file_info(handle, &info, nullptr);
        if (err != EFI_SUCCESS)
                goto finish;

        if (info->FileSize < DEVICETREE_FILE_SIZE_MIN || info->FileSize > DEVICETREE_FILE_SIZE_MAX) {
                err = EFI_INVALID_PARAMETER;
                goto finish;
        }

        err = devicetree_allocate(&copy, info->FileSize);
        if (err != EFI_SUCCESS)
                goto finish;

        len = info->FileSize;
        err = chunked_read(handle, &len, PHYSICAL_ADDRESS_TO_POINTER(copy.addr));
        if (err != EFI_SUCCESS) {
                (void) BS->FreePages(copy.addr, copy.pages);
                goto finish;
        }

        err = devicetree_put_in_place(state, &copy, len);

finish:
        free_pool(info);
        handle->Close(handle);
        return err;
}

void devicetree_cleanup(DevicetreeState *state) {
        assert_or_halt(state);

        if (state->pages == 0)
                return;

        /* A NULL orig removes the entry. The copy is freed only once the table no longer names it. */
        if (BS->InstallConfigurationTable(&DtbTableGuid, state->orig) != EFI_SUCCESS)
                return;

        (void) BS->FreePages(state->addr, state->pages);
        state->pages = 0;
}
