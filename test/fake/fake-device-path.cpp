/* The device-path services of the protocol database: LocateDevicePath with longest-prefix
 * matching, and the multiple-interface installers that refuse a second handle on one path. */
#include "fake-firmware.h"

#include <cstdarg>
#include <cstring>

#include "device-path-util.h"

namespace fake {

/* Bytes of a path's first instance, without the node that ends it. A node shorter than its own
 * header ends the walk, so that a malformed path cannot run away. */
static size_t first_instance_size(const EFI_DEVICE_PATH *dp) {
        const uint8_t *start = (const uint8_t *) dp;
        while (!(dp->Type == END_DEVICE_PATH_TYPE) && device_path_node_length(dp) >= sizeof(EFI_DEVICE_PATH))
                dp = device_path_next_node(dp);
        return (size_t) ((const uint8_t *) dp - start);
}

static EFI_STATUS EFIAPI fake_locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH **device_path,
                                                 EFI_HANDLE *device) {
        FAKE_FAIL_POINT(EFI_NOT_FOUND);
        if (!protocol || !device_path || !*device_path || !device)
                return EFI_INVALID_PARAMETER;

        const uint8_t *source = (const uint8_t *) *device_path;
        size_t source_size = first_instance_size(*device_path);

        /* The handle whose path is the longest prefix of the given one wins; an empty path (only
         * the end node) is a prefix of every path. */
        EFI_HANDLE best = nullptr;
        size_t best_size = 0;
        for (EFI_HANDLE h : current->handles.with(*protocol)) {
                auto *dp = (const EFI_DEVICE_PATH *) current->handles.lookup(h, DevicePathProtocolGuid);
                if (!dp)
                        continue;
                size_t size = first_instance_size(dp);
                if (size > source_size || std::memcmp(source, dp, size) != 0)
                        continue;
                if (!best || size > best_size) {
                        best = h;
                        best_size = size;
                }
        }
        if (!best)
                return EFI_NOT_FOUND;

        *device = best;
        *device_path = (EFI_DEVICE_PATH *) (source + best_size);
        return EFI_SUCCESS;
}

using Pairs = std::vector<std::pair<const EFI_GUID *, void *>>;

static Pairs read_pairs(va_list ap) {
        Pairs pairs;
        for (;;) {
                const EFI_GUID *guid = va_arg(ap, const EFI_GUID *);
                if (!guid)
                        break;
                pairs.emplace_back(guid, va_arg(ap, void *));
        }
        return pairs;
}

static EFI_STATUS EFIAPI fake_install_multiple_protocol_interfaces(EFI_HANDLE *handle, ...) {
        FAKE_FAIL_POINT(EFI_OUT_OF_RESOURCES);
        if (!handle)
                return EFI_INVALID_PARAMETER;

        va_list ap;
        va_start(ap, handle);
        Pairs pairs = read_pairs(ap);
        va_end(ap);

        /* A device path that another handle already carries in full is refused: two handles on
         * one path would leave a lookup's answer to chance. */
        for (auto &[guid, iface] : pairs) {
                if (!efi_guid_equal(guid, &DevicePathProtocolGuid) || !iface)
                        continue;
                EFI_DEVICE_PATH *remaining = (EFI_DEVICE_PATH *) iface;
                EFI_HANDLE existing = nullptr;
                if (fake_locate_device_path(&DevicePathProtocolGuid, &remaining, &existing) == EFI_SUCCESS &&
                    remaining->Type == END_DEVICE_PATH_TYPE)
                        return EFI_ALREADY_STARTED;
        }

        EFI_HANDLE old = *handle;
        size_t done = 0;
        EFI_STATUS r = EFI_SUCCESS;
        for (; done < pairs.size(); done++) {
                r = current->bs.InstallProtocolInterface(handle, pairs[done].first, EFI_NATIVE_INTERFACE,
                                                         pairs[done].second);
                if (r != EFI_SUCCESS)
                        break;
        }
        if (r == EFI_SUCCESS)
                return EFI_SUCCESS;

        /* All or nothing: take back what went on, and the handle if it was made here. */
        for (size_t i = 0; i < done; i++)
                current->bs.UninstallProtocolInterface(*handle, pairs[i].first, pairs[i].second);
        if (!old && *handle)
                current->handles.destroy(*handle);
        *handle = old;
        return r;
}

static EFI_STATUS EFIAPI fake_uninstall_multiple_protocol_interfaces(EFI_HANDLE handle, ...) {
        FAKE_FAIL_POINT(EFI_ACCESS_DENIED);
        if (!handle || !current->handles.find(handle))
                return EFI_INVALID_PARAMETER;

        va_list ap;
        va_start(ap, handle);
        Pairs pairs = read_pairs(ap);
        va_end(ap);

        size_t done = 0;
        for (; done < pairs.size(); done++)
                if (current->bs.UninstallProtocolInterface(handle, pairs[done].first, pairs[done].second) != EFI_SUCCESS)
                        break;
        if (done < pairs.size()) {
                for (size_t i = 0; i < done; i++)
                        current->handles.install(handle, *pairs[i].first, pairs[i].second);
                return EFI_INVALID_PARAMETER;
        }

        if (current->handles.find(handle)->protocols.empty())
                current->handles.destroy(handle);
        return EFI_SUCCESS;
}

void Handles::destroy(EFI_HANDLE h) {
        for (auto it = handles.begin(); it != handles.end(); it++)
                if (it->get() == h) {
                        destroyed.push_back(std::move(*it));
                        handles.erase(it);
                        return;
                }
}

void install_device_path_services(EFI_BOOT_SERVICES &bs) {
        bs.LocateDevicePath = fake_locate_device_path;
        bs.InstallMultipleProtocolInterfaces = fake_install_multiple_protocol_interfaces;
        bs.UninstallMultipleProtocolInterfaces = fake_uninstall_multiple_protocol_interfaces;
}

} // namespace fake
