/* The TCG2 fake's extend records read back as events: register, type, tag, description and the
 * measured bytes, decoded independently of the code that built the records. */
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake-firmware.h"

namespace fake {

/* One event as the TPM's log received it. */
struct TpmEvent {
        uint32_t pcr, type;
        uint32_t tag; /* EV_EVENT_TAG only */
        std::u16string description;
        std::vector<uint8_t> data; /* the measured bytes */
        bool operator==(const TpmEvent &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const TpmEvent &e) {
        return os << "PCR " << e.pcr << " type " << e.type << " tag " << std::hex << e.tag << std::dec << " '"
                  << to_utf8(e.description) << "' " << e.data.size() << " bytes";
}

inline uint32_t rd32(const std::vector<uint8_t> &b, size_t o) {
        return (uint32_t) b[o] | (uint32_t) b[o + 1] << 8 | (uint32_t) b[o + 2] << 16 | (uint32_t) b[o + 3] << 24;
}

/* Every extend the TPM saw, in order, optionally only those of one register. */
inline std::vector<TpmEvent> tpm_events(const Firmware &fw, std::optional<uint32_t> pcr = std::nullopt) {
        std::vector<TpmEvent> r;
        for (const ExtendCall &c : fw.tcg2.extends) {
                if (pcr && c.index != *pcr)
                        continue;
                TpmEvent e{ c.index, c.event_type, 0, {}, c.data };
                size_t start = 18, size = rd32(c.event, 0);
                if (c.event_type == EV_EVENT_TAG) {
                        e.tag = rd32(c.event, 18);
                        start = 26;
                }
                for (size_t i = start; i + 1 < size; i += 2)
                        e.description += (char16_t) (c.event[i] | c.event[i + 1] << 8);
                if (!e.description.empty() && e.description.back() == 0)
                        e.description.pop_back();
                r.push_back(e);
        }
        return r;
}

/* UTF-16 text with its NUL, as bytes. */
inline std::vector<uint8_t> utf16z(const std::u16string &s) {
        std::vector<uint8_t> v;
        for (char16_t c : s + u'\0') {
                v.push_back((uint8_t) c);
                v.push_back((uint8_t) (c >> 8));
        }
        return v;
}

} // namespace fake
