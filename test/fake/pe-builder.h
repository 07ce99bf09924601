/* An in-memory PE32+ image builder for tests: a DOS header, the PE signature, a COFF file header,
 * a PE32+ optional header, a section table and the sections' bytes, produced both as the file on
 * disk and as the image the firmware's loader lays out in memory.
 *
 * Every header field the system reads has a knob; a field left unset takes the value a linker
 * would give it. Anything else can be corrupted after the build with PeImage::patch*, at the
 * offsets the image reports. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct PeBuilderSection {
        /* Up to 8 bytes, NUL-padded; a name of exactly 8 has no NUL. Longer names are cut. */
        std::string name;
        std::vector<uint8_t> data;
        /* Unset: VirtualSize = data size; VirtualAddress = the next multiple of the section
         * alignment after the headers or the previous section; SizeOfRawData = data size
         * rounded up to the file alignment; PointerToRawData = the next multiple of the file
         * alignment in the file. */
        std::optional<uint32_t> virtual_size, virtual_address, size_of_raw_data, pointer_to_raw_data;
        uint32_t characteristics = 0x40000040; /* initialised data, readable */
};

struct PeBuilder {
        uint16_t machine = 0xAA64;
        std::optional<uint16_t> number_of_sections; /* unset: the number of sections given */
        std::optional<uint16_t> size_of_optional_header; /* unset: 240, PE32+ with 16 directories */
        uint16_t characteristics = 0x0022; /* executable, large-address aware */

        uint16_t dos_magic = 0x5A4D;
        uint32_t e_lfanew = 0x40;
        uint32_t signature = 0x00004550;

        uint16_t magic = 0x20B; /* the rest of the optional header is PE32+ whatever this says */
        uint32_t address_of_entry_point = 0;
        uint64_t image_base = 0;
        uint32_t section_alignment = 0x1000, file_alignment = 0x200;
        uint16_t major_image_version = 1, minor_image_version = 0;
        std::optional<uint32_t> size_of_image;   /* unset: the end of the last section, aligned */
        std::optional<uint32_t> size_of_headers; /* unset: the header end, file-aligned */
        uint16_t subsystem = 10;                 /* EFI application */
        uint16_t dll_characteristics = 0;

        std::vector<PeBuilderSection> sections;

        PeBuilder &section(std::string name, std::vector<uint8_t> data) {
                sections.push_back({ std::move(name), std::move(data) });
                return *this;
        }
};

/* The layouts stay small: a section whose (possibly corrupted) placement would end past this
 * many bytes is described by its header but its bytes are left out. */
inline constexpr size_t PE_BUILDER_MAX_SIZE = 64u << 20;

struct PeImage {
        std::vector<uint8_t> file;   /* as on disk */
        std::vector<uint8_t> memory; /* as loaded: headers at 0, each section at its VirtualAddress */

        /* Offsets of the headers, the same in both layouts. */
        size_t pe_offset = 0;       /* the signature; e_lfanew */
        size_t file_header_offset = 0;
        size_t optional_header_offset = 0;
        size_t section_table_offset = 0;
        size_t section_header_offset(size_t i) const { return section_table_offset + 40 * i; }

        /* The header values each section ended up with. */
        struct Section {
                std::string name;
                uint32_t virtual_size, virtual_address, size_of_raw_data, pointer_to_raw_data;
        };
        std::vector<Section> sections;

        /* Overwrites bytes at offset in both layouts (where each reaches). */
        void patch(size_t offset, const std::vector<uint8_t> &bytes);
        void patch16(size_t offset, uint16_t v);
        void patch32(size_t offset, uint32_t v);

        /* Offsets of fields the system reads, for patching. */
        size_t e_lfanew_offset() const { return 0x3C; }
        size_t machine_offset() const { return file_header_offset; }
        size_t number_of_sections_offset() const { return file_header_offset + 2; }
        size_t size_of_optional_header_offset() const { return file_header_offset + 16; }
        size_t magic_offset() const { return optional_header_offset; }
        size_t major_image_version_offset() const { return optional_header_offset + 44; }
        size_t size_of_image_offset() const { return optional_header_offset + 56; }
};

PeImage build_pe(const PeBuilder &b);

/* Little-endian writes into a byte vector, growing it as needed. */
void put16(std::vector<uint8_t> &v, size_t offset, uint16_t x);
void put32(std::vector<uint8_t> &v, size_t offset, uint32_t x);

/* Section shorthands: bytes or text, and optionally a VirtualSize other than the data's. */
static inline std::vector<uint8_t> bytes(const std::string &s) {
        return std::vector<uint8_t>(s.begin(), s.end());
}
/* n bytes that differ from their neighbours and, by seed, from other patterns of the same length. */
static inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (i * 7 + seed);
        return v;
}
/* What a section holds in the loaded image: its data, cut or zero-extended to VirtualSize. */
static inline std::vector<uint8_t> loaded_bytes(const PeBuilderSection &s) {
        std::vector<uint8_t> v = s.data;
        v.resize(s.virtual_size.value_or((uint32_t) s.data.size()), 0);
        return v;
}
static inline PeBuilderSection section(std::string name, std::vector<uint8_t> data,
                                       std::optional<uint32_t> virtual_size = std::nullopt) {
        PeBuilderSection s{ std::move(name), std::move(data) };
        s.virtual_size = virtual_size;
        return s;
}
static inline PeBuilderSection section(std::string name, const std::string &text,
                                       std::optional<uint32_t> virtual_size = std::nullopt) {
        return section(std::move(name), bytes(text), virtual_size);
}

} // namespace fake
