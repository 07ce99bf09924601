/*
 * Publishes boot facts as firmware variables, through three entry points that share no state and
 * can run independently. The first two derive text from the loaded image and the system table,
 * hand it to the efivars writers and free it again. The last turns measurement results into PCR
 * numbers, so it has to run once the flags it reads are final.
 */
#include "export-vars.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "efivars.h"
#include "log.h"
#include "part-discovery.h"
#include "util.h"

/* Bits 0 to 10: the loader-interface features the stub provides. */
static constexpr uint64_t STUB_FEATURES = 0x7FF;

// Any failed read counts as absent, not just EFI_NOT_FOUND. A variable that exists without bytes
// reads as EFI_SUCCESS and is therefore left alone.
static bool loader_variable_absent(const char16_t *name) {
        return efivar_get_raw(&LoaderVendorGuid, name, NULL, NULL) != EFI_SUCCESS;
}

// Flags of 0 leave just the boot-service and runtime access that the writer adds; without the
// non-volatile attribute the value is gone after a reset.
static void set_loader_str16(const char16_t *name, const char16_t *value) {
        (void) efivar_set_str16(&LoaderVendorGuid, name, value, 0);
}

/* The text form of the image's file path, or NULL. */
static char16_t *image_identifier(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        char16_t *text = NULL;
        if (device_path_to_str(loaded_image->FilePath, &text) != EFI_SUCCESS)
                return NULL;
        // Pool memory, which the caller frees.
        return text;
}

void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        assert_or_halt(loaded_image);

        if (loaded_image->DeviceHandle && loader_variable_absent(u"LoaderDevicePartUUID")) {
                char16_t *uuid = device_partition_uuid_string(loaded_image->DeviceHandle);
                if (uuid)
                        set_loader_str16(u"LoaderDevicePartUUID", uuid);
                free_pool(uuid);
        }

        if (loaded_image->FilePath && loader_variable_absent(u"LoaderImageIdentifier")) {
                char16_t *text = image_identifier(loaded_image);
                if (text)
                        set_loader_str16(u"LoaderImageIdentifier", text);
                free_pool(text);
        }

        /* Major number in the upper 16 bits, minor in the lower: 2.70, 1.05. */
        if (loader_variable_absent(u"LoaderFirmwareInfo")) {
                // A revision of 0x00010005 splits into 1 and 5; the two-digit padding makes that
                // "1.05", where plain %u would give "1.5".
                char16_t *text = xasprintf("%ls %u.%02u", ST->FirmwareVendor, ST->FirmwareRevision >> 16,
                                           ST->FirmwareRevision & 0xFFFF);
                set_loader_str16(u"LoaderFirmwareInfo", text);
                free_pool(text);
        }

        if (loader_variable_absent(u"LoaderFirmwareType")) {
                // The table header's revision is that of the UEFI specification, unlike the
                // vendor's own FirmwareRevision above: 0x00020046 gives "UEFI 2.70".
                char16_t *text = xasprintf("UEFI %u.%02u", ST->Hdr.Revision >> 16, ST->Hdr.Revision & 0xFFFF);
                set_loader_str16(u"LoaderFirmwareType", text);
                free_pool(text);
        }
}

void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
        assert_or_halt(loaded_image);

        set_loader_str16(u"StubInfo", u"" STUB_INFO_TEXT);
        (void) efivar_set_uint64_le(&LoaderVendorGuid, u"StubFeatures", STUB_FEATURES, 0);
        (void) efivar_set_uint64_str16(&LoaderVendorGuid, u"StubProfile", profile, 0);

        if (loaded_image->DeviceHandle) {
                char16_t *uuid = device_partition_uuid_string(loaded_image->DeviceHandle);
                if (uuid)
                        set_loader_str16(u"StubDevicePartUUID", uuid);
                free_pool(uuid);
        }

        if (loaded_image->FilePath) {
                char16_t *text = image_identifier(loaded_image);
                if (text)
                        set_loader_str16(u"StubImageIdentifier", text);
                free_pool(text);
        }
}

void export_pcr_variables(const MeasuredFlags *measured) {
        assert_or_halt(measured);

        // Two rows name the same PCR but follow separate flags, so a failed confext archive
        // withholds its own variable without affecting the one for the parameters.
        const struct {
                const char16_t *name;
                int flag;
                uint32_t pcr;
        } pcrs[] = {
                { u"StubPcrKernelImage", measured->sections, TPM_PCR_KERNEL_IMAGE },
                { u"StubPcrKernelParameters", measured->parameters, TPM_PCR_KERNEL_PARAMETERS },
                { u"StubPcrInitRDSysExts", measured->sysext, TPM_PCR_SYSEXTS },
                { u"StubPcrInitRDConfExts", measured->confext, TPM_PCR_KERNEL_PARAMETERS },
        };
        // The comparison with 1 is deliberate: a sidecar archive that failed to pack leaves -1,
        // which a plain truth test would take for measured.
        for (const auto &p : pcrs)
                if (p.flag == 1)
                        (void) efivar_set_uint64_str16(&LoaderVendorGuid, p.name, p.pcr, 0);
}
