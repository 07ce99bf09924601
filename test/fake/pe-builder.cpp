/*
 * Turns a PeBuilder description into the same PE image twice, as bytes on disk and as bytes in
 * memory. build_pe fixes the header offsets first, then gives each section its addresses, and only
 * then writes the headers, since they carry sizes that depend on where the last section ended. One
 * header buffer is copied into both layouts, and the section bytes follow at their file or memory
 * position. The patch methods work on the finished image and change both layouts together.
 */
#include "pe-builder.h"

#include <algorithm>
#include <cstring>

namespace fake {

// A gap opened by growing is filled with zeros, so fields can be written at scattered offsets in
// any order.
void put16(std::vector<uint8_t> &v, size_t offset, uint16_t x) {
        if (v.size() < offset + 2)
                v.resize(offset + 2);
        v[offset] = (uint8_t) x;
        v[offset + 1] = (uint8_t) (x >> 8);
}

void put32(std::vector<uint8_t> &v, size_t offset, uint32_t x) {
        if (v.size() < offset + 4)
                v.resize(offset + 4);
        for (size_t i = 0; i < 4; i++)
                v[offset + i] = (uint8_t) (x >> (8 * i));
}

static void put64(std::vector<uint8_t> &v, size_t offset, uint64_t x) {
        put32(v, offset, (uint32_t) x);
        put32(v, offset + 4, (uint32_t) (x >> 32));
}

// Bytes past the end of a layout are dropped; patching never grows one. An offset means the same
// thing in both layouts only within the headers: with the default alignments and one section, its
// data starts at 0x200 in the file but at 0x1000 in memory.
void PeImage::patch(size_t offset, const std::vector<uint8_t> &bytes) {
        for (std::vector<uint8_t> *v : { &file, &memory })
                for (size_t i = 0; i < bytes.size() && offset + i < v->size(); i++)
                        (*v)[offset + i] = bytes[i];
}

void PeImage::patch16(size_t offset, uint16_t v) {
        patch(offset, { (uint8_t) v, (uint8_t) (v >> 8) });
}

void PeImage::patch32(size_t offset, uint32_t v) {
        patch(offset, { (uint8_t) v, (uint8_t) (v >> 8), (uint8_t) (v >> 16), (uint8_t) (v >> 24) });
}

/* A corrupted alignment of 0 is taken as 1, so the layout still comes out. */
static uint64_t align_to(uint64_t x, uint64_t alignment) {
        if (alignment == 0)
                return x;
        // Division rather than a bit mask, so an alignment that is no power of two works too. For
        // example, 0x170 aligned to 0x200 gives 0x36F / 0x200 = 1, hence 0x200.
        return (x + alignment - 1) / alignment * alignment;
}

static bool fits(uint64_t offset, uint64_t length) {
        return offset + length <= PE_BUILDER_MAX_SIZE;
}

// All or nothing: data that would end past the size limit is left out whole, not cut. Otherwise
// the vector grows to hold it.
static void copy_into(std::vector<uint8_t> &v, uint64_t offset, const uint8_t *data, size_t n) {
        if (n == 0 || !fits(offset, n))
                return;
        if (v.size() < offset + n)
                v.resize(offset + n);
        std::memcpy(v.data() + offset, data, n);
}

// Relies on img.sections and b.sections running in parallel, so the placement must be finished
// before this is called.
static void write_pe_headers(std::vector<uint8_t> &h, const PeImage &img, const PeBuilder &b, uint16_t opt_size,
                             uint32_t size_of_image, uint64_t size_of_headers) {
        put32(h, img.pe_offset, b.signature);
        put16(h, img.file_header_offset, b.machine);
        // Only the stated count changes with the knob; the loop below still writes a header for
        // every section given.
        put16(h, img.file_header_offset + 2, b.number_of_sections.value_or((uint16_t) b.sections.size()));
        put16(h, img.file_header_offset + 16, opt_size);
        put16(h, img.file_header_offset + 18, b.characteristics);

        // 112 bytes of fixed fields and 16 directories of 8 bytes each, the directories left zero.
        std::vector<uint8_t> opt(240, 0);
        put16(opt, 0, b.magic);
        put32(opt, 16, b.address_of_entry_point);
        put64(opt, 24, b.image_base);
        put32(opt, 32, b.section_alignment);
        put32(opt, 36, b.file_alignment);
        put16(opt, 44, b.major_image_version);
        put16(opt, 46, b.minor_image_version);
        put32(opt, 56, size_of_image);
        put32(opt, 60, (uint32_t) size_of_headers);
        put16(opt, 68, b.subsystem);
        put16(opt, 70, b.dll_characteristics);
        put32(opt, 108, 16); /* NumberOfRvaAndSizes */
        /* A shortened optional header lets the section table cover its tail, as it would. */
        copy_into(h, img.optional_header_offset, opt.data(), std::min<size_t>(opt.size(), opt_size));

        for (size_t i = 0; i < img.sections.size(); i++) {
                const PeImage::Section &p = img.sections[i];
                size_t o = img.section_header_offset(i);
                std::vector<uint8_t> sh(40, 0);
                // The name was cut to 8 bytes by build_pe, so it cannot run into VirtualSize at
                // offset 8; the zeroed buffer supplies the padding.
                std::memcpy(sh.data(), p.name.data(), p.name.size());
                put32(sh, 8, p.virtual_size);
                put32(sh, 12, p.virtual_address);
                put32(sh, 16, p.size_of_raw_data);
                put32(sh, 20, p.pointer_to_raw_data);
                put32(sh, 36, b.sections[i].characteristics);
                copy_into(h, o, sh.data(), sh.size());
        }
}

PeImage build_pe(const PeBuilder &b) {
        PeImage img;
        const uint16_t opt_size = b.size_of_optional_header.value_or(240);

        img.pe_offset = b.e_lfanew;
        img.file_header_offset = img.pe_offset + 4;
        img.optional_header_offset = img.file_header_offset + 20;
        // The table follows the stated optional header size, not the 240 bytes built, because that
        // is where a reader of the headers looks for it.
        img.section_table_offset = img.optional_header_offset + opt_size;
        const uint64_t header_end = img.section_table_offset + 40 * (uint64_t) b.sections.size();
        // With one section and the defaults: 0x40 + 4 + 20 + 240 + 40 = 0x170, rounded up to
        // 0x200.
        const uint64_t size_of_headers = b.size_of_headers.value_or((uint32_t) align_to(header_end, b.file_alignment));
        /* An e_lfanew pointing far away describes headers that the layouts do not hold. */
        const bool headers_fit = fits(header_end, 0);
        // An oversized value still goes into the header field; just the layouts fall back to the
        // length of the DOS header.
        const uint64_t placed_headers = fits(size_of_headers, 0) ? size_of_headers : 0x40;

        /* Place the sections as a linker would, unless told otherwise. */
        uint64_t next_va = align_to(placed_headers, b.section_alignment), next_raw = placed_headers;
        uint64_t image_end = placed_headers;
        for (const PeBuilderSection &s : b.sections) {
                PeImage::Section p;
                p.name = s.name.substr(0, 8);
                p.virtual_size = s.virtual_size.value_or((uint32_t) s.data.size());
                p.virtual_address = s.virtual_address.value_or((uint32_t) next_va);
                p.size_of_raw_data = s.size_of_raw_data.value_or((uint32_t) align_to(s.data.size(), b.file_alignment));
                p.pointer_to_raw_data = s.pointer_to_raw_data.value_or(p.size_of_raw_data ? (uint32_t) next_raw : 0);

                // The larger of the two sizes counts, so a VirtualSize smaller than the data does
                // not pull the next section over it.
                uint64_t end = (uint64_t) p.virtual_address + std::max<uint64_t>(p.virtual_size, s.data.size());
                // A section that does not fit leaves the cursor alone, and the next one is placed
                // as if it were absent.
                if (fits(end, 0)) {
                        next_va = align_to(end, b.section_alignment);
                        image_end = std::max(image_end, end);
                }
                // The maximum keeps the file cursor from moving back when a section is given a
                // lower file position by hand.
                if (fits(p.pointer_to_raw_data, p.size_of_raw_data))
                        next_raw = std::max<uint64_t>(next_raw, (uint64_t) p.pointer_to_raw_data + p.size_of_raw_data);
                img.sections.push_back(p);
        }
        const uint32_t size_of_image = b.size_of_image.value_or((uint32_t) align_to(image_end, b.section_alignment));

        /* The headers, written once and shared by both layouts. */
        std::vector<uint8_t> h(0x40, 0);
        if (headers_fit)
                write_pe_headers(h, img, b, opt_size, size_of_image, size_of_headers);
        /* Last, so that headers placed over the DOS header (a small e_lfanew) leave these alone. */
        put16(h, 0, b.dos_magic);
        put32(h, 0x3C, b.e_lfanew);

        img.file.assign(std::max<uint64_t>(placed_headers, next_raw), 0);
        // The memory reaches at least the end of the last placed byte, even when SizeOfImage is
        // set too small or too large to hold.
        img.memory.assign(std::max<uint64_t>(fits(size_of_image, 0) ? size_of_image : 0, image_end), 0);
        copy_into(img.file, 0, h.data(), h.size());
        copy_into(img.memory, 0, h.data(), h.size());

        // With 100 bytes of data, a raw size of 0x200 and a VirtualSize of 60, the file gets 100
        // bytes and the memory 60.
        for (size_t i = 0; i < img.sections.size(); i++) {
                const PeImage::Section &p = img.sections[i];
                const std::vector<uint8_t> &data = b.sections[i].data;
                copy_into(img.file, p.pointer_to_raw_data, data.data(),
                          std::min<size_t>(data.size(), p.size_of_raw_data));
                /* The loader copies the file's bytes up to VirtualSize and zeroes the rest. */
                copy_into(img.memory, p.virtual_address, data.data(),
                          std::min<size_t>({ data.size(), p.size_of_raw_data, p.virtual_size }));
        }
        return img;
}

} // namespace fake
