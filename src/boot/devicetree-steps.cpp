/* The boot road's devicetree steps: the image's own devicetree, then the devicetree addons. Every
 * install replaces the table, so the kernel receives the last one that installed. */
#include "devicetree-steps.h"

#include "addons.h"
#include "log.h"
#include "measure.h"
#include "sections.h"
#include "util.h"

void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                                 DevicetreeState *state) {
        assert_or_halt(loaded_image);

        /* A ".dtbauto" is present only when the section lookup chose one for this machine. */
        const PeSectionLocation *s = &sections[UKI_SECTION_DTBAUTO];
        if (!section_present(s))
                s = &sections[UKI_SECTION_DTB];
        if (!section_present(s))
                return;

        EFI_STATUS err = devicetree_install_from_memory(state, section_data(loaded_image, s), (size_t) s->virtual_size);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading embedded devicetree, ignoring: %m");
}

void install_addon_devicetrees(DevicetreeState *state, const NamedAddon *addons, size_t n_addons,
                               int *parameters_measured) {
        assert_or_halt(addons || n_addons == 0);

        for (size_t i = 0; i < n_addons; i++) {
                const NamedAddon *a = &addons[i];

                EFI_STATUS err = devicetree_install_from_memory(state, a->blob.iov_base, a->blob.iov_len);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Error loading addon devicetree, ignoring: %m");
                        continue;
                }

                /* The addon's own bytes are measured, not the fixed-up copy: they are what a
                 * prediction of the PCR can know. */
                bool measured = false;
                err = tpm_log_tagged_event(TPM_PCR_KERNEL_PARAMETERS, POINTER_TO_PHYSICAL_ADDRESS(a->blob.iov_base),
                                           a->blob.iov_len, TAGGED_EVENT_DEVICETREE_ADDON, a->filename, &measured);
                if (err != EFI_SUCCESS) {
                        /* This addon stays installed unmeasured, so the parameters can no longer
                         * count as fully measured. */
                        measured_fold(parameters_measured, false);
                        log_error_status(err, "Unable to extend PCR %i with DTB addon '%ls': %m",
                                         (int) TPM_PCR_KERNEL_PARAMETERS, a->filename);
                        return;
                }
                measured_fold(parameters_measured, measured);
        }
}
