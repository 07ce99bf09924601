/* The initrd the kernel receives: the pieces in their fixed order, the archives made for them,
 * and the one join. */
#include "initrd-assembly.h"

#include "cpio.h"
#include "log.h"
#include "sections.h"

void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                             iovec initrds[]) {
        assert_or_halt(loaded_image);
        if (section_present(&sections[UKI_SECTION_INITRD]))
                initrds[INITRD_SLOT_BASE] = {
                        section_data(loaded_image, &sections[UKI_SECTION_INITRD]),
                        (size_t) sections[UKI_SECTION_INITRD].virtual_size,
                };
        if (section_present(&sections[UKI_SECTION_UCODE]))
                initrds[INITRD_SLOT_UCODE] = {
                        section_data(loaded_image, &sections[UKI_SECTION_UCODE]),
                        (size_t) sections[UKI_SECTION_UCODE].virtual_size,
                };
}

/* The four sets of sidecar files: where they lie, which names they take, where they go in the
 * archive and what measures them. */
static const CpioDirSpec sidecar_specs[] = {
        { nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, TPM_PCR_KERNEL_PARAMETERS,
          u"Credentials initrd" },
        { u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500, 0400,
          TPM_PCR_KERNEL_PARAMETERS, u"Global credentials initrd" },
        { nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, TPM_PCR_SYSEXTS,
          u"System extension initrd" },
        { nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444, TPM_PCR_KERNEL_PARAMETERS,
          u"Configuration extension initrd" },
};
static_assert(ELEMENTSOF(sidecar_specs) == INITRD_SLOT_CONFEXT - INITRD_SLOT_CREDENTIAL + 1);

void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[], MeasuredFlags *measured) {
        assert_or_halt(loaded_image);
        assert_or_halt(measured);

        /* A failed archive has been logged by its packer and leaves its slot empty; it folds
         * nothing into the parameters flag and sets an extension flag to -1. */
        for (size_t i = 0; i < ELEMENTSOF(sidecar_specs); i++) {
                size_t slot = INITRD_SLOT_CREDENTIAL + i;
                bool m = false;
                bool packed = pack_cpio(loaded_image, &sidecar_specs[i], &initrds[slot], &m) == EFI_SUCCESS;
                if (slot == INITRD_SLOT_SYSEXT)
                        measured->sysext = packed ? m : -1;
                else if (slot == INITRD_SLOT_CONFEXT)
                        measured->confext = packed ? m : -1;
                else if (packed)
                        measured_fold(&measured->parameters, m);
        }
}

struct EmbeddedInitrdEntry {
        UkiSection section;
        InitrdSlot slot;
        const char16_t *filename;
};

static const EmbeddedInitrdEntry embedded_initrd_table[] = {
        { UKI_SECTION_PCRSIG, INITRD_SLOT_PCRSIG, u"tpm2-pcr-signature.json" },
        { UKI_SECTION_PCRPKEY, INITRD_SLOT_PCRPKEY, u"tpm2-pcr-public-key.pem" },
        { UKI_SECTION_PROFILE, INITRD_SLOT_PROFILE, u"profile" },
        { UKI_SECTION_OSREL, INITRD_SLOT_OSREL, u"os-release" },
};

/* Metadata sections handed to the system as files under /.extra. They are not measured here: the
 * sections themselves were measured into PCR 11 (all but the signature, which vouches for it). */
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                               iovec initrds[]) {
        assert_or_halt(loaded_image);

        for (const EmbeddedInitrdEntry &e : embedded_initrd_table) {
                const PeSectionLocation *s = &sections[e.section];
                if (!section_present(s))
                        continue;
                (void) pack_cpio_literal(section_data(loaded_image, s), s->virtual_size, ".extra", e.filename, 0555,
                                         0444, UINT32_MAX, nullptr, &initrds[e.slot], nullptr);
        }
}

/* The queue grows by one element per append; it owns its array, not the spans' buffers. */
void initrd_queue_append(InitrdQueue *queue, const iovec *span) {
        assert_or_halt(queue);
        if (!iovec_is_set(span))
                return;
        iovec *grown = xnew<iovec>(queue->n + 1);
        if (queue->n > 0)
                memcpy(grown, queue->items, queue->n * sizeof(iovec));
        grown[queue->n] = *span;
        free_pool(queue->items);
        queue->items = grown;
        queue->n++;
}

