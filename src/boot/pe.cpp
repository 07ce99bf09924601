/* PE/COFF header checks and the lookup of named sections, profiles and kernel entry points. */
#include "pe.h"

#include "chid.h"
#include "devicetree.h"
#include "efi-string.h"
#include "log.h"
#include "unaligned-fundamental.h"
#include "util.h"

#define PE_SECTION_NAME_MAX 8

/* A little-endian image read through packed records; the host and the target are both
 * little-endian, so the fields are used as they lie. */

/* The span [offset, offset + length) lies within size bytes. */
static bool span_within(uint64_t offset, uint64_t length, uint64_t size) {
        uint64_t end;
        return ADD_SAFE(&end, offset, length) && end <= size;
}

/* The checks shared by every image in memory, in their fixed order; every failure, including a
 * header that does not fit within size, is EFI_LOAD_ERROR. kernel admits Machine 0 as well. */
static EFI_STATUS pe_check_headers(const uint8_t *base, size_t size, bool kernel, const PeFileHeader **ret_file_header,
                                   uint64_t *ret_optional_offset) {
        if (!span_within(0, sizeof(PeDosHeader), size))
                return EFI_LOAD_ERROR;
        const PeDosHeader *dos = (const PeDosHeader *) base;
        if (dos->e_magic != PE_DOS_MAGIC)
                return EFI_LOAD_ERROR;
        if (dos->e_lfanew < sizeof(PeDosHeader))
                return EFI_LOAD_ERROR;

        /* The signature, the file header and the optional header's Magic. */
        uint64_t optional_offset;
        if (!ADD_SAFE(&optional_offset, (uint64_t) dos->e_lfanew, sizeof(PeHeader)) ||
            !span_within(optional_offset, sizeof(uint16_t), size))
                return EFI_LOAD_ERROR;
        const PeHeader *pe = (const PeHeader *) (base + dos->e_lfanew);
        if (pe->Signature != PE_SIGNATURE)
                return EFI_LOAD_ERROR;
        if (!(pe->FileHeader.Machine == PE_MACHINE_ARM64 || (kernel && pe->FileHeader.Machine == PE_MACHINE_UNKNOWN)))
                return EFI_LOAD_ERROR;
        if (pe->FileHeader.NumberOfSections == 0)
                return EFI_LOAD_ERROR;
        uint16_t magic = ((const PeOptionalHeader64 *) (base + optional_offset))->Magic;
        if (!IN_SET(magic, PE_OPTIONAL_MAGIC_PE32, PE_OPTIONAL_MAGIC_PE32_PLUS))
                return EFI_LOAD_ERROR;

        *ret_file_header = &pe->FileHeader;
        *ret_optional_offset = optional_offset;
        return EFI_SUCCESS;
}

/* The section table that the checked headers describe, when it lies within the image. */
static EFI_STATUS pe_section_table(const uint8_t *base, size_t size, const PeFileHeader *file_header,
                                   uint64_t optional_offset, const PeSectionHeader **ret_section_table,
                                   size_t *ret_n_section_table) {
        uint64_t table_offset, table_size;
        if (!ADD_SAFE(&table_offset, optional_offset, file_header->SizeOfOptionalHeader) ||
            !MUL_SAFE(&table_size, (uint64_t) file_header->NumberOfSections, sizeof(PeSectionHeader)) ||
            !span_within(table_offset, table_size, size))
                return EFI_LOAD_ERROR;

        *ret_section_table = (const PeSectionHeader *) (base + table_offset);
        *ret_n_section_table = file_header->NumberOfSections;
        return EFI_SUCCESS;
}

EFI_STATUS pe_section_table_from_base(const void *base, size_t size, const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table) {
        assert_or_halt(base);
        assert_or_halt(ret_section_table);
        assert_or_halt(ret_n_section_table);

        const PeFileHeader *file_header;
        uint64_t optional_offset;
        EFI_STATUS err = pe_check_headers((const uint8_t *) base, size, /* kernel= */ false, &file_header,
                                          &optional_offset);
        if (err != EFI_SUCCESS)
                return err;

        return pe_section_table((const uint8_t *) base, size, file_header, optional_offset, ret_section_table,
                                ret_n_section_table);
}

