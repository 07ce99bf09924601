/*
 * Fetches the initrd as a started kernel does: it locates the Load File 2 handle by a fixed path,
 * then calls LoadFile once for the size and once for the data.
 */
#include "fake-kernel.h"

#include "fake-firmware.h"

namespace fake {

const uint8_t initrd_media_path[24] = {
        0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
        0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00,
};

EFI_STATUS kernel_fetch_initrd(std::vector<uint8_t> *ret, EFI_LOAD_FILE2_PROTOCOL **ret_protocol) {
        EFI_DEVICE_PATH *dp = (EFI_DEVICE_PATH *) initrd_media_path;
        EFI_HANDLE h = nullptr;
        EFI_STATUS r = current->bs.LocateDevicePath(&LoadFile2ProtocolGuid, &dp, &h);
        if (r != EFI_SUCCESS)
                return r;
        EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
        r = current->bs.HandleProtocol(h, &LoadFile2ProtocolGuid, (void **) &lf);
        if (r != EFI_SUCCESS)
                return r;
        if (ret_protocol)
                *ret_protocol = lf;
        UINTN size = 0;
        // A null buffer of size 0 must be answered with EFI_BUFFER_TOO_SMALL; other answers,
        // EFI_SUCCESS included, are returned with ret untouched.
        r = lf->LoadFile(lf, dp, false, &size, nullptr);
        if (r != EFI_BUFFER_TOO_SMALL)
                return r;
        ret->resize(size);
        return lf->LoadFile(lf, dp, false, &size, ret->data());
}

} // namespace fake
