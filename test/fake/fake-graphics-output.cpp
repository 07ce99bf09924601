/* Graphics Output: a frame buffer and its Blt. */
#include "fake-firmware.h"

#include <cstring>

// Simulates a screen as a vector of pixels and serves the protocol's three functions from it.
// install fills in the function pointers; set then sizes the screen, rebuilds the records and
// publishes the protocol. A Blt call enters gop_blt, which leaves the work to blt and records the
// arguments with the resulting status. The services find their state through current and not
// through This, so they act on the active world's screen.
bool operator==(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &b) {
        return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red && a.Reserved == b.Reserved;
}

namespace fake {

/* A rectangle that lies on the screen, computed without wrapping. */
static bool on_screen(const GraphicsOutput &g, UINTN x, UINTN y, UINTN width, UINTN height) {
        // Subtracting after the first comparison avoids a sum that could wrap: on a screen 100
        // wide, x = 90 and width = 20 test 20 <= 10 and are refused.
        return x <= g.width() && width <= g.width() - x && y <= g.height() && height <= g.height() - y;
}

// Checks run in a fixed order, arguments, injected failure, screen area, and all of them come
// before the first write.
static EFI_STATUS blt(GraphicsOutput &g, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION op,
                      UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN width, UINTN height, UINTN delta) {
        if (op >= EfiGraphicsOutputBltOperationMax)
                return EFI_INVALID_PARAMETER;
        if (width == 0 || height == 0)
                return EFI_INVALID_PARAMETER;
        if (op != EfiBltVideoToVideo && !buffer)
                return EFI_INVALID_PARAMETER;
        // Delta counts bytes: 10 pixels of 4 bytes give 40. Only this local copy changes.
        if (delta == 0)
                delta = width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

        // An injected failure takes precedence over a bad screen area, but not over the bad
        // arguments refused above.
        auto fail = g.fail.find(op);
        if (fail != g.fail.end())
                return fail->second;

        const size_t pixel = sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
        switch (op) {
        case EfiBltVideoFill:
                if (!on_screen(g, dx, dy, width, height))
                        return EFI_INVALID_PARAMETER;
                // A fill reads a single pixel, so the caller's buffer need not cover the
                // rectangle.
                for (UINTN y = 0; y < height; y++)
                        for (UINTN x = 0; x < width; x++)
                                g.at(dx + x, dy + y) = buffer[0];
                return EFI_SUCCESS;
        case EfiBltVideoToBltBuffer:
                if (!on_screen(g, sx, sy, width, height))
                        return EFI_INVALID_PARAMETER;
                // Here dx and dy are positions in the caller's buffer: with delta 40, dx 2 and dy
                // 1, the first row lands at byte 48. The buffer's extent is not known here, so the
                // caller must provide enough room.
                for (UINTN y = 0; y < height; y++)
                        memcpy((uint8_t *) buffer + (dy + y) * delta + dx * pixel, &g.at(sx, sy + y), width * pixel);
                return EFI_SUCCESS;
        case EfiBltBufferToVideo:
                if (!on_screen(g, dx, dy, width, height))
                        return EFI_INVALID_PARAMETER;
                for (UINTN y = 0; y < height; y++)
                        memcpy(&g.at(dx, dy + y), (const uint8_t *) buffer + (sy + y) * delta + sx * pixel, width * pixel);
                return EFI_SUCCESS;
        case EfiBltVideoToVideo: {
                if (!on_screen(g, sx, sy, width, height) || !on_screen(g, dx, dy, width, height))
                        return EFI_INVALID_PARAMETER;
                /* The areas may overlap. */
                std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> copy(width * height);
                // The whole source is read before anything is written; copying directly row by row
                // to an overlapping area further down would overwrite source rows not yet read.
                for (UINTN y = 0; y < height; y++)
                        memcpy(&copy[y * width], &g.at(sx, sy + y), width * pixel);
                for (UINTN y = 0; y < height; y++)
                        memcpy(&g.at(dx, dy + y), &copy[y * width], width * pixel);
                return EFI_SUCCESS;
        }
        default:
                return EFI_INVALID_PARAMETER;
        }
}

static EFI_STATUS EFIAPI gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                                 EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                                 UINTN width, UINTN height, UINTN delta) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        GraphicsOutput &g = current->gop;
        EFI_STATUS r = blt(g, buffer, op, sx, sy, dx, dy, width, height, delta);
        // Refused calls are recorded too, with delta as the caller passed it, so a 0 stays visible
        // as 0.
        g.calls.push_back({ op, sx, sy, dx, dy, width, height, delta, r });
        return r;
}

static EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 mode, UINTN *size,
                                        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
        FAKE_COUNT_CALL();
        GraphicsOutput &g = current->gop;
        if (!size || !info || mode >= g.mode.MaxMode)
                return EFI_INVALID_PARAMETER;
        void *copy = nullptr;
        // The caller receives a pool copy of its own and has to release it with FreePool.
        if (current->bs.AllocatePool(EfiBootServicesData, sizeof(g.info), &copy) != EFI_SUCCESS)
                return EFI_OUT_OF_RESOURCES;
        memcpy(copy, &g.info, sizeof(g.info));
        *size = sizeof(g.info);
        *info = (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *) copy;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 mode) {
        FAKE_COUNT_CALL();
        // Accepting a mode changes nothing: the pixels and the records stay as they are.
        return mode < current->gop.mode.MaxMode ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Counts calls whatever their result, refused ones included.
size_t GraphicsOutput::calls_of(EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation) const {
        size_t n = 0;
        for (const Call &c : calls)
                n += c.operation == operation;
        return n;
}

void GraphicsOutput::install(Firmware &fw) {
        proto.QueryMode = gop_query_mode;
        proto.SetMode = gop_set_mode;
        proto.Blt = gop_blt;
}

void GraphicsOutput::set(uint32_t w, uint32_t h, Missing missing) {
        Handles &handles = current->handles;
        // The old installation is withdrawn first, so that repeated calls do not pile up handles
        // carrying the same proto.
        if (handle) {
                handles.uninstall(handle, GraphicsOutputProtocolGuid, &proto);
                handles.destroy(handle);
                handle = nullptr;
        }
        // The cast widens before the multiplication: 70000 by 70000 would wrap in 32 bits.
        screen.assign((size_t) w * h, power_on);
        calls.clear();
        info = {};
        info.HorizontalResolution = w;
        info.VerticalResolution = h;
        info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
        info.PixelsPerScanLine = w;
        mode = {};
        mode.MaxMode = 1;
        mode.Info = &info;
        mode.SizeOfInfo = sizeof(info);
        // Must follow the assign above, which may move the pixels to new storage.
        mode.FrameBufferBase = (EFI_PHYSICAL_ADDRESS) (uintptr_t) screen.data();
        mode.FrameBufferSize = screen.size() * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
        proto.Mode = missing == Missing::Mode ? nullptr : &mode;
        if (missing == Missing::Info)
                mode.Info = nullptr;
        // Width 0 ends with handle null and the records already reset.
        if (w == 0)
                return;
        handle = handles.create();
        handles.install(handle, GraphicsOutputProtocolGuid, &proto);
}

} // namespace fake
