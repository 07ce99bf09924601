/* The Device Path To Text protocol. */
#include "fake-firmware.h"

#include <cstdio>
#include <cstring>

#include "device-path-util.h"

namespace fake {

// Turns device paths into text and hands the result out as pool strings. render() walks a path and
// joins what render_node() gives for its nodes, while the two protocol functions record the call,
// check for failure and copy the text through pool_string(). A null handle means the protocol is
// withdrawn; install() and set_present() keep the two in step.
static std::u16string hex_upper(const uint8_t *p, size_t n) {
        static const char digits[] = "0123456789ABCDEF";
        std::u16string s;
        for (size_t i = 0; i < n; i++) {
                s += (char16_t) digits[p[i] >> 4];
                s += (char16_t) digits[p[i] & 0xF];
        }
        return s;
}

static std::u16string guid_text(const EFI_GUID &g) {
        char buf[40];
        snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                 g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        return to_u16(buf);
}

std::u16string DevicePathText::render_node(const EFI_DEVICE_PATH *node) {
        size_t length = device_path_node_length(node);
        const uint8_t *data = (const uint8_t *) node + sizeof(EFI_DEVICE_PATH);
        // The length must cover the header, or this subtraction would wrap to a huge size;
        // convert_node() checks that before calling.
        size_t data_size = length - sizeof(EFI_DEVICE_PATH);

        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
                std::u16string text;
                // Characters are put together from two bytes, low one first, which avoids
                // unaligned reads. The bytes 41 00 42 00 00 00 give "AB"; an odd last byte is
                // ignored.
                for (size_t i = 0; i + 2 <= data_size; i += 2) {
                        char16_t c = (char16_t) (data[i] | (data[i + 1] << 8));
                        if (c == 0)
                                break;
                        text += c;
                }
                return text;
        }
        // A vendor node too short to hold its GUID falls through to the generic form below.
        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_VENDOR_DP && length >= sizeof(VENDOR_DEVICE_PATH)) {
                EFI_GUID g;
                std::memcpy(&g, data, sizeof(g));
                std::u16string text = u"VenMedia(" + guid_text(g);
                // The structure is 20 bytes, header and GUID, so a node of length 22 has two data
                // bytes, appended as four digits.
                if (length > sizeof(VENDOR_DEVICE_PATH))
                        text += u"," + hex_upper(data + sizeof(EFI_GUID), length - sizeof(VENDOR_DEVICE_PATH));
                return text + u")";
        }

        std::u16string text = to_u16("Path(" + std::to_string(node->Type) + "," + std::to_string(node->SubType));
        if (data_size > 0)
                text += u"," + hex_upper(data, data_size);
        return text + u")";
}

std::u16string DevicePathText::render(const EFI_DEVICE_PATH *dp) {
        std::u16string text;
        bool node_before = false;
        for (; !device_path_walk_ends(dp); dp = device_path_next_node(dp)) {
                // The separator flag is cleared so that the next instance does not begin with a
                // slash: nodes A and B, then C in a second instance, read "A/B,C".
                if (dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
                        text += u",";
                        node_before = false;
                        continue;
                }
                if (node_before)
                        text += u"/";
                text += render_node(dp);
                node_before = true;
        }
        return text;
}

static CHAR16 *pool_string(const std::u16string &s) {
        void *p = nullptr;
        // The terminator is counted and copied too: "AB" takes 6 bytes.
        size_t size = (s.size() + 1) * sizeof(char16_t);
        if (current->bs.AllocatePool(EfiBootServicesData, size, &p) != EFI_SUCCESS)
                return nullptr;
        std::memcpy(p, s.c_str(), size);
        return (CHAR16 *) p;
}

static CHAR16 *EFIAPI convert_path(const EFI_DEVICE_PATH *dp, BOOLEAN display_only, BOOLEAN allow_shortcuts) {
        FAKE_COUNT_CALL();
        DevicePathText &t = current->device_path_text;
        // Recorded before the checks, so null paths and forced failures are listed too.
        t.calls.push_back({ true, dp, !!display_only, !!allow_shortcuts });
        if (t.fail || !dp)
                return nullptr;
        return pool_string(DevicePathText::render(dp));
}

static CHAR16 *EFIAPI convert_node(const EFI_DEVICE_PATH *node, BOOLEAN display_only, BOOLEAN allow_shortcuts) {
        FAKE_COUNT_CALL();
        DevicePathText &t = current->device_path_text;
        t.calls.push_back({ false, node, !!display_only, !!allow_shortcuts });
        if (t.fail || !node || device_path_node_length(node) < sizeof(EFI_DEVICE_PATH))
                return nullptr;
        return pool_string(DevicePathText::render_node(node));
}

void DevicePathText::install(Firmware &fw) {
        proto.ConvertDeviceNodeToText = convert_node;
        proto.ConvertDevicePathToText = convert_path;
        handle = fw.handles.create();
        fw.handles.install(handle, DevicePathToTextProtocolGuid, &proto);
}

// A request that matches the current state does nothing, which includes asking for presence
// straight after install(), as that has already set the handle.
void DevicePathText::set_present(bool present) {
        Handles &h = current->handles;
        if (present && !handle) {
                handle = h.create();
                h.install(handle, DevicePathToTextProtocolGuid, &proto);
        } else if (!present && handle) {
                h.uninstall(handle, DevicePathToTextProtocolGuid, &proto);
                h.destroy(handle);
                handle = nullptr;
        }
}

} // namespace fake
