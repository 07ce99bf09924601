#pragma once
/* The Device Path To Text protocol, present as on every firmware the system meets and withdrawable.
 * Its rendering follows the firmware's, not the system's own: nodes of one instance are joined by
 * "/" (so two file-path nodes read "\dir/file"), instances by ",", a file-path node is its text,
 * a vendor media node VenMedia(GUID) and any other node Path(type,subtype,DATA) with the data in
 * upper-case hexadecimal. Answers are pool memory of the world, freed by the caller. */
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct DevicePathText {
        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL proto{};
        EFI_HANDLE handle = nullptr; /* null while withdrawn */

        /* ConvertDevicePathToText and ConvertDeviceNodeToText answer NULL, as when the pool is
         * exhausted. */
        bool fail = false;

        struct Call {
                bool path; /* ConvertDevicePathToText, else ConvertDeviceNodeToText */
                const EFI_DEVICE_PATH *device_path;
                bool display_only, allow_shortcuts;
        };
        std::vector<Call> calls;

        /* The text the converter gives for a path, or for its first node alone. */
        static std::u16string render(const EFI_DEVICE_PATH *dp);
        static std::u16string render_node(const EFI_DEVICE_PATH *node);

        /* Called once by the world's constructor: installed on a handle of its own. */
        void install(Firmware &fw);
        /* Installs or withdraws the protocol (needs an active world). */
        void set_present(bool present);
};

} // namespace fake
