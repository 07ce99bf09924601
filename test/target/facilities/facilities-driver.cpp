/* A boot-service driver that does nothing but note that it ran: it sets the volatile variable
 * "Started-<its file name>" under the facilities' test GUID and stays resident. */
#include "device-path-util.h"
#include "log.h"
#include "util.h"

/* 2c0c9c4e-5f59-4d0b-9f43-0f5d2f3b7a61 */
static constexpr EFI_GUID FacilitiesTestGuid = { 0x2c0c9c4e, 0x5f59, 0x4d0b, { 0x9f, 0x43, 0x0f, 0x5d, 0x2f, 0x3b, 0x7a, 0x61 } };

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;

        EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
        EFI_STATUS err = BS->HandleProtocol(image_handle, &LoadedImageProtocolGuid, (void **) &self);
        if (err != EFI_SUCCESS)
                return err;

        /* The last component of the file-path node the image was loaded from. */
        const char16_t *name = u"unknown";
        for (const EFI_DEVICE_PATH *dp = self->FilePath; dp && !device_path_walk_ends(dp); dp = device_path_next_node(dp))
                if (dp->Type == MEDIA_DEVICE_PATH && dp->SubType == MEDIA_FILEPATH_DP) {
                        const char16_t *p = ((const FILEPATH_DEVICE_PATH *) dp)->PathName;
                        name = p;
                        for (; *p; p++)
                                if (*p == u'\\')
                                        name = p + 1;
                }

        char16_t *var = xasprintf("Started-%ls", name);
        uint8_t one = 1;
        err = RT->SetVariable(var, &FacilitiesTestGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                              sizeof(one), &one);
        free_pool(var);
        return err;
}