/* Measured before it is queued, so that nothing unmeasured reaches the kernel while a TPM is there. */
static EFI_STATUS measure_and_append_addon(const NamedAddon *addon, TaggedEventId event, InitrdQueue *queue,
                                           int *parameters_measured) {
        bool measured = false;
        EFI_STATUS err = tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS,
                                              POINTER_TO_PHYSICAL_ADDRESS(addon->blob.iov_base), addon->blob.iov_len,
                                              event, addon->filename, &measured);
        if (err != EFI_SUCCESS)
                return err;
        measured_fold(parameters_measured, measured);
        initrd_queue_append(queue, &addon->blob);
        return EFI_SUCCESS;
}

EFI_STATUS measure_and_append_ucode_addons(const NamedAddon *ucode_addons, size_t n_ucode_addons, InitrdQueue *queue,
                                           int *parameters_measured) {
        assert_or_halt(ucode_addons || n_ucode_addons == 0);
        assert_or_halt(queue);

        /* Last loaded first: the image's own drop-in microcode is to be ahead of the global one. */
        for (size_t i = n_ucode_addons; i > 0; i--) {
                const NamedAddon *a = &ucode_addons[i - 1];
                EFI_STATUS err = measure_and_append_addon(a, TAGGED_EVENT_UCODE_ADDON, queue,
                                                          parameters_measured);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Unable to extend PCR %i with UCODE addon '%ls': %m",
                                                (int) TPM_PCR_KERNEL_PARAMETERS, a->filename);
        }
        return EFI_SUCCESS;
}

EFI_STATUS measure_and_append_initrd_addons(const NamedAddon *initrd_addons, size_t n_initrd_addons,
                                            InitrdQueue *queue, int *parameters_measured) {
        assert_or_halt(initrd_addons || n_initrd_addons == 0);
        assert_or_halt(queue);

        for (size_t i = 0; i < n_initrd_addons; i++) {
                const NamedAddon *a = &initrd_addons[i];
                EFI_STATUS err = measure_and_append_addon(a, TAGGED_EVENT_INITRD_ADDON, queue,
                                                          parameters_measured);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Unable to extend PCR %i with INITRD addon '%ls': %m",
                                                (int) TPM_PCR_KERNEL_PARAMETERS, a->filename);
        }
        return EFI_SUCCESS;
}

EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds, Pages *ret_pages, iovec *ret_initrd) {
        assert_or_halt(initrds || n_initrds == 0);

        size_t n = 0;
        for (size_t i = 0; i < n_initrds; i++) {
                size_t padded;
                if (!align_up_safe(&padded, initrds[i].iov_len, (size_t) 4))
                        return EFI_OUT_OF_RESOURCES;
                if (!INC_SAFE(&n, padded))
                        return EFI_OUT_OF_RESOURCES;
        }

        /* The page count is computed without wrapping: a sum within the last page of the address
         * space cannot be rounded up to whole pages. */
        size_t rounded;
        if (!align_up_safe(&rounded, n, (size_t) EFI_PAGE_SIZE))
                return EFI_OUT_OF_RESOURCES;

        /* The size is the sum of outside sizes (files, addon sections): pages the firmware cannot
         * give end the road with a status rather than halting the machine. */
        Pages pages = { 0, rounded / EFI_PAGE_SIZE };
        if (BS->AllocatePages(AllocateAnyPages, EfiLoaderData, pages.n_pages, &pages.addr) != EFI_SUCCESS)
                return EFI_OUT_OF_RESOURCES;
        uint8_t *p = (uint8_t *) (uintptr_t) pages.addr;
        for (size_t i = 0; i < n_initrds; i++) {
                size_t pad = (4 - initrds[i].iov_len % 4) % 4;
                memcpy(p, initrds[i].iov_base, initrds[i].iov_len);
                p += initrds[i].iov_len;
                memset(p, 0, pad);
                p += pad;
        }

        assert_or_halt(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);

        *ret_pages = pages;
        *ret_initrd = { (void *) (uintptr_t) pages.addr, n };
        return EFI_SUCCESS;
}

void free_generated_initrds(iovec initrds[]) {
        for (size_t i = INITRD_SLOT_CREDENTIAL; i < _INITRD_SLOT_MAX; i++) {
                free_pool(initrds[i].iov_base);
                initrds[i] = {};
        }
}
