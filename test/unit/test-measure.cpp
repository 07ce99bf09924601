/* TPM 2.0 and confidential-computing measurement: event records, the device matrix, failures and
 * the measured flag. The expected records are laid out here byte by byte from the TCG record
 * format, never from the code's own structures. */
#include "fake-firmware.h"

#include <cstring>
#include <optional>
#include <regex>

#include "measure.h"
#include "util.h"
#include "efi-string.h"
#include "log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as the records are little-endian whatever the host is: 0x000e becomes 0e 00.
void put16(Bytes &b, uint16_t v) {
        b.push_back(v & 0xff);
        b.push_back(v >> 8);
}
// Also low byte first, so the tag 0x13AED6DB is stored as db d6 ae 13.
void put32(Bytes &b, uint32_t v) {
        for (int i = 0; i < 4; i++)
                b.push_back((v >> (8 * i)) & 0xff);
}
// Appends the terminating NUL, which counts towards the event size. "ab" becomes 61 00 62 00 00
// 00, six bytes, and an empty string still takes two.
Bytes utf16z(const std::u16string &s) {
        Bytes b;
        for (char16_t c : s)
                put16(b, c);
        put16(b, 0);
        return b;
}

/* Size, HeaderSize 14, HeaderVersion 1, index, type, event data. */
Bytes record(uint32_t index, uint32_t type, const Bytes &event_data) {
        Bytes b;
        // The 18 is the 4-byte Size field itself plus the 14-byte header (4 + 2 + 4 + 4). Size
        // covers the whole record, so "ab" with its 6 bytes gives 24.
        put32(b, 18 + event_data.size());
        put32(b, 14);
        put16(b, 1);
        put32(b, index);
        put32(b, type);
        b.insert(b.end(), event_data.begin(), event_data.end());
        return b;
}
// Takes a plain index and not a PCR, because a confidential-computing record holds a measurement
// register number in the same place.
Bytes ipl_record(uint32_t index, const std::u16string &description) {
        return record(index, 13, utf16z(description));
}
// The tag and the data length come before the description, which makes 26 fixed bytes instead of
// 18. The inner length counts only the description with its NUL, while the outer Size counts
// everything.
Bytes tagged_record(uint32_t pcr, uint32_t tag, const std::u16string &description) {
        Bytes d = utf16z(description), data;
        put32(data, tag);
        put32(data, d.size());
        data.insert(data.end(), d.begin(), d.end());
        return record(pcr, 6, data);
}

EFI_PHYSICAL_ADDRESS addr(const void *p) {
        return (EFI_PHYSICAL_ADDRESS) (uintptr_t) p;
}

// Puts a backslash before each character that has a meaning in a regex, so that texts such as
// "(i.e. kernel command)" or "a || b" match literally.
std::string regex_escape(const std::string &s) {
        std::string r;
        for (char c : s) {
                if (std::strchr("\\^$.|?*+()[]{}", c))
                        r += '\\';
                r += c;
        }
        return r;
}

// Fixture shared by all the measurement tests. It holds one payload whose address and bytes are
// compared with what the fake protocols received, plus helpers to install either device and to
// count the calls made to both.
class MeasureTest : public FirmwareTest {
protected:
        Bytes payload = Bytes(1000);
        void SetUp() override {
                FirmwareTest::SetUp();
                // The bytes vary with the position (5, 18, 31 and so on, wrapping at 256), so
                // hashing from a wrong offset or handing over a zeroed buffer shows up in the
                // comparison of the data.
                for (size_t i = 0; i < payload.size(); i++)
                        payload[i] = (uint8_t) (i * 13 + 5);
        }
        // Sets both devices explicitly, so a loop over rows does not inherit a device from the row
        // before. The recorded calls are not cleared here; tests that count them per row do that
        // themselves.
        void devices(bool tpm, bool cc) {
                fw.tcg2.set_present(tpm);
                fw.cc.set_present(cc);
        }
        /* The call made the hashing of exactly the payload, in place, with flags 0. */
        void expect_payload(const fake::ExtendCall &c) {
                EXPECT_EQ(c.flags, 0u);
                // Comparing the address as well as the contents catches a measurement that was
                // made from a copy.
                EXPECT_EQ(c.data_address, addr(payload.data()));
                EXPECT_EQ(c.data_size, payload.size());
                EXPECT_EQ(c.data, payload);
        }
        // Adds up the recorded calls of both protocols, capability queries included, so that zero
        // means neither device was even asked.
        size_t protocol_calls() const {
                return fw.tcg2.capability_calls.size() + fw.tcg2.extends.size() + fw.cc.capability_sizes.size() +
                       fw.cc.map_calls.size() + fw.cc.extends.size();
        }
};

/* ---- records ---- */

