/* A flattened-devicetree builder for tests: the structure block is written token by token, so a
 * test can lay out exactly the tokens it needs (NOPs, a property after the first child, a block
 * that runs out), and the header's fields can be corrupted afterwards at their fixed offsets.
 * The blob is laid out as dtc lays it out: the header, an empty reservation map, the structure
 * block, the strings block. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

/* Offsets of the header's big-endian fields. */
enum FdtField : size_t {
        FDT_MAGIC_AT = 0,
        FDT_TOTALSIZE_AT = 4,
        FDT_OFF_DT_STRUCT_AT = 8,
        FDT_OFF_DT_STRINGS_AT = 12,
        FDT_VERSION_AT = 20,
        FDT_LAST_COMP_VERSION_AT = 24,
        FDT_SIZE_DT_STRINGS_AT = 32,
        FDT_SIZE_DT_STRUCT_AT = 36,
};

struct FdtBuilder {
        std::vector<uint32_t> words; /* the structure block, as host-order words */
        std::string strings;         /* the strings block */
        uint32_t version = 17;

        FdtBuilder &begin_node(const std::string &name);
        FdtBuilder &end_node();
        FdtBuilder &prop(const std::string &name, const std::vector<uint8_t> &value);
        FdtBuilder &prop(const std::string &name, const std::string &value); /* with its NUL */
        /* A property whose length and name offset are given as they are to lie in the block. */
        FdtBuilder &prop_raw(uint32_t len, uint32_t nameoff, const std::vector<uint8_t> &value);
        FdtBuilder &nop();
        FdtBuilder &end();
        FdtBuilder &word(uint32_t w);
        /* The offset of name in the strings block, added when new. */
        uint32_t string_offset(const std::string &name);

        std::vector<uint8_t> build() const;
};

/* A "compatible" value: the strings, each with its NUL. */
std::vector<uint8_t> compatible_value(const std::vector<std::string> &strings);
/* A small valid blob: a root node with "compatible" (these strings) and "model", one child node
 * with a property of its own, then the end. */
std::vector<uint8_t> fdt_with_compatible(const std::vector<std::string> &strings);

uint32_t fdt_get(const std::vector<uint8_t> &blob, size_t offset);
void fdt_set(std::vector<uint8_t> &blob, size_t offset, uint32_t value);

} // namespace fake
