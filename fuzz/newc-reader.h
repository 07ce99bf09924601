/* A reader of newc cpio archives ("070701", the form the kernel unpacks from an initrd), written
 * from the format for the harness: it checks every header field's digits, the 4-byte padding
 * after each header with its name and after each file's data, and that the archive ends with the
 * trailer record and nothing after it. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace newc {

struct Entry {
        std::string name;
        uint32_t ino, mode, nlink;
        std::vector<uint8_t> data;
};

static inline std::optional<uint32_t> field(const uint8_t *p) {
        uint32_t v = 0;
        for (size_t i = 0; i < 8; i++) {
                uint8_t c = p[i];
                uint32_t d;
                if (c >= '0' && c <= '9')
                        d = c - '0';
                else if (c >= 'a' && c <= 'f')
                        d = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                        d = c - 'A' + 10;
                else
                        return std::nullopt;
                v = v << 4 | d;
        }
        return v;
}

static inline bool zeros(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++)
                if (p[i] != 0)
                        return false;
        return true;
}

/* The entries before the trailer, or nothing when the archive is not one. */
static inline std::optional<std::vector<Entry>> read(const uint8_t *p, size_t size) {
        std::vector<Entry> entries;
        if (size % 4 != 0)
                return std::nullopt;
        size_t at = 0;
        for (;;) {
                if (size - at < 110 || std::memcmp(p + at, "070701", 6) != 0)
                        return std::nullopt;
                uint32_t f[13];
                for (size_t i = 0; i < 13; i++) {
                        std::optional<uint32_t> v = field(p + at + 6 + 8 * i);
                        if (!v)
                                return std::nullopt;
                        f[i] = *v;
                }
                uint32_t filesize = f[6], namesize = f[11];
                if (namesize == 0)
                        return std::nullopt;
                size_t name_at = at + 110;
                if (size - name_at < namesize || p[name_at + namesize - 1] != 0)
                        return std::nullopt;
                std::string name((const char *) p + name_at, namesize - 1);
                if (name.find('\0') != std::string::npos)
                        return std::nullopt;
                size_t data_at = (name_at + namesize + 3) / 4 * 4;
                if (data_at > size || !zeros(p + name_at + namesize, data_at - name_at - namesize))
                        return std::nullopt;
                if (size - data_at < filesize)
                        return std::nullopt;
                size_t next = (data_at + filesize + 3) / 4 * 4;
                if (next > size || !zeros(p + data_at + filesize, next - data_at - filesize))
                        return std::nullopt;
                if (name == "TRAILER!!!") {
                        if (next != size || filesize != 0)
                                return std::nullopt;
                        return entries;
                }
                entries.push_back({ name, f[0], f[1], f[4], std::vector<uint8_t>(p + data_at, p + data_at + filesize) });
                at = next;
        }
}

} // namespace newc