TEST_F(MeasureTest, RecordsMatchTheTcgLayout) {
        devices(true, false);
        // One flag serves both calls below; this test is about the bytes of the records, and the
        // flag has its own tests further down.
        bool m = false;

        /* Written out by hand: EV_IPL on PCR 11, description "ab". */
        const Bytes ipl_ab = {
                0x18, 0x00, 0x00, 0x00, /* Size 24 */
                0x0e, 0x00, 0x00, 0x00, /* HeaderSize 14 */
                0x01, 0x00,             /* HeaderVersion 1 */
                0x0b, 0x00, 0x00, 0x00, /* PCR 11 */
                0x0d, 0x00, 0x00, 0x00, /* EV_IPL */
                'a',  0x00, 'b',  0x00, 0x00, 0x00,
        };
        /* EV_EVENT_TAG on PCR 12, the profile tag, description "ab". */
        const Bytes tagged_ab = {
                0x20, 0x00, 0x00, 0x00, /* Size 32 */
                0x0e, 0x00, 0x00, 0x00, 0x01, 0x00,
                0x0c, 0x00, 0x00, 0x00, /* PCR 12 */
                0x06, 0x00, 0x00, 0x00, /* EV_EVENT_TAG */
                0xdb, 0xd6, 0xae, 0x13, /* taggedEventID */
                0x06, 0x00, 0x00, 0x00, /* taggedEventDataSize */
                'a',  0x00, 'b',  0x00, 0x00, 0x00,
        };
        ASSERT_EQ(tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), u"ab", &m), EFI_SUCCESS);
        ASSERT_EQ(tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS, addr(payload.data()), payload.size(),
                                       TAGGED_EVENT_PROFILE, u"ab", &m),
                  EFI_SUCCESS);
        // The two calls each add one record in the order made: the EV_IPL record is entry 0 and
        // the tagged one entry 1.
        ASSERT_EQ(fw.tcg2.extends.size(), 2u);
        EXPECT_EQ(fw.tcg2.extends[0].event, ipl_ab);
        EXPECT_EQ(fw.tcg2.extends[1].event, tagged_ab);
        /* The builder the other tests use agrees with the hand-written bytes. */
        EXPECT_EQ(ipl_record(11, u"ab"), ipl_ab);
        // The tag is written as a number and not through TAGGED_EVENT_PROFILE, so a changed
        // constant in the code would be noticed here.
        EXPECT_EQ(tagged_record(12, 0x13AED6DB, u"ab"), tagged_ab);
        for (auto &c : fw.tcg2.extends)
                expect_payload(c);
}

TEST_F(MeasureTest, RecordSizesFollowTheDescription) {
        devices(true, false);
        std::u16string long_text(70000, u'x'); /* past what 16 bits can count */
        struct Row {
                const char *name;
                TpmPcrIndex pcr;
                // Chooses the function under test: a row with a tag goes through
                // tpm_log_tagged_event, one without through tpm_log_ipl_event.
                std::optional<TaggedEventId> tag;
                std::u16string description;
                // Worked out by hand as the fixed part plus two bytes per UTF-16 unit and two for
                // the NUL. "dt.addon.efi" has 12 units, so 26 + 2 * 13 = 52; the accented text has
                // 5 units, so 18 + 12 = 30, whatever its length in UTF-8 would be.
                size_t size;
        } rows[] = {
                { "empty ipl", TPM_PCR_KERNEL_IMAGE, std::nullopt, u"", 20 },
                { "empty tagged", TPM_PCR_KERNEL_PARAMETERS, TAGGED_EVENT_INITRD_ADDON, u"", 28 },
                { "non-ASCII ipl", TPM_PCR_SYSEXTS, std::nullopt, u"\u00e9t\u00e9 \u20ac", 18 + 12 },
                { "devicetree addon", TPM_PCR_KERNEL_PARAMETERS, TAGGED_EVENT_DEVICETREE_ADDON, u"dt.addon.efi", 26 + 26 },
                { "ucode addon", TPM_PCR_KERNEL_PARAMETERS, TAGGED_EVENT_UCODE_ADDON, u"u.addon.efi", 26 + 24 },
                { "long ipl", TPM_PCR_KERNEL_PARAMETERS, std::nullopt, long_text, 18 + 140002 },
                { "long tagged", TPM_PCR_KERNEL_PARAMETERS, TAGGED_EVENT_INITRD_ADDON, long_text, 26 + 140002 },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Each row looks at entry 0 only, so the record of the previous row has to go
                // first.
                fw.tcg2.extends.clear();
                bool m = false;
                EFI_STATUS s = r.tag ? tpm_log_tagged_event(r.pcr, addr(payload.data()), payload.size(), *r.tag,
                                                            r.description.c_str(), &m)
                                     : tpm_log_ipl_event(r.pcr, addr(payload.data()), payload.size(),
                                                         r.description.c_str(), &m);
                EXPECT_EQ(s, EFI_SUCCESS);
                EXPECT_TRUE(m);
                ASSERT_EQ(fw.tcg2.extends.size(), 1u);
                const Bytes &got = fw.tcg2.extends[0].event;
                // The literal size is checked apart from the contents, because the builder used on
                // the next line computes its own size and could share a mistake with the code.
                EXPECT_EQ(got.size(), r.size);
                EXPECT_EQ(got, r.tag ? tagged_record(r.pcr, *r.tag, r.description) : ipl_record(r.pcr, r.description));
                expect_payload(fw.tcg2.extends[0]);
        }
}

