/* The flattened-devicetree builder of the tests. */
#include "fdt-builder.h"

namespace fake {

// Assembles devicetree blobs for tests. The builder's calls append tokens to `words` in host order
// and property names to `strings`; build then works out the offsets and writes everything out,
// numbers in big-endian. The calls return the builder so that they chain, and they check neither
// nesting nor the end token, so their order alone decides whether the block is well formed.
// fdt_get and fdt_set read and patch single words of a finished blob.
static constexpr uint32_t HEADER_SIZE = 40, RSVMAP_SIZE = 16;

static void put32(std::vector<uint8_t> &v, uint32_t w) {
        v.push_back((uint8_t) (w >> 24));
        v.push_back((uint8_t) (w >> 16));
        v.push_back((uint8_t) (w >> 8));
        v.push_back((uint8_t) w);
}

/* Bytes padded with zeros to whole words, as host-order words. */
static void put_padded(std::vector<uint32_t> &words, const std::vector<uint8_t> &bytes) {
        // The bytes 61 62 63 64 00 become 0x61626364 and 0x00000000; an empty value adds no word.
        for (size_t i = 0; i < bytes.size(); i += 4) {
                uint32_t w = 0;
                for (size_t j = 0; j < 4; j++)
                        w = w << 8 | (i + j < bytes.size() ? bytes[i + j] : 0);
                words.push_back(w);
        }
}

FdtBuilder &FdtBuilder::begin_node(const std::string &name) {
        words.push_back(1);
        std::vector<uint8_t> n(name.begin(), name.end());
        // With its NUL, even the root's empty name fills one word.
        n.push_back(0);
        put_padded(words, n);
        return *this;
}

FdtBuilder &FdtBuilder::end_node() {
        return word(2);
}

uint32_t FdtBuilder::string_offset(const std::string &name) {
        for (size_t at = 0; at < strings.size(); at += strings.find('\0', at) - at + 1)
                if (strings.compare(at, std::string::npos, name.c_str(), name.size() + 1) == 0)
                        return (uint32_t) at;
        // The offset is the size before appending: after "compatible" and its NUL, 11 bytes,
        // "model" lands at 11.
        uint32_t at = (uint32_t) strings.size();
        strings += name;
        strings += '\0';
        return at;
}

FdtBuilder &FdtBuilder::prop_raw(uint32_t len, uint32_t nameoff, const std::vector<uint8_t> &value) {
        words.push_back(3);
        words.push_back(len);
        words.push_back(nameoff);
        put_padded(words, value);
        return *this;
}

FdtBuilder &FdtBuilder::prop(const std::string &name, const std::vector<uint8_t> &value) {
        // The length leaves out the padding: a 5-byte value is recorded as 5 but takes two words.
        return prop_raw((uint32_t) value.size(), string_offset(name), value);
}

FdtBuilder &FdtBuilder::prop(const std::string &name, const std::string &value) {
        std::vector<uint8_t> v(value.begin(), value.end());
        v.push_back(0);
        return prop(name, v);
}

FdtBuilder &FdtBuilder::nop() {
        return word(4);
}

FdtBuilder &FdtBuilder::end() {
        return word(9);
}

FdtBuilder &FdtBuilder::word(uint32_t w) {
        words.push_back(w);
        return *this;
}

std::vector<uint8_t> FdtBuilder::build() const {
        uint32_t off_struct = HEADER_SIZE + RSVMAP_SIZE;
        // The structure block starts at 40 + 16 = 56, so 10 words of it put the strings at 96.
        uint32_t size_struct = (uint32_t) words.size() * 4;
        uint32_t off_strings = off_struct + size_struct;
        uint32_t size_strings = (uint32_t) strings.size();
        uint32_t total = off_strings + size_strings;

        std::vector<uint8_t> b;
        // The order must agree with FdtField: version is the sixth word and so lies at byte 20.
        // HEADER_SIZE stands fifth as the reservation map's offset, since the map follows the
        // header directly.
        for (uint32_t w : { 0xd00dfeedU, total, off_struct, off_strings, HEADER_SIZE, version, 16U, 0U, size_strings,
                            size_struct })
                put32(b, w);
        b.resize(off_struct, 0); /* the reservation map's terminating entry */
        for (uint32_t w : words)
                put32(b, w);
        b.insert(b.end(), strings.begin(), strings.end());
        return b;
}

std::vector<uint8_t> compatible_value(const std::vector<std::string> &strings) {
        std::vector<uint8_t> v;
        for (const std::string &s : strings) {
                v.insert(v.end(), s.begin(), s.end());
                v.push_back(0);
        }
        return v;
}

std::vector<uint8_t> fdt_with_compatible(const std::vector<std::string> &strings) {
        FdtBuilder b;
        b.begin_node("")
                .prop("compatible", compatible_value(strings))
                .prop("model", "Test board")
                .begin_node("memory@40000000")
                .prop("device_type", "memory")
                .end_node()
                .end_node()
                .end();
        return b.build();
}

uint32_t fdt_get(const std::vector<uint8_t> &blob, size_t offset) {
        // Widened before shifting so that a high top byte does not reach an int's sign bit; at()
        // throws beyond the blob's end.
        return (uint32_t) blob.at(offset) << 24 | (uint32_t) blob.at(offset + 1) << 16 |
               (uint32_t) blob.at(offset + 2) << 8 | blob.at(offset + 3);
}

void fdt_set(std::vector<uint8_t> &blob, size_t offset, uint32_t value) {
        blob.at(offset) = (uint8_t) (value >> 24);
        blob.at(offset + 1) = (uint8_t) (value >> 16);
        blob.at(offset + 2) = (uint8_t) (value >> 8);
        blob.at(offset + 3) = (uint8_t) value;
}

} // namespace fake