/* Reads exactly size bytes; a short read is a malformed file. */
static EFI_STATUS pe_file_read(EFI_FILE_PROTOCOL *handle, uint64_t position, bool seek, void *buf, size_t size) {
        EFI_STATUS err;
        if (seek) {
                err = handle->SetPosition(handle, position);
                if (err != EFI_SUCCESS)
                        return err;
        }
        UINTN n = size;
        err = handle->Read(handle, &n, buf);
        if (err != EFI_SUCCESS)
                return err;
        return n == size ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

EFI_STATUS pe_section_table_from_file(EFI_FILE_PROTOCOL *handle, PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table) {
        EFI_STATUS err;

        assert_or_halt(handle);
        assert_or_halt(ret_section_table);
        assert_or_halt(ret_n_section_table);

        PeDosHeader dos;
        err = pe_file_read(handle, 0, /* seek= */ false, &dos, sizeof(dos));
        if (err != EFI_SUCCESS)
                return err;
        if (dos.e_magic != PE_DOS_MAGIC || dos.e_lfanew < sizeof(PeDosHeader))
                return EFI_LOAD_ERROR;

        /* The signature, the file header and the start of the optional header. */
        struct [[gnu::packed]] {
                PeHeader pe;
                uint8_t optional[72];
        } headers;
        static_assert(sizeof(headers) == 96);
        err = pe_file_read(handle, dos.e_lfanew, /* seek= */ true, &headers, sizeof(headers));
        if (err != EFI_SUCCESS)
                return err;
        uint16_t magic;
        memcpy(&magic, (const uint8_t *) &headers + sizeof(PeHeader), sizeof(magic));
        if (headers.pe.Signature != PE_SIGNATURE || headers.pe.FileHeader.Machine != PE_MACHINE_ARM64 ||
            headers.pe.FileHeader.NumberOfSections == 0 ||
            !IN_SET(magic, PE_OPTIONAL_MAGIC_PE32, PE_OPTIONAL_MAGIC_PE32_PLUS))
                return EFI_LOAD_ERROR;

        size_t n = headers.pe.FileHeader.NumberOfSections;
        uint64_t table_offset = (uint64_t) dos.e_lfanew + sizeof(PeHeader) + headers.pe.FileHeader.SizeOfOptionalHeader;
        PeSectionHeader *table = xnew<PeSectionHeader>(n);
        err = pe_file_read(handle, table_offset, /* seek= */ true, table, n * sizeof(PeSectionHeader));
        if (err != EFI_SUCCESS) {
                free_pool(table);
                return err;
        }

        *ret_section_table = table;
        *ret_n_section_table = n;
        return EFI_SUCCESS;
}

bool pe_section_name_equal(const char *a, const char *b) {
        if (a == b)
                return true;
        if (!a || !b)
                return false;

        /* Header names are NUL-padded to 8 bytes and unterminated when they use all 8; nothing
         * after the eighth byte takes part. */
        for (size_t i = 0; i < PE_SECTION_NAME_MAX; i++) {
                if (a[i] != b[i])
                        return false;
                if (a[i] == '\0')
                        return true;
        }
        return true;
}

bool looking_for_dbauto(const char *const section_names[]) {
        assert_or_halt(section_names);

        for (size_t i = 0; section_names[i]; i++)
                if (pe_section_name_equal(section_names[i], ".dtbauto"))
                        return true;
        return false;
}

const char *pe_hwid_compatible(const void *hwids_data, size_t hwids_size, const HwidEntry *hwid_entry) {
        if (!hwids_data || !hwid_entry)
                return nullptr;

        /* The entry lies in the image at any alignment: its fields are read byte by byte. */
        const uint8_t *entry = (const uint8_t *) hwid_entry;
        uint32_t descriptor = unaligned_read_le32(entry + offsetof(HwidEntry, descriptor));
        uint32_t compatible_offset = unaligned_read_le32(entry + offsetof(HwidEntry, compatible_offset));
        if (descriptor != HWID_ENTRY_DESCRIPTOR || compatible_offset == 0)
                return nullptr;

        /* The offset comes from the image: a string that does not end within the table is
         * treated as no string at all rather than read past the section. */
        if (compatible_offset >= hwids_size)
                return nullptr;
        const char *compat = (const char *) hwids_data + compatible_offset;
        if (!EFI_MEMFN(memchr)(compat, '\0', hwids_size - compatible_offset))
                return nullptr;
        return compat;
}

/* The verdict on one .dtbauto candidate, with the bytes it holds and its header's index within
 * the table or run searched. The firmware's devicetree decides first; without one, the
 * compatible string of the matched .hwids entry (pe_hwid_compatible) does. */
static bool pe_use_this_dtb(const void *dtb, size_t dtb_length, const void *hwids_data, size_t hwids_size,
                            const HwidEntry *hwid_entry, size_t section_index) {
        assert_or_halt(dtb);

        /* A candidate for another board, or one that is no valid blob, is passed over silently. */
        EFI_STATUS err = devicetree_match_firmware(dtb, dtb_length);
        if (err != EFI_UNSUPPORTED)
                return err == EFI_SUCCESS;

        /* No usable firmware devicetree: the compatible string that this machine's .hwids entry
         * names decides. A candidate that is no valid blob is worth a message here, since the
         * image was built to carry one for this machine. */
        const char *compat = pe_hwid_compatible(hwids_data, hwids_size, hwid_entry);
        if (!compat)
                return false;
        err = devicetree_match_by_compatible(dtb, dtb_length, compat);
        if (err == EFI_INVALID_PARAMETER)
                log_error("Found bad DT blob in PE section %zu", section_index);
        return err == EFI_SUCCESS;
}

static void pe_locate_sections_internal(const PeSectionHeader section_table[], size_t n_section_table,
                                        const char *const section_names[], const void *validate_base,
                                        size_t validate_size, const void *hwids_data, size_t hwids_size,
                                        const HwidEntry *hwid_entry, PeSectionLocation sections[]) {
        assert_or_halt(section_table || n_section_table == 0);
        assert_or_halt(section_names);
        assert_or_halt(sections);

        for (size_t i = 0; section_names[i]; i++)
                for (size_t j = 0; j < n_section_table; j++) {
                        const PeSectionHeader *h = section_table + j;

                        if (!pe_section_name_equal(section_names[i], h->Name))
                                continue;

                        /* A span that wraps the address space or leaves the image is no section
                         * of it; a later header of the same name may still be. */
                        if (validate_base) {
                                uintptr_t end;
                                if (!ADD_SAFE(&end, (uintptr_t) validate_base, (uint64_t) h->VirtualAddress) ||
                                    !INC_SAFE(&end, (uint64_t) h->VirtualSize))
                                        continue;
                                if (!span_within(h->VirtualAddress, h->VirtualSize, validate_size))
                                        continue;
                        }

                        if (pe_section_name_equal(section_names[i], ".dtbauto") &&
                            !pe_use_this_dtb((const uint8_t *) validate_base + h->VirtualAddress, h->VirtualSize,
                                             hwids_data, hwids_size, hwid_entry, j))
                                continue;

                        sections[i] = PeSectionLocation{
                                .virtual_size = h->VirtualSize,
                                .virtual_address = h->VirtualAddress,
                                .raw_size = MIN(h->SizeOfRawData, h->VirtualSize),
                                .raw_offset = h->PointerToRawData,
                        };
                        break;
                }
}

void pe_locate_sections(const PeSectionHeader section_table[], size_t n_section_table, const char *const section_names[],
                        const void *validate_base, size_t validate_size, PeSectionLocation sections[]) {
        assert_or_halt(section_table || n_section_table == 0);
        assert_or_halt(section_names);
        assert_or_halt(sections);

        if (!looking_for_dbauto(section_names))
                return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                                   validate_size, nullptr, 0, nullptr, sections);

        /* The candidates' bytes are read in place. */
        assert_or_halt(validate_base != 0);

        /* With a firmware devicetree the candidates are judged by it alone. */
        if (devicetree_firmware_present())
                return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                                   validate_size, nullptr, 0, nullptr, sections);

        /* Without one, this machine's entry of the .hwids section of this same table or run
         * names the board. No .hwids, or no entry for this machine, leaves no candidate to take. */
        static const char *const hwids_name[] = { ".hwids", nullptr };
        PeSectionLocation hwids = {};
        pe_locate_sections_internal(section_table, n_section_table, hwids_name, validate_base, validate_size, nullptr,
                                    0, nullptr, &hwids);

        const void *hwids_data = nullptr;
        const HwidEntry *hwid_entry = nullptr;
        if (hwids.virtual_size != 0) {
                const void *data = (const uint8_t *) validate_base + hwids.virtual_address;
                EFI_STATUS err = chid_match(data, hwids.virtual_size, &hwid_entry);
                if (err != EFI_SUCCESS)
                        log_error_status(err, "HWID matching failed, no DT blob will be selected: %m");
                else
                        hwids_data = data;
        }

        pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, validate_size,
                                    hwids_data, hwids.virtual_size, hwid_entry, sections);
}

