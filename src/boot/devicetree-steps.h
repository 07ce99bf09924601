/* The devicetree steps of the boot road. */
#pragma once

#include "addons.h"
#include "devicetree.h"
#include "efi.h"
#include "pe.h"

/* Road steps: the image's own devicetree (".dtbauto" when one was chosen, else ".dtb"), then each
 * devicetree addon in list order, measured into PCR 12 once installed. Failures are logged and
 * skipped; a failed measurement ends the addon loop and folds false into parameters_measured. */
void install_embedded_devicetree(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const PeSectionLocation sections[],
                                 DevicetreeState *state);
void install_addon_devicetrees(DevicetreeState *state, const NamedAddon *addons, size_t n_addons,
                               int *parameters_measured);
