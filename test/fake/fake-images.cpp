/* The image services. */
#include "fake-firmware.h"

#include <algorithm>
#include <cstring>

#include "device-path-util.h"

namespace fake {

// Plays the firmware's image loader without executing an image's bytes. fake_load_image obtains
// the bytes, asks authenticate, checks the headers with parse_pe, then builds an Images::Image
// with its Loaded Image protocol and hands back the handle. fake_start_image finds that record by
// handle and runs a test's function as the entry, which fake_exit can leave early through the jump
// buffer noted in the image. Start, exit and unload all end an image's life through unload. The
// state and the call records live in current->images.
static constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
static constexpr uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
static constexpr uint16_t SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// Reads little-endian whatever the host's byte order: bytes 0x64 0xAA give 0xAA64. There is no
// bounds check, so the caller must know that o + 1 lies inside the vector.
static uint16_t rd16(const std::vector<uint8_t> &b, size_t o) {
        return (uint16_t) (b[o] | (b[o + 1] << 8));
}
static uint32_t rd32(const std::vector<uint8_t> &b, size_t o) {
        return (uint32_t) rd16(b, o) | ((uint32_t) rd16(b, o + 2) << 16);
}

/* Bytes of a path up to and including the end node of its first instance. */
static std::vector<uint8_t> path_bytes(const EFI_DEVICE_PATH *dp) {
        const uint8_t *start = (const uint8_t *) dp;
        // The length test also ends the walk at a node claiming fewer bytes than its own header; a
        // length of 0 would otherwise keep the walk on the same node forever.
        while (dp->Type != END_DEVICE_PATH_TYPE && device_path_node_length(dp) >= sizeof(EFI_DEVICE_PATH))
                dp = device_path_next_node(dp);
        return std::vector<uint8_t>(start, (const uint8_t *) dp + sizeof(EFI_DEVICE_PATH));
}

// Files are matched by the exact bytes of their path. When two are added under one path, the first
// wins, because the search in fake_load_image stops there.
void Images::add_file(const EFI_DEVICE_PATH *path, std::vector<uint8_t> bytes) {
        files.push_back({ path_bytes(path), std::move(bytes) });
}

// Gives null for a handle that belongs to no loaded image. The pointer stays valid until that
// image is unloaded, even when the vector grows, since the vector holds only owning pointers.
Images::Image *Images::find(EFI_HANDLE handle) {
        for (auto &i : images)
                if (i->handle == handle)
                        return i.get();
        return nullptr;
}

// The erase comes last because it destroys the Image, and with it the loaded record that is being
// uninstalled. The image must be in the list, and img must not be used afterwards.
static void unload(Images &images, Images::Image *img) {
        current->handles.uninstall(img->handle, LoadedImageProtocolGuid, &img->loaded);
        current->handles.destroy(img->handle);
        auto it = std::find_if(images.images.begin(), images.images.end(), [&](auto &p) { return p.get() == img; });
        images.images.erase(it);
}

/* The firmware's security hooks, asked as EDK2 asks them: with the caller's path object and the
 * bytes the loader holds (the caller's own buffer for a load from memory). Security2 decides
 * when present; the Security Arch hook alone decides without it, and after an accepting Security2
 * only for images from a firmware volume. */
static EFI_STATUS authenticate(const Images &images, const EFI_DEVICE_PATH *path, void *buffer, size_t size,
                               bool boot_policy) {
        if (!Security::secure_boot_enabled())
                return EFI_SUCCESS;
        auto *s = (EFI_SECURITY_ARCH_PROTOCOL *) current->handles.locate(SecurityArchProtocolGuid);
        auto *s2 = (EFI_SECURITY2_ARCH_PROTOCOL *) current->handles.locate(Security2ArchProtocolGuid);
        // With Secure Boot on but neither hook available, this value stands and the image is
        // accepted.
        EFI_STATUS r = EFI_SUCCESS;
        if (s2 && s2->FileAuthentication) {
                r = s2->FileAuthentication(s2, path, buffer, size, boot_policy);
                if (!EFI_ERROR(r) && images.from_firmware_volume && s && s->FileAuthenticationState)
                        r = s->FileAuthenticationState(s, 0, path);
        } else if (s && s->FileAuthenticationState)
                r = s->FileAuthenticationState(s, 0, path);
        return r;
}

/* The light header check: DOS and PE signatures, a machine type the loader takes, an optional
 * header. */
static EFI_STATUS parse_pe(const Images &images, const std::vector<uint8_t> &b, uint16_t *machine,
                           uint32_t *size_of_image, uint16_t *subsystem) {
        // 64 bytes are needed because the offset of the PE header is read from bytes 60 to 63.
        if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z')
                return EFI_LOAD_ERROR;
        uint32_t pe = rd32(b, 0x3c);
        // 24 bytes cover the PE signature and the COFF header, and 70 more reach the end of
        // Subsystem, the last field read: a header at 128 needs at least 222 bytes. The sum is
        // made in 64 bits so that an offset near 4 GiB cannot wrap and pass.
        if ((uint64_t) pe + 24 + 70 > b.size() || std::memcmp(&b[pe], "PE\0\0", 4) != 0)
                return EFI_LOAD_ERROR;
        *machine = rd16(b, pe + 4);
        // Tested before the optional header, so a foreign machine type gives EFI_UNSUPPORTED even
        // if the rest is malformed.
        if (std::find(images.loadable_machines.begin(), images.loadable_machines.end(), *machine) ==
            images.loadable_machines.end())
                return EFI_UNSUPPORTED;
        size_t opt = pe + 24;
        // PE32 and PE32+ both keep SizeOfImage at 56 and Subsystem at 68, so the same reads serve
        // either format.
        if (rd16(b, opt) != 0x10b && rd16(b, opt) != 0x20b)
                return EFI_LOAD_ERROR;
        *size_of_image = rd32(b, opt + 56);
        *subsystem = rd16(b, opt + 68);
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH *device_path,
                                         void *source_buffer, UINTN source_size, EFI_HANDLE *image_handle) {
        FAKE_FAIL_POINT(EFI_LOAD_ERROR);
        Images &images = current->images;
        // Recorded before any check, with a provisional result, so that refused calls show up as
        // well.
        images.load_calls.push_back({ !!boot_policy, parent, device_path, source_buffer, source_size, EFI_SUCCESS,
                                      nullptr });
        // An index and not a reference: a hook that loads another image would grow the vector and
        // may move its records.
        size_t call = images.load_calls.size() - 1;
        auto done = [&](EFI_STATUS r) {
                images.load_calls[call].result = r;
                // Takes the caller's variable as it stands, so after a failure that leaves it
                // alone the record shows whatever it held before.
                images.load_calls[call].handle = image_handle ? *image_handle : nullptr;
                return r;
        };

        if (!image_handle || !parent || !current->handles.lookup(parent, LoadedImageProtocolGuid))
                return done(EFI_INVALID_PARAMETER);
        if (images.load_failure != EFI_SUCCESS)
                return done(images.load_failure);

        // Until it is moved into the list, the image belongs to this function, so each early
        // return below frees it.
        auto img = std::make_unique<Images::Image>();
        void *bytes = source_buffer;
        size_t size = source_size;
        if (!source_buffer) {
                if (!device_path)
                        return done(EFI_NOT_FOUND);
                std::vector<uint8_t> wanted = path_bytes(device_path);
                auto f = std::find_if(images.files.begin(), images.files.end(),
                                      [&](const Images::File &f) { return f.path == wanted; });
                if (f == images.files.end())
                        return done(EFI_NOT_FOUND);
                // The image keeps its own copy, so the hooks are given the loader's buffer and not
                // the registered file.
                img->file = f->bytes;
                bytes = img->file.data();
                size = img->file.size();
        }

        // Runs before the headers are parsed, so the hooks are asked about malformed images too.
        EFI_STATUS security = authenticate(images, device_path, bytes, size, boot_policy);
        // A security violation does not stop the load: the image is laid out and its handle
        // returned, but it cannot be started. Other errors end the load here, and
        // EFI_ACCESS_DENIED also clears the caller's handle.
        if (EFI_ERROR(security) && security != EFI_SECURITY_VIOLATION) {
                if (security == EFI_ACCESS_DENIED)
                        *image_handle = nullptr;
                return done(security);
        }

        // Copied after the hooks ran, so a change a hook makes to the buffer reaches the loaded
        // image.
        std::vector<uint8_t> content((const uint8_t *) bytes, (const uint8_t *) bytes + size);
        uint32_t size_of_image = 0;
        EFI_STATUS r = parse_pe(images, content, &img->machine, &size_of_image, &img->subsystem);
        if (r != EFI_SUCCESS)
                return done(r);

        img->memory = std::move(content);
        // Only ever grows, with zeros: a file of 1000 bytes becomes 4096 for a SizeOfImage of
        // 4096, but stays at 1000 for one of 512.
        img->memory.resize(std::max<size_t>(img->memory.size(), size_of_image));
        img->load_status = security == EFI_SECURITY_VIOLATION ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;

        EFI_HANDLE device = nullptr;
        EFI_DEVICE_PATH *remaining = device_path;
        // On success remaining is the part of the path beyond the device found; otherwise the
        // whole path is kept. Without a path, FilePath ends up null.
        if (!device_path || current->bs.LocateDevicePath(&DevicePathProtocolGuid, &remaining, &device) != EFI_SUCCESS)
                remaining = device_path;
        if (remaining)
                img->file_path = path_bytes(remaining);

        img->handle = current->handles.create();
        img->loaded.Revision = 0x1000;
        img->loaded.ParentHandle = parent;
        img->loaded.SystemTable = &current->st;
        img->loaded.DeviceHandle = device;
        // This and ImageBase point into the image's own vectors, which must not be resized from
        // here on. Moving the owning pointer below leaves them valid.
        img->loaded.FilePath = img->file_path.empty() ? nullptr : (EFI_DEVICE_PATH *) img->file_path.data();
        img->loaded.ImageBase = img->memory.data();
        img->loaded.ImageSize = img->memory.size();
        /* As EDK2 does: drivers live in the memory of their kind, applications in loader memory. */
        if (img->subsystem == SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
                img->loaded.ImageCodeType = EfiBootServicesCode;
                img->loaded.ImageDataType = EfiBootServicesData;
        } else if (img->subsystem == SUBSYSTEM_EFI_RUNTIME_DRIVER) {
                img->loaded.ImageCodeType = EfiRuntimeServicesCode;
                img->loaded.ImageDataType = EfiRuntimeServicesData;
        } else {
                img->loaded.ImageCodeType = EfiLoaderCode;
                img->loaded.ImageDataType = EfiLoaderData;
        }
        current->handles.install(img->handle, LoadedImageProtocolGuid, &img->loaded);

        // img is empty after the move, so the image is reached through this reference.
        Images::Image &ref = *img;
        images.images.push_back(std::move(img));
        // The image is already listed and its protocol installed, so the callback can look it up.
        // It must not unload the image, which is still used below.
        if (images.on_load) {
                EFI_STATUS verdict = images.on_load(ref);
                // Only an error replaces the status: a callback returning EFI_SUCCESS does not
                // lift a security violation.
                if (EFI_ERROR(verdict))
                        ref.load_status = verdict;
        }

        *image_handle = ref.handle;
        return done(ref.load_status);
}

static EFI_STATUS EFIAPI fake_start_image(EFI_HANDLE handle, UINTN *exit_data_size, CHAR16 **exit_data) {
        FAKE_FAIL_POINT(EFI_LOAD_ERROR);
        Images &images = current->images;
        // Keeps the handle by value, so recording works after the image is gone.
        auto record = [&](EFI_STATUS r) {
                images.start_calls.push_back({ handle, r });
                return r;
        };

        Images::Image *img = images.find(handle);
        // started is never reset, so a driver that stayed resident cannot be started again.
        if (!img || img->started)
                return record(EFI_INVALID_PARAMETER);
        if (EFI_ERROR(img->load_status))
                return record(img->load_status);
        if (images.start_unsupported || img->machine != images.native_machine)
                return record(EFI_UNSUPPORTED);

        if (exit_data_size)
                *exit_data_size = 0;
        if (exit_data)
                *exit_data = nullptr;

        // Set before the entry runs, because fake_exit accepts a started image only while it is
        // running.
        img->started = img->running = true;
        jmp_buf escape;
        EFI_STATUS r;
        img->exit_escape = &escape;
        // setjmp gives 0 on the way in and 1 when fake_exit jumps back, in which case the status
        // comes from the image. img is not reassigned in between, so it keeps its value across the
        // jump.
        if (setjmp(escape) == 0) {
                Images::Entry &entry = img->entry ? img->entry : images.entry;
                r = entry ? entry(handle) : EFI_SUCCESS;
        } else
                r = img->exit_status;
        // The buffer lives on this frame, so the pointer must not outlast the call.
        img->exit_escape = nullptr;
        img->running = false;

        /* EDK2 unloads an application, and any image that failed, once its entry returned. */
        if (EFI_ERROR(r) || img->subsystem == SUBSYSTEM_EFI_APPLICATION)
                unload(images, img);
        return record(r);
}

static EFI_STATUS EFIAPI fake_exit(EFI_HANDLE handle, EFI_STATUS status, UINTN exit_data_size, CHAR16 *exit_data) {
        FAKE_COUNT_CALL();
        Images &images = current->images;
        Images::Image *img = images.find(handle);
        if (!img)
                return EFI_INVALID_PARAMETER;
        // For an image never started, Exit amounts to unloading it.
        if (!img->started) {
                unload(images, img);
                return EFI_SUCCESS;
        }
        // A resident driver whose entry has returned has no frame left to jump to.
        if (!img->running || !img->exit_escape)
                return EFI_INVALID_PARAMETER;
        // Stored before the jump, since longjmp carries only the 1 that tells the two ways back
        // apart.
        img->exit_status = status;
        longjmp(*img->exit_escape, 1);
}

static EFI_STATUS EFIAPI fake_unload_image(EFI_HANDLE handle) {
        FAKE_FAIL_POINT(EFI_INVALID_PARAMETER);
        Images &images = current->images;
        auto record = [&](EFI_STATUS r) {
                images.unload_calls.push_back({ handle, r });
                return r;
        };

        Images::Image *img = images.find(handle);
        if (!img)
                return record(EFI_INVALID_PARAMETER);
        if (img->started) {
                /* A resident image goes only through its own Unload function. */
                if (!img->loaded.Unload)
                        return record(EFI_UNSUPPORTED);
                EFI_STATUS r = img->loaded.Unload(handle);
                // A refusal by the image's own function leaves it loaded, and the caller gets that
                // status.
                if (EFI_ERROR(r))
                        return record(r);
        }
        unload(images, img);
        return record(EFI_SUCCESS);
}

// One host function serves all images; the handle passed in picks the compat_entry to run. A
// handle without one fails the test and yields EFI_LOAD_ERROR.
static EFI_STATUS EFIAPI compat_trampoline(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table) {
        Images &images = current->images;
        Images::Image *img = images.find(handle);
        EFI_STATUS r = EFI_LOAD_ERROR;
        if (img && img->compat_entry)
                r = img->compat_entry(handle, system_table);
        else
                ADD_FAILURE() << "compatibility entry called for an image that serves none";
        images.compat_calls.push_back({ handle, r });
        return r;
}

// With the trampoline at 0x500000 and an offset of 0x1000, ImageBase becomes 0x4FF000, and adding
// the offset leads back to the trampoline.
void Images::Image::serve_compat_entry(uint32_t offset, CompatEntry fn) {
        compat_entry = std::move(fn);
        /* Integer arithmetic: the base lies outside any object of the host's. */
        loaded.ImageBase = (void *) ((uintptr_t) &compat_trampoline - offset);
}

void Images::install(Firmware &fw) {
        fw.bs.LoadImage = fake_load_image;
        fw.bs.StartImage = fake_start_image;
        fw.bs.Exit = fake_exit;
        fw.bs.UnloadImage = fake_unload_image;
}

} // namespace fake