// The caller has to fill in the record's size before asking and leave the rest zero: 36 bytes for
// the TPM protocol and 20 for the confidential-computing one.
TEST_F(MeasureTest, CapabilityRecordsAreZeroedAndSized) {
        devices(true, true);
        ASSERT_EQ(tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), u"x", nullptr),
                  EFI_SUCCESS);
        ASSERT_EQ(fw.tcg2.capability_calls.size(), 1u);
        EXPECT_EQ(fw.tcg2.capability_calls[0].size, 36);
        EXPECT_TRUE(fw.tcg2.capability_calls[0].zeroed);
        EXPECT_EQ(fw.cc.capability_sizes, std::vector<uint8_t>{ 20 });
        // The PCR index goes to the mapping call unchanged; the register number that comes back is
        // what the other tests look for in the record.
        EXPECT_EQ(fw.cc.map_calls, std::vector<uint32_t>{ 11 });
}

/* ---- devices ---- */

TEST_F(MeasureTest, IplEventDeviceMatrix) {
        struct Row {
                const char *name;
                bool tpm, cc;
                // One device is enough for the flag to become true. With neither, the call still
                // succeeds and the flag becomes false, so callers can tell "nothing there" from a
                // failure by the status.
                bool measured;
        } rows[] = {
                { "neither", false, false, false },
                { "TPM only", true, false, true },
                { "CC only", false, true, true },
                { "both", true, true, true },
        };
        /* The default mapping of the fake: PCRs 8 to 15 to register 3; PCR 12 is remapped to show
         * that the record carries the firmware's answer. */
        fw.cc.mr_map[12] = 7;
        struct Pcr {
                TpmPcrIndex pcr;
                // The register expected in the confidential-computing record. PCR 12 has 7 here
                // because of the remapping above, while PCRs 11 and 13 keep the default of 3.
                uint32_t mr;
        } pcrs[] = { { TPM_PCR_KERNEL_IMAGE, 3 }, { TPM_PCR_KERNEL_PARAMETERS, 7 }, { TPM_PCR_SYSEXTS, 3 } };
        for (const Row &r : rows)
                for (const Pcr &p : pcrs)
                        for (bool initial : { false, true }) {
                                SCOPED_TRACE(std::string(r.name) + " PCR " + std::to_string(p.pcr) +
                                             (initial ? " flag true" : " flag false"));
                                devices(r.tpm, r.cc);
                                fw.tcg2.extends.clear();
                                fw.cc.extends.clear();
                                // Starting from both values shows that a successful call writes
                                // the flag either way; with only false as the start, the "neither"
                                // row would pass even if nothing was written.
                                bool m = initial;
                                EXPECT_EQ(tpm_log_ipl_event(p.pcr, addr(payload.data()), payload.size(), u"kernel", &m),
                                          EFI_SUCCESS);
                                EXPECT_EQ(m, r.measured);
                                // ASSERT and not EXPECT, since the code below reads entry 0 and
                                // must not run when the list is empty.
                                ASSERT_EQ(fw.tcg2.extends.size(), r.tpm ? 1u : 0u);
                                ASSERT_EQ(fw.cc.extends.size(), r.cc ? 1u : 0u);
                                if (r.tpm) {
                                        EXPECT_EQ(fw.tcg2.extends[0].event, ipl_record(p.pcr, u"kernel"));
                                        expect_payload(fw.tcg2.extends[0]);
                                }
                                if (r.cc) {
                                        // For the same call the two records differ in one field:
                                        // the TPM's carries the PCR number and this one the mapped
                                        // register, so PCR 12 appears as 12 in one and 7 in the
                                        // other.
                                        EXPECT_EQ(fw.cc.extends[0].event, ipl_record(p.mr, u"kernel"));
                                        expect_payload(fw.cc.extends[0]);
                                }
                        }
        /* Without a flag to report through, the same measurements happen. */
        devices(true, true);
        fw.tcg2.extends.clear();
        fw.cc.extends.clear();
        EXPECT_EQ(tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), u"k", nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.tcg2.extends.size(), 1u);
        EXPECT_EQ(fw.cc.extends.size(), 1u);
}

// Unlike an EV_IPL event, a tagged event goes to the TPM alone. With only confidential computing
// present it measures nothing and reports the flag as false, though the status is still success.
TEST_F(MeasureTest, TaggedEventIsTpmOnly) {
        struct Row {
                const char *name;
                bool tpm, cc;
                bool measured;
        } rows[] = {
                { "neither", false, false, false },
                { "TPM only", true, false, true },
                { "CC only", false, true, false },
                { "both", true, true, true },
        };
        for (const Row &r : rows)
                for (bool initial : { false, true }) {
                        SCOPED_TRACE(std::string(r.name) + (initial ? " flag true" : " flag false"));
                        devices(r.tpm, r.cc);
                        fw.tcg2.extends.clear();
                        bool m = initial;
                        EXPECT_EQ(tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS, addr(payload.data()), payload.size(),
                                                       TAGGED_EVENT_UCODE_ADDON, u"ucode.addon.efi", &m),
                                  EFI_SUCCESS);
                        EXPECT_EQ(m, r.measured);
                        ASSERT_EQ(fw.tcg2.extends.size(), r.tpm ? 1u : 0u);
                        if (r.tpm) {
                                // The PCR and the tag are given as plain numbers, independent of
                                // the constants passed to the call above.
                                EXPECT_EQ(fw.tcg2.extends[0].event,
                                          tagged_record(12, 0xDAC08E1A, u"ucode.addon.efi"));
                                expect_payload(fw.tcg2.extends[0]);
                        }
                        /* The confidential-computing protocol is not even asked. */
                        EXPECT_TRUE(fw.cc.capability_sizes.empty());
                        // The confidential-computing lists are not cleared between rows, so these
                        // checks cover every earlier row too, including those where the protocol
                        // was installed.
                        EXPECT_TRUE(fw.cc.map_calls.empty());
                        EXPECT_TRUE(fw.cc.extends.empty());
                }
}

