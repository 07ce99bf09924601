#pragma once
/* The image services: LoadImage, StartImage, UnloadImage and Exit, behaving as EDK2's do in the
 * ways the system meets. LoadImage takes a source buffer or a device path (of a file registered
 * with add_file), asks the security hooks while Secure Boot is on, checks the PE headers lightly
 * and installs a Loaded Image protocol on a new handle. StartImage runs a test-provided entry; the
 * image's own bytes are never executed. An application is unloaded once its entry returns. */
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct Images {
        using Entry = std::function<EFI_STATUS(EFI_HANDLE image)>;
        using CompatEntry = std::function<EFI_STATUS(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)>;

        struct Image {
                EFI_HANDLE handle = nullptr;
                EFI_LOADED_IMAGE_PROTOCOL loaded{};
                std::vector<uint8_t> memory;    /* the image's bytes, as large as SizeOfImage */
                std::vector<uint8_t> file;      /* what was read for a load from a device path */
                std::vector<uint8_t> file_path; /* the loader's copy of the path, as FilePath */
                uint16_t machine = 0, subsystem = 0;
                /* EFI_SECURITY_VIOLATION (or what on_load answered): loaded, handed back, never
                 * startable. */
                EFI_STATUS load_status = EFI_SUCCESS;
                bool started = false, running = false;
                Entry entry; /* falls back to Images::entry */
                CompatEntry compat_entry;
                jmp_buf *exit_escape = nullptr;
                EFI_STATUS exit_status = EFI_SUCCESS;

                /* Serves a kernel's compatibility entry at `offset` from ImageBase: ImageBase is moved
                 * so that ImageBase + offset is a host function that calls fn. ImageBase then no
                 * longer points at the image's bytes. */
                void serve_compat_entry(uint32_t offset, CompatEntry fn);
        };
        std::vector<std::unique_ptr<Image>> images; /* loaded and not yet unloaded */

        /* The entry of every image without one of its own; none returns EFI_SUCCESS. It may call
         * Exit, which ends it by a long jump: keep no objects with destructors on its frame then. */
        Entry entry;
        /* Called for each image once it is laid out and before its handle is handed back; a test
         * sets the image's entry here. An error status refuses the image as a security violation
         * does: the handle is handed back with that status. */
        std::function<EFI_STATUS(Image &)> on_load;

        /* Failure injection */
        EFI_STATUS load_failure = EFI_SUCCESS; /* LoadImage fails at once, no handle */
        bool start_unsupported = false;        /* StartImage refuses every image as unsupported */
        /* Also ask the Security Arch hook after the Security2 hook accepted, as for images from
         * a firmware volume. */
        bool from_firmware_volume = false;
        std::vector<uint16_t> loadable_machines = { 0xAA64, 0 };
        uint16_t native_machine = 0xAA64; /* StartImage refuses other machine types as unsupported */

        /* Files the loader can load by device path: the path's bytes up to its end node. */
        struct File {
                std::vector<uint8_t> path;
                std::vector<uint8_t> bytes;
        };
        std::vector<File> files;
        void add_file(const EFI_DEVICE_PATH *path, std::vector<uint8_t> bytes);

        /* Records */
        struct LoadCall {
                bool boot_policy;
                EFI_HANDLE parent;
                const EFI_DEVICE_PATH *device_path;
                const void *source_buffer;
                size_t source_size;
                EFI_STATUS result;
                EFI_HANDLE handle; /* what ImageHandle received */
        };
        std::vector<LoadCall> load_calls;
        struct Call {
                EFI_HANDLE handle;
                EFI_STATUS result;
        };
        std::vector<Call> start_calls, unload_calls, compat_calls;

        Image *find(EFI_HANDLE handle);

        /* Called once by the world's constructor to hook this service into the tables. */
        void install(Firmware &fw);
};

} // namespace fake
