/* Measurement of buffers into TPM 2.0 PCRs and confidential-computing measurement registers, with
 * a matching event in the firmware's event log. The firmware hashes the buffer in place and keeps
 * the logs; the system hands over the buffer, the register and an event record it builds. */
#pragma once

#include "efi.h"

/* The PCRs the system measures into. UINT32_MAX means "measure nothing": every operation accepts
 * it, measures nothing, reports false and succeeds. */
typedef uint32_t TpmPcrIndex;
enum : TpmPcrIndex {
        TPM_PCR_KERNEL_IMAGE = 11,
        TPM_PCR_KERNEL_PARAMETERS = 12,
        TPM_PCR_SYSEXTS = 13,
};

/* The tags of EV_EVENT_TAG events; 0 is not a tag. */
typedef uint32_t TaggedEventId;
enum : TaggedEventId {
        TAGGED_EVENT_PROFILE = 0x13AED6DB,
        TAGGED_EVENT_DEVICETREE_ADDON = 0x6C46F751,
        TAGGED_EVENT_UCODE_ADDON = 0xDAC08E1A,
        TAGGED_EVENT_INITRD_ADDON = 0x49DFFE0F,
};

/* The TCG2 protocol when a TPM is usable, else null; looked up afresh at every call. */
EFI_TCG2_PROTOCOL *tcg2_locate_present(void);
bool tpm_available(void);

/* ret_measured (optional) becomes true when the buffer reached at least one register, false when
 * there was nothing to measure or no usable device; an error leaves it as it was. The buffer is
 * measured in place; the description is only copied into the event record. */
EFI_STATUS tpm_log_ipl_event(TpmPcrIndex pcrindex, EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                             const char16_t *description, bool *ret_measured);
EFI_STATUS tpm_log_ipl_event_str8(TpmPcrIndex pcrindex, EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                  const char *description, bool *ret_measured);
/* TPM only: the confidential-computing protocol takes no tagged events. */
EFI_STATUS tpm_log_tagged_event(TpmPcrIndex pcrindex, EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                TaggedEventId event_id, const char16_t *description, bool *ret_measured);
/* The kernel command line, with its NUL, into PCR 12; logs a failure. */
EFI_STATUS tpm_log_load_options(const char16_t *load_options, bool *ret_measured);

/* The byte size of an event record: fixed_size bytes of header (and tag) followed by a description
 * of description_len UTF-16 units and its NUL. False when it does not fit the record's 32-bit Size
 * field. */
bool tpm_event_record_size(size_t fixed_size, size_t description_len, uint32_t *ret_size);

/* What the boot road measured where. Each flag is tri-state: -1 nothing folded in yet, 0 some
 * measurement did not happen, 1 every one did. */
struct MeasuredFlags {
        int sections = -1;   /* the sections, into PCR 11 */
        int parameters = -1; /* profile, command-line parts, credentials, addons, into PCR 12 */
        int sysext = -1;     /* the system-extension archive, into PCR 13 */
        int confext = -1;    /* the configuration-extension archive, into PCR 12 */
};
/* Folds one measured boolean into a flag: the boolean itself while the flag is -1, else both. */
void measured_fold(int *flag, bool measured);