// UINT32_MAX as the index means that there is nothing to measure. Both devices are installed on
// purpose, so the absence of calls comes from the early return and not from missing hardware.
TEST_F(MeasureTest, NothingToMeasureTouchesNoDevice) {
        devices(true, true);
        struct Row {
                const char *name;
                // Wraps each entry point behind one signature, so the same loop can call it with a
                // flag and with a null pointer.
                std::function<EFI_STATUS(bool *)> call;
        } rows[] = {
                { "ipl", [&](bool *m) { return tpm_log_ipl_event(UINT32_MAX, addr(payload.data()), payload.size(), nullptr, m); } },
                { "ipl with text", [&](bool *m) { return tpm_log_ipl_event(UINT32_MAX, addr(payload.data()), payload.size(), u"x", m); } },
                { "str8", [&](bool *m) { return tpm_log_ipl_event_str8(UINT32_MAX, addr(payload.data()), payload.size(), nullptr, m); } },
                { "tagged", [&](bool *m) { return tpm_log_tagged_event(UINT32_MAX, addr(payload.data()), payload.size(), TAGGED_EVENT_PROFILE, nullptr, m); } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Starts as true, so that ending up false proves the early return writes the flag
                // and does not just leave it alone.
                bool m = true;
                EXPECT_EQ(r.call(&m), EFI_SUCCESS);
                EXPECT_FALSE(m);
                EXPECT_EQ(r.call(nullptr), EFI_SUCCESS);
                // A running total over all rows: a single capability query in any of them would
                // make this and every later check fail.
                EXPECT_EQ(protocol_calls(), 0u);
        }
}

TEST_F(MeasureTest, TpmPresenceFromTheCapabilityRecord) {
        using Layout = fake::Tcg2::Layout;
        struct Row {
                const char *name;
                Layout layout;
                // The two places where a record can say that a TPM is present. In a 1.0 record
                // either one is enough; in a current record only the second counts.
                bool v1_0_flag, flag;
                // 0x00010002 is stored from byte 8 as 02 00 01 00, so byte 10 is 1. Code that read
                // a current record by the 1.0 layout would take that for a presence flag.
                uint32_t hash_bitmap;
                EFI_STATUS capability_status;
                bool present;
        } rows[] = {
                { "present", Layout::Current, false, true, 0x2, EFI_SUCCESS, true },
                { "reports itself absent", Layout::Current, false, false, 0x2, EFI_SUCCESS, false },
                /* Byte 10 of a current record is part of the hash bitmap, not a flag. */
                { "current record, byte 10 set", Layout::Current, false, false, 0x00010002, EFI_SUCCESS, false },
                { "GetCapability fails", Layout::Current, false, true, 0x2, EFI_DEVICE_ERROR, false },
                { "1.0 record, its flag set", Layout::V1_0, true, false, 0x2, EFI_SUCCESS, true },
                { "1.0 record, byte 16 set", Layout::V1_0, false, true, 0x2, EFI_SUCCESS, true },
                { "1.0 record, both set", Layout::V1_0, true, true, 0x2, EFI_SUCCESS, true },
                { "1.0 record, neither set", Layout::V1_0, false, false, 0x2, EFI_SUCCESS, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                devices(true, false);
                fw.tcg2.layout = r.layout;
                fw.tcg2.v1_0_present_flag = r.v1_0_flag;
                fw.tcg2.present_flag = r.flag;
                fw.tcg2.hash_algorithm_bitmap = r.hash_bitmap;
                fw.tcg2.capability_status = r.capability_status;
                fw.tcg2.extends.clear();

                // Locating the protocol is not enough: a null pointer also comes back when the
                // protocol is installed but its capability query fails or reports no TPM.
                EXPECT_EQ(tcg2_locate_present(), r.present ? &fw.tcg2.proto : nullptr);
                EXPECT_EQ(tpm_available(), r.present);
                // Starts opposite to the expected result, so the check on m below cannot pass
                // unless the call wrote the flag.
                bool m = !r.present;
                // A TPM that is absent or cannot be queried is treated as no device, so the status
                // is success even in the row where GetCapability fails.
                EXPECT_EQ(tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), u"x", &m),
                          EFI_SUCCESS);
                EXPECT_EQ(m, r.present);
                EXPECT_EQ(fw.tcg2.extends.size(), r.present ? 1u : 0u);
        }
        // The remaining case, with the protocol not installed at all, must look the same to
        // callers as a TPM that reports itself absent.
        devices(false, false);
        EXPECT_EQ(tcg2_locate_present(), nullptr);
        EXPECT_FALSE(tpm_available());
}

