/* TPM 2.0 and confidential-computing measurement. Nothing is cached: a protocol that the firmware
 * installs later in the boot is used from then on. */
#include "measure.h"

#include "efi-string.h"
#include "log.h"
#include "util.h"

/* Both protocols take the same record; one builder serves them. */
static_assert(offsetof(EFI_CC_EVENT, Header.MrIndex) == offsetof(EFI_TCG2_EVENT, Header.PCRIndex));
static_assert(offsetof(EFI_CC_EVENT, Header.EventType) == offsetof(EFI_TCG2_EVENT, Header.EventType));
static_assert(sizeof(EFI_CC_EVENT) == sizeof(EFI_TCG2_EVENT));

// The description's NUL is counted before doubling, so 3 units with a fixed_size of 18 give (3 +
// 1) * 2 + 18 = 26 bytes. Each step is overflow-checked, the last one against the 32-bit result,
// and *ret_size is written only on success.
bool tpm_event_record_size(size_t fixed_size, size_t description_len, uint32_t *ret_size) {
        size_t d;
        uint32_t size;
        if (!ADD_SAFE(&d, description_len, 1u) || !MUL_ASSIGN_SAFE(&d, sizeof(char16_t)) ||
            !ADD_SAFE(&size, fixed_size, d))
                return false;
        *ret_size = size;
        return true;
}

/* A new pool record: the header, the tag when one is given, then the description with its NUL. */
static EFI_STATUS event_record_new(uint32_t index, uint32_t event_type, const TaggedEventId *event_id,
                                   const char16_t *description, EFI_TCG2_EVENT **ret) {
        /* A longer description cannot fit the 32-bit record size; no need to count further. */
        size_t len = strnlen16(description, UINT32_MAX / sizeof(char16_t));
        // Where size_t is 64-bit, a description that reaches the cap above has len 2147483647;
        // with its NUL that makes 2^32 bytes, which the size check refuses. A description that
        // gets past the check was therefore counted up to its real NUL.
        size_t fixed_size = sizeof(EFI_TCG2_EVENT) + (event_id ? sizeof(TCG_PCClientTaggedEvent) : 0);
        uint32_t size;
        if (!tpm_event_record_size(fixed_size, len, &size))
                return EFI_INVALID_PARAMETER;
        // Cannot wrap, because size was built as fixed_size plus these bytes. It includes the NUL:
        // "abc" gives 8.
        uint32_t description_size = size - (uint32_t) fixed_size;

        // The record belongs to the caller, who frees it once the firmware call is over. On the
        // error return above nothing has been allocated and *ret is untouched.
        EFI_TCG2_EVENT *ev = (EFI_TCG2_EVENT *) xmalloc(size);
        ev->Size = size;
        ev->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        ev->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        // Holds a PCR number or a confidential-computing register index, depending on the caller;
        // the layout assertions at the top let one field serve for both.
        ev->Header.PCRIndex = index;
        ev->Header.EventType = event_type;

        uint8_t *data = (uint8_t *) ev + sizeof(EFI_TCG2_EVENT);
        if (event_id) {
                // Built on the stack and copied in bytewise, so the spot behind the event header
                // need not be aligned for the tag's 32-bit fields. Its data size counts the
                // description alone, not the tag itself.
                TCG_PCClientTaggedEvent tag = {
                        .taggedEventID = *event_id,
                        .taggedEventDataSize = description_size,
                };
                memcpy(data, &tag, sizeof(tag));
                data += sizeof(tag);
        }
        // Copies the NUL too, and fills the record exactly to its end, with or without a tag
        // before it.
        memcpy(data, description, description_size);

        *ret = ev;
        return EFI_SUCCESS;
}

// Takes a measurement register index, not a PCR number: the caller must have mapped it through the
// same protocol first.
static EFI_STATUS cc_measure_to_mr_and_ipl_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t mrindex,
                                                     EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                                     const char16_t *description) {
        assert_or_halt(description);

        EFI_TCG2_EVENT *ev;
        EFI_STATUS err = event_record_new(mrindex, EV_IPL, nullptr, description, &ev);
        if (err != EFI_SUCCESS)
                return err;
        // The cast holds only while both event types keep the same size and field offsets, which
        // the assertions at the top check at build time.
        err = cc->HashLogExtendEvent(cc, 0, buffer, buffer_size, (EFI_CC_EVENT *) ev);
        free_pool(ev);
        return err;
}

static EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(EFI_TCG2_PROTOCOL *tcg, uint32_t pcrindex,
                                                        EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                                        const char16_t *description) {
        assert_or_halt(description);

        EFI_TCG2_EVENT *ev;
        EFI_STATUS err = event_record_new(pcrindex, EV_IPL, nullptr, description, &ev);
        if (err != EFI_SUCCESS)
                return err;
        err = tcg->HashLogExtendEvent(tcg, 0, buffer, buffer_size, ev);
        // Freed whether or not the firmware accepted the event, so the status is kept in err until
        // after the release.
        free_pool(ev);
        return err;
}

// Differs from the plain TPM variant in the event type and in passing a tag, which makes the
// builder place the tag header before the description.
static EFI_STATUS tpm2_measure_to_pcr_and_tagged_event_log(EFI_TCG2_PROTOCOL *tcg, uint32_t pcrindex,
                                                           EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                                           TaggedEventId event_id, const char16_t *description) {
        assert_or_halt(description);

        EFI_TCG2_EVENT *ev;
        EFI_STATUS err = event_record_new(pcrindex, EV_EVENT_TAG, &event_id, description, &ev);
        if (err != EFI_SUCCESS)
                return err;
        err = tcg->HashLogExtendEvent(tcg, 0, buffer, buffer_size, ev);
        free_pool(ev);
        return err;
}

EFI_TCG2_PROTOCOL *tcg2_locate_present(void) {
        EFI_TCG2_PROTOCOL *tcg = nullptr;
        if (BS->LocateProtocol(&Tcg2ProtocolGuid, nullptr, (void **) &tcg) != EFI_SUCCESS || !tcg)
                return nullptr;

        EFI_TCG2_BOOT_SERVICE_CAPABILITY caps;
        // Size tells the firmware how much room the record has. Zeroing the rest means that a
        // field it leaves unfilled reads as 0, so a missing present flag counts as no TPM.
        memset(&caps, 0, sizeof(caps));
        caps.Size = sizeof(caps);
        if (tcg->GetCapability(tcg, &caps) != EFI_SUCCESS)
                return nullptr;

        /* Firmware of the first protocol revision fills in the smaller 1.0 record, whose present
         * flag sits elsewhere. */
        if (caps.StructureVersion.Major == 1 && caps.StructureVersion.Minor == 0 &&
            (((const uint8_t *) &caps)[EFI_TCG2_CAPABILITY_1_0_PRESENT_FLAG_OFFSET] & 1))
                return tcg;

        // Only bit 0 of the flag is tested. A 1.0 record whose own flag is clear also ends up
        // here.
        return (caps.TPMPresentFlag & 1) ? tcg : nullptr;
}

bool tpm_available(void) {
        return tcg2_locate_present();
}

/* The confidential-computing protocol when it logs in the TCG2 format, else null. */
static EFI_CC_MEASUREMENT_PROTOCOL *cc_locate(void) {
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        if (BS->LocateProtocol(&CcMeasurementProtocolGuid, nullptr, (void **) &cc) != EFI_SUCCESS || !cc)
                return nullptr;

        EFI_CC_BOOT_SERVICE_CAPABILITY caps;
        memset(&caps, 0, sizeof(caps));
        caps.Size = sizeof(caps);
        if (cc->GetCapability(cc, &caps) != EFI_SUCCESS)
                return nullptr;
        // SupportedEventLogs is a bit mask, so other formats may be set beside this one.
        if (!(caps.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2))
                return nullptr;
        return cc;
}

