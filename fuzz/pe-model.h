/* The harness's own reading of PE/COFF headers, written from the format and sharing nothing with
 * the code under test: what a valid image's section table holds, which header of a name a lookup
 * must answer, and where the profile groups begin and end. The targets compare the code's answers
 * with it. */
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz-world.h"

namespace model {

struct Header {
        char name[8];
        uint64_t virtual_size, virtual_address, raw_size, raw_offset;
};

struct Image {
        uint16_t machine = 0;
        uint64_t optional_offset = 0; /* of the optional header */
        uint64_t table_offset = 0;
        std::vector<Header> table; /* empty unless the table lies within the bytes */
        bool table_fits = false;
};

static inline bool fits(uint64_t offset, uint64_t length, uint64_t size) {
        return offset <= size && length <= size - offset;
}

/* The checks every image in memory must pass before its table is used: "MZ", e_lfanew past the DOS
 * header, "PE\0\0", a machine this system runs (or 0 for a kernel), at least one section and a
 * PE32 or PE32+ optional header. */
static inline std::optional<Image> read_headers(const uint8_t *p, size_t size, bool kernel) {
        if (size < 64 || fuzz_le(p, 2) != 0x5A4D)
                return std::nullopt;
        uint64_t lfanew = fuzz_le(p + 0x3C, 4);
        if (lfanew < 64 || !fits(lfanew, 24 + 2, size))
                return std::nullopt;
        if (fuzz_le(p + lfanew, 4) != 0x00004550)
                return std::nullopt;
        Image img;
        img.machine = (uint16_t) fuzz_le(p + lfanew + 4, 2);
        if (!(img.machine == 0xAA64 || (kernel && img.machine == 0)))
                return std::nullopt;
        uint64_t n = fuzz_le(p + lfanew + 6, 2);
        if (n == 0)
                return std::nullopt;
        img.optional_offset = lfanew + 24;
        uint64_t magic = fuzz_le(p + img.optional_offset, 2);
        if (magic != 0x10B && magic != 0x20B)
                return std::nullopt;
        img.table_offset = img.optional_offset + fuzz_le(p + lfanew + 20, 2);
        if (fits(img.table_offset, n * 40, size)) {
                img.table_fits = true;
                for (uint64_t i = 0; i < n; i++) {
                        const uint8_t *h = p + img.table_offset + i * 40;
                        Header r;
                        std::memcpy(r.name, h, 8);
                        r.virtual_size = fuzz_le(h + 8, 4);
                        r.virtual_address = fuzz_le(h + 12, 4);
                        r.raw_size = fuzz_le(h + 16, 4);
                        r.raw_offset = fuzz_le(h + 20, 4);
                        img.table.push_back(r);
                }
        }
        return img;
}

/* A header's name against a wanted one: the name ends at its first NUL, or after all 8 bytes
 * (what follows a NUL is padding, whatever it holds). */
static inline bool name_is(const Header &h, const char *want) {
        size_t n = std::strlen(want);
        if (n > 8)
                return false;
        size_t len = 0;
        while (len < 8 && h.name[len] != '\0')
                len++;
        return len == n && std::memcmp(h.name, want, n) == 0;
}

/* The header of headers[begin, end) that a lookup of name answers: the first of that name whose
 * span lies within image_size bytes (any span when the table came without its image). A
 * ".dtbauto" candidate is never taken in the targets' worlds: they publish neither a firmware
 * devicetree nor an SMBIOS table that a .hwids entry could match. */
static inline std::optional<Header> lookup(const std::vector<Header> &headers, size_t begin, size_t end,
                                           const char *name, std::optional<size_t> image_size) {
        if (std::strcmp(name, ".dtbauto") == 0 && image_size)
                return std::nullopt;
        for (size_t i = begin; i < end; i++) {
                const Header &h = headers[i];
                if (!name_is(h, name))
                        continue;
                if (image_size && !fits(h.virtual_address, h.virtual_size, *image_size))
                        continue;
                return h;
        }
        return std::nullopt;
}

/* The run of a profile: UINT32_MAX is the headers before the first ".profile", k the run that the
 * (k+1)-th ".profile" opens, up to the next one. Nothing when there is no such profile. */
static inline std::optional<std::pair<size_t, size_t>> profile_run(const std::vector<Header> &headers, uint32_t profile) {
        std::vector<size_t> starts;
        for (size_t i = 0; i < headers.size(); i++)
                if (name_is(headers[i], ".profile"))
                        starts.push_back(i);
        if (profile == UINT32_MAX)
                return std::make_pair((size_t) 0, starts.empty() ? headers.size() : starts[0]);
        if (profile >= starts.size())
                return std::nullopt;
        size_t end = profile + 1 < starts.size() ? starts[profile + 1] : headers.size();
        return std::make_pair(starts[profile], end);
}

static inline size_t profile_count(const std::vector<Header> &headers) {
        size_t n = 0;
        for (const Header &h : headers)
                n += name_is(h, ".profile");
        return n;
}

static inline bool has_name(const std::vector<Header> &headers, const char *name) {
        for (const Header &h : headers)
                if (name_is(h, name))
                        return true;
        return false;
}

} // namespace model