TEST_F(MeasureTest, ConfidentialComputingUsability) {
        struct Row {
                const char *name;
                // A bit mask of the log formats the firmware offers. Only the TCG2 bit matters:
                // 0x7 contains it next to others and is usable, while 0x1 lacks it and is not.
                uint32_t event_logs;
                EFI_STATUS capability_status;
                // An unusable protocol is skipped, not reported as an error, so the call still
                // succeeds and a TPM next to it is still used.
                bool usable;
        } rows[] = {
                { "TCG2 log format", EFI_CC_EVENT_LOG_FORMAT_TCG_2, EFI_SUCCESS, true },
                { "other formats too", 0x7, EFI_SUCCESS, true },
                { "only the old format", 0x1, EFI_SUCCESS, false },
                { "no formats", 0, EFI_SUCCESS, false },
                { "GetCapability fails", EFI_CC_EVENT_LOG_FORMAT_TCG_2, EFI_UNSUPPORTED, false },
        };
        for (const Row &r : rows)
                for (bool tpm : { false, true }) {
                        SCOPED_TRACE(std::string(r.name) + (tpm ? " with TPM" : " alone"));
                        devices(tpm, true);
                        fw.cc.supported_event_logs = r.event_logs;
                        fw.cc.capability_status = r.capability_status;
                        fw.cc.extends.clear();
                        fw.cc.map_calls.clear();
                        fw.tcg2.extends.clear();
                        bool m = !(r.usable || tpm);
                        EXPECT_EQ(tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), u"x", &m),
                                  EFI_SUCCESS);
                        EXPECT_EQ(m, r.usable || tpm);
                        // The capability check comes before the mapping, so an unusable protocol
                        // gets no mapping call and no extend.
                        EXPECT_EQ(fw.cc.map_calls.size(), r.usable ? 1u : 0u);
                        EXPECT_EQ(fw.cc.extends.size(), r.usable ? 1u : 0u);
                        EXPECT_EQ(fw.tcg2.extends.size(), tpm ? 1u : 0u);
                }
}

// Devices come and go between calls, which would expose a protocol pointer or a presence result
// kept from an earlier call.
TEST_F(MeasureTest, DevicesAreLookedUpAtEveryCall) {
        bool m = true;
        EXPECT_EQ(tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), u"x", &m), EFI_SUCCESS);
        EXPECT_FALSE(m);

        fw.tcg2.set_present(true);
        EXPECT_EQ(tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), u"x", &m), EFI_SUCCESS);
        EXPECT_TRUE(m);
        EXPECT_EQ(fw.tcg2.extends.size(), 1u);

        fw.tcg2.set_present(false);
        fw.cc.set_present(true);
        m = false;
        EXPECT_EQ(tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), u"x", &m), EFI_SUCCESS);
        EXPECT_TRUE(m);
        // Still 1 from the second call: the removed TPM was not used again, and the measurement
        // went to the confidential-computing protocol alone.
        EXPECT_EQ(fw.tcg2.extends.size(), 1u);
        EXPECT_EQ(fw.cc.extends.size(), 1u);

        /* A TPM that turns itself off between calls is no longer used. */
        fw.cc.set_present(false);
        fw.tcg2.set_present(true);
        // The protocol stays installed and only its answer changes, so the query must be repeated
        // and not just the lookup.
        fw.tcg2.present_flag = false;
        m = true;
        EXPECT_EQ(tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS, addr(payload.data()), payload.size(),
                                       TAGGED_EVENT_PROFILE, u"1", &m),
                  EFI_SUCCESS);
        EXPECT_FALSE(m);
        /* Asked once per call while installed: the second and the fourth. */
        EXPECT_EQ(fw.tcg2.capability_calls.size(), 2u);
        EXPECT_EQ(fw.tcg2.extends.size(), 1u);
}

/* ---- failures ---- */