EFI_STATUS tpm_log_ipl_event(TpmPcrIndex pcrindex, EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                             const char16_t *description, bool *ret_measured) {
        EFI_STATUS err;

        // Checked before the early return, so a null description halts for every real PCR, even on
        // a machine with no device to measure into.
        assert_or_halt(description || pcrindex == UINT32_MAX);

        if (pcrindex == UINT32_MAX) {
                if (ret_measured)
                        *ret_measured = false;
                return EFI_SUCCESS;
        }

        /* The register first: a PCR the firmware cannot map means the measurement is unusable,
         * and the TPM is then not extended either. */
        EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_locate();
        if (cc) {
                uint32_t mrindex;
                // Whatever status the mapping fails with, the caller sees EFI_NOT_FOUND.
                if (cc->MapPcrToMrIndex(cc, pcrindex, &mrindex) != EFI_SUCCESS)
                        return EFI_NOT_FOUND;
                err = cc_measure_to_mr_and_ipl_event_log(cc, mrindex, buffer, buffer_size, description);
                if (err != EFI_SUCCESS)
                        return err;
        }

        // Both devices are extended when both are present. If the TPM step fails after the first
        // succeeded, the error is returned although the confidential-computing register is already
        // extended; that cannot be undone.
        EFI_TCG2_PROTOCOL *tcg = tcg2_locate_present();
        if (tcg) {
                err = tpm2_measure_to_pcr_and_ipl_event_log(tcg, pcrindex, buffer, buffer_size, description);
                if (err != EFI_SUCCESS)
                        return err;
        }

        if (ret_measured)
                *ret_measured = cc || tcg;
        return EFI_SUCCESS;
}

EFI_STATUS tpm_log_ipl_event_str8(TpmPcrIndex pcrindex, EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                  const char *description, bool *ret_measured) {
        /* A null description stays null, so that only UINT32_MAX passes with it; an empty one
         * stays empty rather than becoming null, which would halt with a live TPM. */
        char16_t *c = description && description[0] == '\0' ? xstrdup16(u"") : xstr8_to_16(description);
        // The converted copy is needed only for this call, since the event record holds its own
        // copy of the text.
        EFI_STATUS err = tpm_log_ipl_event(pcrindex, buffer, buffer_size, c, ret_measured);
        free_pool(c);
        return err;
}

EFI_STATUS tpm_log_tagged_event(TpmPcrIndex pcrindex, EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                TaggedEventId event_id, const char16_t *description, bool *ret_measured) {
        assert_or_halt(description || pcrindex == UINT32_MAX);
        // Applies even when pcrindex is UINT32_MAX: a zero tag halts although nothing would be
        // measured.
        assert_or_halt(event_id > 0);

        // UINT32_MAX skips the firmware lookup and shares the exit for an absent TPM: success,
        // with false reported.
        EFI_TCG2_PROTOCOL *tcg = pcrindex == UINT32_MAX ? nullptr : tcg2_locate_present();
        if (!tcg) {
                if (ret_measured)
                        *ret_measured = false;
                return EFI_SUCCESS;
        }

        EFI_STATUS err = tpm2_measure_to_pcr_and_tagged_event_log(tcg, pcrindex, buffer, buffer_size, event_id,
                                                                  description);
        if (err != EFI_SUCCESS)
                return err;

        if (ret_measured)
                *ret_measured = true;
        return EFI_SUCCESS;
}

EFI_STATUS tpm_log_load_options(const char16_t *load_options, bool *ret_measured) {
        // The same string is both the measured buffer and the event's description, so the log
        // shows the text that was hashed. It must not be null, as PCR 12 is a real register.
        EFI_STATUS err = tpm_log_ipl_event(TPM_PCR_KERNEL_PARAMETERS, POINTER_TO_PHYSICAL_ADDRESS(load_options),
                                           strsize16(load_options), load_options, ret_measured);
        if (err != EFI_SUCCESS)
                return log_error_status(err,
                                        "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                                        (int) TPM_PCR_KERNEL_PARAMETERS);
        return EFI_SUCCESS;
}

// Starting from -1, folding true, false, true gives 1, 0, 0: once a flag is 0 it stays 0. A flag
// must start at -1, because one that starts at 0 could never become 1.
void measured_fold(int *flag, bool measured) {
        assert_or_halt(flag);
        *flag = *flag < 0 ? measured : (*flag > 0 && measured);
}
