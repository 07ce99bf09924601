/* The devicetree header checks and the root "compatible" match, on a candidate blob (the bytes of
 * an image's .dtbauto, in a buffer of exactly their length, aligned or not) and on the firmware's
 * own blob, which comes without a length: it is handed over in a buffer of exactly the totalsize
 * its header claims (up to 64 KiB; the input's bytes, zeros after them). Whatever a header says,
 * a compatible string handed out lies within the blob's bytes and ends there, and the matches
 * agree with each other and with the strings.
 *
 * Input: one byte of switches, one of the compared string's length, that string, then the
 * candidate's bytes; the firmware's blob is the candidate's bytes too when bit 0 is set, the
 * candidate shifted by one byte when bit 1 also is. */
#include "devicetree.h"
#include "fuzz-world.h"

static constexpr size_t FIRMWARE_BLOB_MAX = 64 * 1024;

static uint32_t be32(const uint8_t *p) {
        return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        fake::Firmware &fw = world.fw;
        if (size < 2)
                return 0;
        uint8_t sw = data[0];
        size_t compat_len = std::min<size_t>(data[1], size - 2);
        std::string compat((const char *) data + 2, compat_len);
        compat = compat.substr(0, compat.find('\0'));
        const uint8_t *blob_bytes = data + 2 + compat_len;
        size_t blob_len = size - 2 - compat_len;

        /* The candidate, at an address that is a multiple of 4 or, with bit 2, one past it. */
        size_t shift = (sw & 4) ? 1 : 0;
        std::vector<uint8_t> shifted(shift, 0);
        shifted.insert(shifted.end(), blob_bytes, blob_bytes + blob_len);
        ExactBytes holder(shifted);
        const uint8_t *candidate = holder.data() + shift;

        EFI_STATUS err = devicetree_match_by_compatible(candidate, blob_len, compat.c_str());
        FUZZ_CHECK(err == EFI_SUCCESS || err == EFI_NOT_FOUND || err == EFI_INVALID_PARAMETER);
        bool usable = shift == 0 && blob_len >= FDT_HEADER_SIZE && be32(candidate + 4) <= blob_len;
        if (!usable)
                FUZZ_CHECK(err == EFI_INVALID_PARAMETER);
        const char *own = usable ? devicetree_get_compatible(candidate) : nullptr;
        if (own)
                fuzz_check_string_within(own, candidate, blob_len);
        if (usable)
                FUZZ_CHECK(err == (!own ? EFI_INVALID_PARAMETER : own == compat ? EFI_SUCCESS : EFI_NOT_FOUND));

        /* The firmware's blob: trusted to be as long as it says, so given exactly that. */
        ExactBytes firmware_blob;
        if ((sw & 1) && blob_len >= FDT_HEADER_SIZE) {
                const uint8_t *src = (sw & 2) && blob_len > FDT_HEADER_SIZE ? blob_bytes + 1 : blob_bytes;
                size_t src_len = blob_bytes + blob_len - src;
                uint32_t totalsize = be32(src + 4);
                if (totalsize >= FDT_HEADER_SIZE && totalsize <= FIRMWARE_BLOB_MAX) {
                        std::vector<uint8_t> bytes(src, src + std::min<size_t>(src_len, totalsize));
                        bytes.resize(totalsize, 0);
                        firmware_blob = ExactBytes(bytes);
                        fw.add_config_table(DtbTableGuid, firmware_blob.data());
                }
        }
        FUZZ_CHECK(devicetree_firmware_present() == (firmware_blob.data() != nullptr));
        EFI_STATUS by_firmware = devicetree_match_firmware(candidate, blob_len);
        if (!firmware_blob.data())
                FUZZ_CHECK(by_firmware == EFI_UNSUPPORTED);
        else {
                const char *fw_compat = devicetree_get_compatible(firmware_blob.data());
                if (!fw_compat)
                        FUZZ_CHECK(by_firmware == EFI_UNSUPPORTED);
                else {
                        fuzz_check_string_within(fw_compat, firmware_blob.data(), firmware_blob.size);
                        FUZZ_CHECK(by_firmware == devicetree_match_by_compatible(candidate, blob_len, fw_compat));
                }
        }
        return 0;
}