TEST_F(MeasureTest, FailuresReturnTheirStatusAndKeepTheFlag) {
        // Picks the function for a row, as the two differ in which devices they use and therefore
        // in which failures can reach them.
        enum Kind { Ipl, Tagged };
        struct Row {
                const char *name;
                Kind kind;
                bool tpm, cc;
                // Breaks one part of a freshly built world before the call. It takes the world as
                // a parameter because each row and flag value gets its own.
                std::function<void(fake::Firmware &)> inject;
                // Extend failures pass through as they are, but a failed register mapping is
                // reported as EFI_NOT_FOUND whatever the firmware said, as the rows with
                // EFI_DEVICE_ERROR and EFI_UNSUPPORTED show.
                EFI_STATUS status;
                size_t tpm_extends, cc_extends; /* calls made, failed ones included */
                // Shows the order of work: confidential computing goes first, and a failure there
                // returns before the TPM is looked up. When both extends would fail, the caller
                // therefore sees EFI_DEVICE_ERROR from the first and the TPM gets no call.
                bool tpm_looked_up;
        } rows[] = {
                { "map fails", Ipl, true, true, [](auto &w) { w.cc.map_status = EFI_DEVICE_ERROR; }, EFI_NOT_FOUND, 0, 0, false },
                { "map fails, CC only", Ipl, false, true, [](auto &w) { w.cc.map_status = EFI_UNSUPPORTED; }, EFI_NOT_FOUND, 0, 0, false },
                { "PCR not mapped", Ipl, true, true, [](auto &w) { w.cc.mr_map.erase(11); }, EFI_NOT_FOUND, 0, 0, false },
                { "CC extend fails", Ipl, true, true, [](auto &w) { w.cc.extend_results = { EFI_DEVICE_ERROR }; }, EFI_DEVICE_ERROR, 0, 1, false },
                { "CC extend fails, CC only", Ipl, false, true, [](auto &w) { w.cc.extend_results = { EFI_VOLUME_FULL }; }, EFI_VOLUME_FULL, 0, 1, false },
                { "TPM extend fails after CC", Ipl, true, true, [](auto &w) { w.tcg2.extend_results = { EFI_OUT_OF_RESOURCES }; }, EFI_OUT_OF_RESOURCES, 1, 1, true },
                { "TPM extend fails, TPM only", Ipl, true, false, [](auto &w) { w.tcg2.extend_results = { EFI_DEVICE_ERROR }; }, EFI_DEVICE_ERROR, 1, 0, true },
                { "both extends fail", Ipl, true, true, [](auto &w) { w.cc.extend_results = { EFI_DEVICE_ERROR }; w.tcg2.extend_results = { EFI_ABORTED }; }, EFI_DEVICE_ERROR, 0, 1, false },
                { "tagged extend fails", Tagged, true, true, [](auto &w) { w.tcg2.extend_results = { EFI_DEVICE_ERROR }; }, EFI_DEVICE_ERROR, 1, 0, true },
        };
        for (const Row &r : rows)
                for (bool initial : { false, true }) {
                        SCOPED_TRACE(std::string(r.name) + (initial ? " flag true" : " flag false"));
                        fake::Firmware world;
                        world.activate();
                        world.tcg2.set_present(r.tpm);
                        world.cc.set_present(r.cc);
                        r.inject(world);
                        bool m = initial;
                        EFI_STATUS s = r.kind == Ipl
                                               ? tpm_log_ipl_event(TPM_PCR_KERNEL_IMAGE, addr(payload.data()),
                                                                   payload.size(), u"sec", &m)
                                               : tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS, addr(payload.data()),
                                                                      payload.size(), TAGGED_EVENT_INITRD_ADDON, u"sec", &m);
                        EXPECT_EQ(s, r.status);
                        // On failure the flag keeps the caller's value. That holds even when the
                        // confidential-computing extend succeeded before the TPM one failed, so
                        // the flag says nothing about such a partial measurement.
                        EXPECT_EQ(m, initial);
                        EXPECT_EQ(world.tcg2.extends.size(), r.tpm_extends);
                        EXPECT_EQ(world.cc.extends.size(), r.cc_extends);
                        // Asked only for rows with a TPM, since without one the list is empty
                        // anyway and would not match rows that have tpm_looked_up false.
                        if (r.tpm)
                                EXPECT_EQ(world.tcg2.capability_calls.empty(), !r.tpm_looked_up);
                        /* Failures are for the callers to report. */
                        EXPECT_EQ(log_count, 0u);
                        EXPECT_EQ(world.con_out.text(), "");
                        // The event record needs memory, so each error path has to release it
                        // before returning.
                        world.memory.expect_no_leaks();
                        world.deactivate();
                }
        fw.activate();
}

/* ---- the 8-bit description ---- */

TEST_F(MeasureTest, Str8DescriptionIsConverted) {
        devices(true, true);
        /* An empty 8-bit text is an empty description, not a missing one. */
        const char *names[] = { ".linux", ".cmdline", "caf\xc3\xa9", "" };
        // The expected result of the UTF-8 conversion: c3 a9 is one character, so the five bytes
        // of the third name become four UTF-16 units.
        const std::u16string wide[] = { u".linux", u".cmdline", u"caf\u00e9", u"" };
        for (size_t i = 0; i < ELEMENTSOF(names); i++) {
                SCOPED_TRACE(names[i]);
                fw.tcg2.extends.clear();
                fw.cc.extends.clear();
                bool m = false;
                EXPECT_EQ(tpm_log_ipl_event_str8(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), names[i], &m),
                          EFI_SUCCESS);
                EXPECT_TRUE(m);
                ASSERT_EQ(fw.tcg2.extends.size(), 1u);
                ASSERT_EQ(fw.cc.extends.size(), 1u);
                EXPECT_EQ(fw.tcg2.extends[0].event, ipl_record(11, wide[i]));
                // The converted text goes into both records, and the index here is 3, the default
                // register for PCR 11.
                EXPECT_EQ(fw.cc.extends[0].event, ipl_record(3, wide[i]));
                expect_payload(fw.tcg2.extends[0]);
                // The 16-bit copy lives only for the length of the call, so nothing may stay
                // allocated after each name, the empty one included.
                EXPECT_EQ(fw.memory.outstanding(), 0u);
        }
        /* A section name measured as its own 8-bit bytes with the NUL, as the boot road does. */
        fw.tcg2.extends.clear();
        // An array and not a pointer, so that sizeof gives 7: six characters and the NUL. Here the
        // name is both the data that is hashed and the description.
        const char name[] = ".linux";
        EXPECT_EQ(tpm_log_ipl_event_str8(TPM_PCR_KERNEL_IMAGE, addr(name), sizeof(name), name, nullptr), EFI_SUCCESS);
        ASSERT_EQ(fw.tcg2.extends.size(), 1u);
        EXPECT_EQ(fw.tcg2.extends[0].data, Bytes(name, name + 7));

        /* A failure comes back unchanged, and the converted text is still released. */
        fw.tcg2.extends.clear();
        // Only the TPM is made to fail. The confidential-computing extend before it succeeds, yet
        // the TPM's error is what the caller gets.
        fw.tcg2.extend_results = { EFI_DEVICE_ERROR };
        bool m = true;
        EXPECT_EQ(tpm_log_ipl_event_str8(TPM_PCR_KERNEL_IMAGE, addr(payload.data()), payload.size(), ".osrel", &m),
                  EFI_DEVICE_ERROR);
        EXPECT_TRUE(m);
        EXPECT_EQ(fw.memory.outstanding(), 0u);
}

