/* PE/COFF images: header checks, named sections of an image in memory, profiles and the kernel's
 * entry-point information. Nothing is copied: a lookup answers each name with where the section
 * lies, and the caller reads it in place. */
#pragma once

#include "efi.h"
#include "macro-fundamental.h"

/* The PE/COFF layouts read here, little-endian and packed as they lie in the image. */
#define PE_DOS_MAGIC 0x5A4DU /* "MZ" */
#define PE_SIGNATURE 0x00004550U /* "PE\0\0" */
#define PE_OPTIONAL_MAGIC_PE32 0x10BU
#define PE_OPTIONAL_MAGIC_PE32_PLUS 0x20BU
#define PE_MACHINE_UNKNOWN 0x0000U
#define PE_MACHINE_ARM64 0xAA64U
#define PE_MACHINE_X64 0x8664U
#define PE_MACHINE_I386 0x014CU
#define PE_MACHINE_RISCV64 0x5064U

struct [[gnu::packed]] PeDosHeader {
        uint16_t e_magic;
        uint16_t e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs,
                e_lfarlc, e_ovno;
        uint16_t e_res[4];
        uint16_t e_oemid, e_oeminfo;
        uint16_t e_res2[10];
        uint32_t e_lfanew;
};
static_assert(sizeof(PeDosHeader) == 64);
static_assert(offsetof(PeDosHeader, e_lfanew) == 0x3C);

struct [[gnu::packed]] PeFileHeader {
        uint16_t Machine;
        uint16_t NumberOfSections;
        uint32_t TimeDateStamp;
        uint32_t PointerToSymbolTable;
        uint32_t NumberOfSymbols;
        uint16_t SizeOfOptionalHeader;
        uint16_t Characteristics;
};
static_assert(sizeof(PeFileHeader) == 20);
static_assert(offsetof(PeFileHeader, NumberOfSections) == 2);
static_assert(offsetof(PeFileHeader, SizeOfOptionalHeader) == 16);

/* The signature and the file header, as they follow each other at e_lfanew. */
struct [[gnu::packed]] PeHeader {
        uint32_t Signature;
        PeFileHeader FileHeader;
};
static_assert(sizeof(PeHeader) == 24);

struct [[gnu::packed]] PeDataDirectory {
        uint32_t VirtualAddress;
        uint32_t Size;
};
static_assert(sizeof(PeDataDirectory) == 8);

/* The PE32+ optional header. PE32 differs only before offset 32 (BaseOfData and a 32-bit
 * ImageBase in place of the 64-bit one), so MajorImageVersion and SizeOfImage lie at the same
 * offsets in both. */
