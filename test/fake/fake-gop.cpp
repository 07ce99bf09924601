/* Graphics Output: the current mode's record. */
#include "fake-firmware.h"

namespace fake {

// Points the protocol at the mode record and that at its information record, or nulls one link;
// the handle is created once, so later calls change the installed records in place.
void Gop::set(uint32_t width, uint32_t height, Missing missing) {
        info.HorizontalResolution = width;
        info.VerticalResolution = height;
        info.PixelsPerScanLine = width;
        mode.MaxMode = 1;
        mode.Info = missing == Missing::Info ? nullptr : &info;
        mode.SizeOfInfo = sizeof(info);
        proto.Mode = missing == Missing::Mode ? nullptr : &mode;
        if (!handle) {
                handle = current->handles.create();
                current->handles.install(handle, GraphicsOutputProtocolGuid, &proto);
        }
}

} // namespace fake