/* ---- load options ---- */

TEST_F(MeasureTest, LoadOptionsIntoPcr12) {
        const char16_t *cmdline = u"root=/dev/sda1 quiet";
        // The measured data is the command line in UTF-16 with its NUL: 20 characters and the
        // terminator make 42 bytes. Leaving out the NUL would change the hash.
        Bytes want_data = utf16z(cmdline);
        struct Row {
                const char *name;
                bool tpm, cc;
                bool measured;
        } rows[] = {
                { "neither", false, false, false },
                { "TPM only", true, false, true },
                { "CC only", false, true, true },
                { "both", true, true, true },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                devices(r.tpm, r.cc);
                fw.tcg2.extends.clear();
                fw.cc.extends.clear();
                // The opposite of what is expected, so a flag that was not written is caught in
                // all four rows.
                bool m = !r.measured;
                EXPECT_EQ(tpm_log_load_options(cmdline, &m), EFI_SUCCESS);
                EXPECT_EQ(m, r.measured);
                ASSERT_EQ(fw.tcg2.extends.size(), r.tpm ? 1u : 0u);
                ASSERT_EQ(fw.cc.extends.size(), r.cc ? 1u : 0u);
                // Gathers the calls of whichever devices are present, so one loop can check that
                // both hashed the same data. The pointers stay valid because neither list changes
                // after this.
                std::vector<fake::ExtendCall *> calls;
                if (r.tpm) {
                        // The command line serves twice, as the hashed data and as the description
                        // in the record.
                        EXPECT_EQ(fw.tcg2.extends[0].event, ipl_record(12, cmdline));
                        calls.push_back(&fw.tcg2.extends[0]);
                }
                if (r.cc) {
                        // Register 3 again, as the mapping of PCR 12 to 7 was set only on the
                        // firmware of the device matrix test.
                        EXPECT_EQ(fw.cc.extends[0].event, ipl_record(3, cmdline));
                        calls.push_back(&fw.cc.extends[0]);
                }
                for (auto *c : calls) {
                        // The caller's own string is hashed in place; the copy inside the event
                        // record is not what gets measured.
                        EXPECT_EQ(c->data_address, addr(cmdline));
                        EXPECT_EQ(c->data, want_data);
                }
                EXPECT_EQ(log_count, 0u);
        }
}

// Unlike the functions below it, tpm_log_load_options prints an error itself, and it still returns
// the status and leaves the flag as it was.
TEST_F(MeasureTest, LoadOptionsFailureIsLogged) {
        struct Row {
                const char *name;
                bool tpm, cc;
                std::function<void(fake::Firmware &)> inject;
                EFI_STATUS status;
                // The text of the status after any translation: the mapping fails with
                // EFI_DEVICE_ERROR, but the line ends in "Not found".
                const char *status_text;
        } rows[] = {
                { "TPM extend fails", true, false, [](auto &w) { w.tcg2.extend_results = { EFI_DEVICE_ERROR }; }, EFI_DEVICE_ERROR, "Device error" },
                { "map fails", true, true, [](auto &w) { w.cc.map_status = EFI_DEVICE_ERROR; }, EFI_NOT_FOUND, "Not found" },
        };
        for (const Row &r : rows)
                for (bool initial : { false, true }) {
                        SCOPED_TRACE(std::string(r.name) + (initial ? " flag true" : " flag false"));
                        fake::Firmware world;
                        world.activate();
                        world.tcg2.set_present(r.tpm);
                        world.cc.set_present(r.cc);
                        r.inject(world);
                        bool m = initial;
                        EXPECT_EQ(tpm_log_load_options(u"quiet", &m), r.status);
                        EXPECT_EQ(m, initial);
                        // Exactly one line, so the inner call must stay silent and leave the
                        // reporting to this level.
                        EXPECT_EQ(log_count, 1u);
                        std::string want = "src/boot/measure\\.cpp:[0-9]+@tpm_log_load_options: " +
                                           regex_escape("Unable to add load options (i.e. kernel command) line "
                                                        "measurement to PCR 12: ") +
                                           r.status_text + "\r\n";
                        EXPECT_TRUE(std::regex_match(world.con_out.text_in(EFI_LIGHTRED), std::regex(want)))
                                << world.con_out.text();
                        // A fresh world starts at column 0, so no line break in another colour
                        // comes first and the light red text is all there is.
                        EXPECT_EQ(world.con_out.text(), world.con_out.text_in(EFI_LIGHTRED));
                        world.memory.expect_no_leaks();
                        world.deactivate();
                }
        fw.activate();
}