struct [[gnu::packed]] PeOptionalHeader64 {
        uint16_t Magic;
        uint8_t MajorLinkerVersion;
        uint8_t MinorLinkerVersion;
        uint32_t SizeOfCode;
        uint32_t SizeOfInitializedData;
        uint32_t SizeOfUninitializedData;
        uint32_t AddressOfEntryPoint;
        uint32_t BaseOfCode;
        uint64_t ImageBase;
        uint32_t SectionAlignment;
        uint32_t FileAlignment;
        uint16_t MajorOperatingSystemVersion;
        uint16_t MinorOperatingSystemVersion;
        uint16_t MajorImageVersion;
        uint16_t MinorImageVersion;
        uint16_t MajorSubsystemVersion;
        uint16_t MinorSubsystemVersion;
        uint32_t Win32VersionValue;
        uint32_t SizeOfImage;
        uint32_t SizeOfHeaders;
        uint32_t CheckSum;
        uint16_t Subsystem;
        uint16_t DllCharacteristics;
        uint64_t SizeOfStackReserve;
        uint64_t SizeOfStackCommit;
        uint64_t SizeOfHeapReserve;
        uint64_t SizeOfHeapCommit;
        uint32_t LoaderFlags;
        uint32_t NumberOfRvaAndSizes;
        PeDataDirectory DataDirectory[16];
};
static_assert(offsetof(PeOptionalHeader64, AddressOfEntryPoint) == 16);
static_assert(offsetof(PeOptionalHeader64, SectionAlignment) == 32);
static_assert(offsetof(PeOptionalHeader64, FileAlignment) == 36);
static_assert(offsetof(PeOptionalHeader64, MajorImageVersion) == 44);
static_assert(offsetof(PeOptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(PeOptionalHeader64, SizeOfHeaders) == 60);
static_assert(offsetof(PeOptionalHeader64, Subsystem) == 68);
static_assert(offsetof(PeOptionalHeader64, DllCharacteristics) == 70);
static_assert(offsetof(PeOptionalHeader64, NumberOfRvaAndSizes) == 108);
static_assert(sizeof(PeOptionalHeader64) == 240);

struct [[gnu::packed]] PeSectionHeader {
        char Name[8]; /* NUL-padded; not terminated when all 8 bytes are used */
        uint32_t VirtualSize;
        uint32_t VirtualAddress;
        uint32_t SizeOfRawData;
        uint32_t PointerToRawData;
        uint32_t PointerToRelocations;
        uint32_t PointerToLinenumbers;
        uint16_t NumberOfRelocations;
        uint16_t NumberOfLinenumbers;
        uint32_t Characteristics;
};
static_assert(sizeof(PeSectionHeader) == 40);
static_assert(offsetof(PeSectionHeader, VirtualSize) == 8);
static_assert(offsetof(PeSectionHeader, VirtualAddress) == 12);
static_assert(offsetof(PeSectionHeader, SizeOfRawData) == 16);
static_assert(offsetof(PeSectionHeader, PointerToRawData) == 20);
static_assert(offsetof(PeSectionHeader, Characteristics) == 36);

/* Where one requested section lies. virtual_size 0 means the name was not found. */
struct PeSectionLocation {
        uint64_t virtual_size;    /* VirtualSize */
        uint64_t virtual_address; /* offset from the image base in memory */
        uint64_t raw_size;        /* min(SizeOfRawData, VirtualSize) */
        uint64_t raw_offset;      /* offset in the file */
};
static_assert(sizeof(PeSectionLocation) == 32);

struct HwidEntry; /* a record of an image's .hwids table, read by the hardware-ID module */

/* Every image handed to these functions comes with its length: the bytes at base that belong to
 * it. Every header read and every section span is checked against it; a section that lies outside
 * the image counts as absent. */

/* Checks the headers of the image at base (laid out as loaded) and points *ret_section_table at
 * its own section table. EFI_LOAD_ERROR when a check fails; the outputs are then not written. */
EFI_STATUS pe_section_table_from_base(const void *base, size_t size, const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table);

/* Fills the records of the names of the NULL-terminated list section_names that the headers
 * answer, and touches no other record. validate_base and validate_size describe the image in
 * memory that the table belongs to; a null validate_base (a table read from a file) skips the span
 * checks. Asking for ".dtbauto" needs the image. */
void pe_locate_sections(const PeSectionHeader section_table[], size_t n_section_table, const char *const section_names[],
                        const void *validate_base, size_t validate_size, PeSectionLocation sections[]);

/* The section table of a PE file, read through the File protocol from the file's current
 * position (its start when newly opened): a new pool copy of the headers that the caller frees. */
EFI_STATUS pe_section_table_from_file(EFI_FILE_PROTOCOL *handle, PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table);

/* pe_section_table_from_base, then, on success, pe_locate_sections over the whole table. The
 * status is that of the header check: success says the image is valid, not that a name was found. */
EFI_STATUS pe_memory_locate_sections(const void *base, size_t size, const char *const section_names[],
                                     PeSectionLocation sections[]);

/* pe_locate_sections within one profile's run of the table: UINT32_MAX for the base profile (the
 * headers before the first ".profile"), k for the run that the (k+1)-th ".profile" header opens.
 * EFI_NOT_FOUND when the table has no such profile. */
EFI_STATUS pe_locate_profile_sections(const PeSectionHeader section_table[], size_t n_section_table,
                                      const char *const section_names[], uint32_t profile, const void *validate_base,
                                      size_t validate_size, PeSectionLocation sections[]);

/* Checks that the kernel image at base (size bytes, its sections where they lie in memory) is one
 * this system starts, and gives the offset of its compatibility entry point (0: started normally).
 * EFI_LOAD_ERROR for bad headers, EFI_UNSUPPORTED for a kernel not to be started. */
EFI_STATUS pe_kernel_info(const void *base, size_t size, uint32_t *ret_compat_address);

/* Inner operations, exposed for their own tests. */
bool pe_section_name_equal(const char *a, const char *b);
bool looking_for_dbauto(const char *const section_names[]);
/* The devicetree "compatible" string that a matched .hwids entry names, or NULL when it names none,
 * names one outside the table, or one that is not NUL-terminated within it. */
const char *pe_hwid_compatible(const void *hwids_data, size_t hwids_size, const HwidEntry *hwid_entry);