EFI_STATUS pe_memory_locate_sections(const void *base, size_t size, const char *const section_names[],
                                     PeSectionLocation sections[]) {
        assert_or_halt(base);
        assert_or_halt(section_names);
        assert_or_halt(sections);

        const PeSectionHeader *section_table;
        size_t n_section_table;
        EFI_STATUS err = pe_section_table_from_base(base, size, &section_table, &n_section_table);
        if (err != EFI_SUCCESS)
                return err;

        pe_locate_sections(section_table, n_section_table, section_names, base, size, sections);
        return EFI_SUCCESS;
}

/* The number of headers in the run that starts at start: up to the next ".profile" header after
 * it, or the end of the table. A numbered profile's own ".profile" header opens its run. */
static size_t pe_section_table_find_profile_length(const PeSectionHeader section_table[], size_t n_section_table,
                                                   const PeSectionHeader *start, uint32_t profile) {
        assert_or_halt(start >= section_table && start < section_table + n_section_table);
        assert_or_halt(profile == UINT32_MAX || pe_section_name_equal(start->Name, ".profile"));

        const PeSectionHeader *end = section_table + n_section_table;
        for (const PeSectionHeader *h = profile == UINT32_MAX ? start : start + 1; h < end; h++)
                if (pe_section_name_equal(h->Name, ".profile"))
                        return h - start;
        return end - start;
}