/* ---- the record size ---- */

TEST_F(MeasureTest, RecordSizeMustFit32Bits) {
        struct Row {
                // The size is fixed + 2 * (len + 1), with len in UTF-16 units without the NUL. For
                // 18 and 3 that is 18 + 8 = 26.
                size_t fixed, len;
                bool fits;
                // With an even fixed part the sum is even, so the largest size that fits is
                // 4294967294, one below UINT32_MAX. One more unit for an EV_IPL description gives
                // 4294967296, which does not fit.
                uint32_t size;
        } rows[] = {
                { 18, 0, true, 20 },
                { 26, 0, true, 28 },
                { 18, 3, true, 26 },
                { 18, 2147483637, true, 4294967294u }, /* the longest EV_IPL description */
                { 18, 2147483638, false, 0 },
                { 26, 2147483633, true, 4294967294u }, /* the longest EV_EVENT_TAG description */
                { 26, 2147483634, false, 0 },
                { 0, 2147483646, true, 4294967294u },
                { 0, 2147483647, false, 0 }, /* 2^32 bytes */
                { 18, SIZE_MAX / 2, false, 0 },   /* the doubling overflows */
                { 18, SIZE_MAX, false, 0 },       /* the NUL overflows */
                { SIZE_MAX, 0, false, 0 },        /* the sum overflows */
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(std::to_string(r.fixed) + " + " + std::to_string(r.len));
                /* What the size is, in arithmetic that cannot overflow. */
                unsigned __int128 exact = (unsigned __int128) r.fixed + 2 * ((unsigned __int128) r.len + 1);
                // Checks the table itself before the code, so a row with a wrong fits value stops
                // the test here and is not blamed on the function.
                ASSERT_EQ(exact <= UINT32_MAX, r.fits);
                // A marker value: when the size does not fit, the output must be left untouched,
                // and the marker shows whether anything was written.
                uint32_t got = 0xdeadbeef;
                EXPECT_EQ(tpm_event_record_size(r.fixed, r.len, &got), r.fits);
                EXPECT_EQ(got, r.fits ? r.size : 0xdeadbeef);
                if (r.fits)
                        EXPECT_EQ((unsigned __int128) got, exact);
        }
}

/* ---- misuse ---- */

TEST_F(MeasureTest, MisuseHalts) {
        struct Row {
                const char *name;
                std::function<void()> call;
                // The function named is where the check sits and not the one called: the str8 and
                // load options variants pass a null description on, so tpm_log_ipl_event is
                // reported. The tag check comes ahead of the early return, which is why tag 0
                // halts even with UINT32_MAX.
                const char *expr, *function;
        } rows[] = {
                { "ipl without description", [] { tpm_log_ipl_event(11, 0, 0, nullptr, nullptr); },
                  "description || pcrindex == UINT32_MAX", "tpm_log_ipl_event" },
                { "str8 without description", [] { tpm_log_ipl_event_str8(11, 0, 0, nullptr, nullptr); },
                  "description || pcrindex == UINT32_MAX", "tpm_log_ipl_event" },
                { "tagged without description", [] { tpm_log_tagged_event(12, 0, 0, TAGGED_EVENT_PROFILE, nullptr, nullptr); },
                  "description || pcrindex == UINT32_MAX", "tpm_log_tagged_event" },
                { "tagged with tag 0", [] { tpm_log_tagged_event(12, 0, 0, 0, u"x", nullptr); }, "event_id > 0",
                  "tpm_log_tagged_event" },
                { "tag 0 with nothing to measure", [] { tpm_log_tagged_event(UINT32_MAX, 0, 0, 0, nullptr, nullptr); },
                  "event_id > 0", "tpm_log_tagged_event" },
                { "load options null", [] { tpm_log_load_options(nullptr, nullptr); },
                  "description || pcrindex == UINT32_MAX", "tpm_log_ipl_event" },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Each row needs its own world, because a halt leaves assertion_in_progress set
                // and the next row would print only the nested message.
                fake::Firmware world;
                world.activate();
                // With both devices installed, the empty capability lists checked at the end show
                // that the arguments are verified before any device is asked.
                world.tcg2.set_present(true);
                world.cc.set_present(true);
                EXPECT_TRUE(world.run_to_halt(r.call));
                std::string want = "src/boot/log\\.cpp:[0-9]+@efi_assert: trelvex-boot: Assertion '" +
                                   regex_escape(r.expr) + "' failed at src/boot/measure\\.cpp:[0-9]+@" + r.function +
                                   ", halting\\.\r\n";
                EXPECT_TRUE(std::regex_match(world.con_out.text_in(EFI_LIGHTRED), std::regex(want)))
                        << world.con_out.text();
                EXPECT_TRUE(world.tcg2.capability_calls.empty());
                EXPECT_TRUE(world.cc.capability_sizes.empty());
                world.deactivate();
        }
        fw.activate();
}

} // namespace