EFI_STATUS pe_locate_profile_sections(const PeSectionHeader section_table[], size_t n_section_table,
                                      const char *const section_names[], uint32_t profile, const void *validate_base,
                                      size_t validate_size, PeSectionLocation sections[]) {
        assert_or_halt(section_table || n_section_table == 0);
        assert_or_halt(section_names);
        assert_or_halt(sections);

        if (!section_table)
                return EFI_NOT_FOUND;

        const PeSectionHeader *start = nullptr;
        if (profile == UINT32_MAX) {
                assert_or_halt(n_section_table > 0);
                start = section_table;
        } else {
                uint32_t count = 0;
                for (size_t i = 0; i < n_section_table && !start; i++)
                        if (pe_section_name_equal(section_table[i].Name, ".profile")) {
                                if (count == profile)
                                        start = section_table + i;
                                count++;
                        }
                if (!start)
                        return EFI_NOT_FOUND;
        }

        size_t n = pe_section_table_find_profile_length(section_table, n_section_table, start, profile);
        pe_locate_sections(start, n, section_names, validate_base, validate_size, sections);
        return EFI_SUCCESS;
}

/* One entry of a kernel's .compat section. */
struct [[gnu::packed]] PeCompatEntry {
        uint8_t type; /* 1: an entry point; 0 ends the list */
        uint8_t size; /* of the whole entry, these two bytes included */
        uint16_t machine;
        uint32_t entry_point; /* from the start of the image in memory */
};
static_assert(sizeof(PeCompatEntry) == 8);

#define PE_COMPAT_TYPE_END 0
#define PE_COMPAT_TYPE_ENTRY_POINT 1

EFI_STATUS pe_kernel_info(const void *base, size_t size, uint32_t *ret_compat_address) {
        assert_or_halt(base);
        assert_or_halt(ret_compat_address);

        const uint8_t *image = (const uint8_t *) base;
        const PeFileHeader *file_header;
        uint64_t optional_offset;
        EFI_STATUS err = pe_check_headers(image, size, /* kernel= */ true, &file_header, &optional_offset);
        if (err != EFI_SUCCESS)
                return err;

        /* MajorImageVersion and SizeOfImage: the image version tells a kernel that carries an EFI
         * entry from an older one without, and SizeOfImage bounds where an entry point can be. */
        if (!span_within(optional_offset, offsetof(PeOptionalHeader64, SizeOfImage) + sizeof(uint32_t), size))
                return EFI_LOAD_ERROR;
        const PeOptionalHeader64 *optional = (const PeOptionalHeader64 *) (image + optional_offset);
        if (optional->MajorImageVersion == 0)
                return EFI_UNSUPPORTED;

        if (file_header->Machine == PE_MACHINE_ARM64) {
                *ret_compat_address = 0;
                return EFI_SUCCESS;
        }

        const PeSectionHeader *section_table;
        size_t n_section_table;
        err = pe_section_table(image, size, file_header, optional_offset, &section_table, &n_section_table);
        if (err != EFI_SUCCESS)
                return err;

        static const char *const compat_name[] = { ".compat", nullptr };
        PeSectionLocation compat = {};
        pe_locate_sections(section_table, n_section_table, compat_name, base, size, &compat);
        if (compat.virtual_size < sizeof(PeCompatEntry))
                return EFI_UNSUPPORTED;

        /* The lookup has put the whole section within the image. */
        const uint8_t *p = image + compat.virtual_address;
        uint64_t remaining = compat.virtual_size;
        for (;;) {
                const PeCompatEntry *entry = (const PeCompatEntry *) p;

                if (entry->type == PE_COMPAT_TYPE_END)
                        return EFI_UNSUPPORTED;
                if (entry->size == 0 || entry->size > remaining)
                        return EFI_UNSUPPORTED;

                if (entry->type == PE_COMPAT_TYPE_ENTRY_POINT && entry->size >= sizeof(PeCompatEntry) &&
                    entry->machine == PE_MACHINE_ARM64) {
                        /* The first entry for this machine decides. An entry point outside the
                         * image once laid out would send the jump anywhere. */
                        if (entry->entry_point == 0 || entry->entry_point >= optional->SizeOfImage)
                                return EFI_UNSUPPORTED;
                        *ret_compat_address = entry->entry_point;
                        return EFI_SUCCESS;
                }

                remaining -= entry->size;
                p += entry->size;
                if (remaining < sizeof(PeCompatEntry))
                        return EFI_UNSUPPORTED;
        }
}
