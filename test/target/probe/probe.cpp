/* A stand-in for the Linux kernel in end-to-end runs. Started by the stub the way a kernel is,
 * it reports what a kernel would be handed, one record per console line, each line
 * "PROBE <record> key=value ...", between "PROBE begin" and "PROBE end":
 *
 *   PROBE load-options size=<bytes> hex=<bytes as hex>
 *   PROBE initrd present=0 status=0x<status of the lookup>
 *   PROBE initrd present=1 size=<bytes> crc32=<8 hex digits>
 *   PROBE initrd present=1 step=size|read status=0x<status>        (a Load File 2 call failed)
 *   PROBE config-table guid=<guid>                                  (one per table, in order)
 *   PROBE devicetree present=0
 *   PROBE devicetree present=1 address=0x<hex> size=<totalsize> crc32=<8 hex digits>
 *   PROBE random-seed size=<declared bytes> hex=<the seed's first bytes, at most 64>
 *                                                                   (the Linux random-seed table)
 *   PROBE firmware revision=0x<FirmwareRevision> uefi=0x<header Revision> vendor=<FirmwareVendor>
 *   PROBE esp status=0x<status> [same-device=0|1 uuid=<the ESP's unique partition GUID>]
 *                                  (started from a device: the ESP of its disk, found through the
 *                                   partition table, and whether it is the probe's own partition)
 *   PROBE variable name=<name> attr=0x<attributes> size=<bytes> hex=<data as hex>
 *   PROBE loadimage path=<path> status=0x<status>
 *   PROBE exit action=poweroff | action=return status=0x<status>
 *
 * The variables are those under the loader vendor GUID. The kernel command line (the load
 * options, UTF-16) steers the probe: "probe.return=0x<hex>" makes it return that status instead
 * of powering the machine off, "probe.loadimage=\path\file.efi" makes it try to load that
 * file with the firmware's image loader from each volume until one has it, and
 * "probe.hold=<seconds, hexadecimal>" makes it wait that long after its load-options record, so
 * that whoever watches the screen can hold the machine while only the first records are on it.
 *
 * A build may give PROBE_DEFAULT_OPTIONS, an 8-bit string literal: the command line the probe
 * acts on when it was started without load options (the options line still reports what it got). */
#include "device-path-util.h"
#include "part-discovery.h"
#include "util.h"
#include "efi-string.h"
#include "log.h"

namespace {

void print_guid(const char *prefix, const EFI_GUID *g) {
        printf_status(EFI_SUCCESS, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x\n", prefix, g->Data1,
                      g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4],
                      g->Data4[5], g->Data4[6], g->Data4[7]);
}

/* The value of the first "key..." word of a space-separated command line of n units (stopping
 * early at a NUL), as a pool copy; NULL when absent. */
char16_t *option_value(const char16_t *cmdline, size_t n, const char16_t *key) {
        size_t key_len = strlen16(key);
        size_t i = 0;
        while (i < n && cmdline[i]) {
                if (cmdline[i] == u' ') {
                        i++;
                        continue;
                }
                size_t start = i;
                while (i < n && cmdline[i] && cmdline[i] != u' ')
                        i++;
                if (i - start >= key_len && strncmp16(cmdline + start, key, key_len) == 0)
                        return xstrndup16(cmdline + start + key_len, i - start - key_len);
        }
        return nullptr;
}

bool parse_hex16(const char16_t *s, uint64_t *ret) {
        if (s[0] == u'0' && (s[1] == u'x' || s[1] == u'X'))
                s += 2;
        uint64_t v = 0;
        size_t digits = 0;
        for (; *s; s++, digits++) {
                unsigned d;
                if (*s >= u'0' && *s <= u'9')
                        d = *s - u'0';
                else if (*s >= u'a' && *s <= u'f')
                        d = *s - u'a' + 10;
                else if (*s >= u'A' && *s <= u'F')
                        d = *s - u'A' + 10;
                else
                        return false;
                if (digits == 16)
                        return false;
                v = v << 4 | d;
        }
        if (digits == 0)
                return false;
        *ret = v;
        return true;
}

void report_load_options(const EFI_LOADED_IMAGE_PROTOCOL *image) {
        size_t size = image->LoadOptions ? image->LoadOptionsSize : 0;
        char16_t *hex = hexdump(image->LoadOptions, size);
        printf_status(EFI_SUCCESS, "PROBE load-options size=%zu hex=%ls\n", size, hex);
        free_pool(hex);
}

/* Fetches the initrd the way the kernel's EFI entry does: the handle that serves Load File 2 on
 * the initrd media device path, asked first for the size, then for the bytes. */
void report_initrd(void) {
        VendorMediaDevicePath media = vendor_media_device_path(LinuxInitrdMediaGuid);
        EFI_DEVICE_PATH *dp = &media.vendor.Header;
        EFI_HANDLE handle = nullptr;
        EFI_STATUS err = BS->LocateDevicePath(&LoadFile2ProtocolGuid, &dp, &handle);
        if (err != EFI_SUCCESS) {
                printf_status(EFI_SUCCESS, "PROBE initrd present=0 status=0x%lx\n", (uint64_t) err);
                return;
        }

        EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
        err = BS->HandleProtocol(handle, &LoadFile2ProtocolGuid, (void **) &load_file);
        if (err != EFI_SUCCESS) {
                printf_status(EFI_SUCCESS, "PROBE initrd present=1 step=protocol status=0x%lx\n", (uint64_t) err);
                return;
        }

        UINTN size = 0;
        err = load_file->LoadFile(load_file, dp, false, &size, nullptr);
        if (err != EFI_BUFFER_TOO_SMALL) {
                printf_status(EFI_SUCCESS, "PROBE initrd present=1 step=size status=0x%lx\n", (uint64_t) err);
                return;
        }

        void *buffer = xmalloc(size > 0 ? size : 1);
        UINTN got = size;
        err = load_file->LoadFile(load_file, dp, false, &got, buffer);
        if (err != EFI_SUCCESS) {
                printf_status(EFI_SUCCESS, "PROBE initrd present=1 step=read status=0x%lx\n", (uint64_t) err);
                free_pool(buffer);
                return;
        }

        /* The firmware refuses a CRC of nothing; that CRC is 0 by definition. */
        UINT32 crc = 0;
        if (got > 0)
                BS->CalculateCrc32(buffer, got, &crc);
        printf_status(EFI_SUCCESS, "PROBE initrd present=1 size=%zu crc32=%08x\n", (size_t) got, crc);
        free_pool(buffer);
}

void report_config_tables(void) {
        for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
                print_guid("PROBE config-table guid=", &ST->ConfigurationTable[i].VendorGuid);
}

/* The devicetree table: where its blob lies, the size its header gives and the CRC-32 of that
 * many bytes, so a run can tell whose devicetree it is. */
void report_devicetree(void) {
        const uint8_t *dt = (const uint8_t *) lookup_config_table(&DtbTableGuid);
        if (!dt) {
                printf_status(EFI_SUCCESS, "PROBE devicetree present=0\n");
                return;
        }
        uint32_t size = (uint32_t) dt[4] << 24 | (uint32_t) dt[5] << 16 | (uint32_t) dt[6] << 8 | dt[7];
        UINT32 crc = 0;
        if (size > 0)
                BS->CalculateCrc32((void *) dt, size, &crc);
        printf_status(EFI_SUCCESS, "PROBE devicetree present=1 address=0x%lx size=%u crc32=%08x\n",
                      (uint64_t) (uintptr_t) dt, size, crc);
}

/* The seed a kernel would take: its declared size, and its bytes up to a bound, since the size
 * is whatever the table claims. */
void report_random_seed(void) {
        const RandomSeedTable *t = (const RandomSeedTable *) lookup_config_table(&LinuxRandomSeedTableGuid);
        if (!t)
                return;
        char16_t *hex = hexdump(t->seed, MIN(t->size, (UINT32) 64));
        printf_status(EFI_SUCCESS, "PROBE random-seed size=%u hex=%ls\n", t->size, hex);
        free_pool(hex);
}

/* The system table's own account of the firmware; the vendor text is last, for it holds spaces. */
void report_firmware(void) {
        printf_status(EFI_SUCCESS, "PROBE firmware revision=0x%x uefi=0x%x vendor=%ls\n", ST->FirmwareRevision,
                      ST->Hdr.Revision, ST->FirmwareVendor ? ST->FirmwareVendor : u"");
}

void report_esp(const EFI_LOADED_IMAGE_PROTOCOL *image) {
        if (!image || !image->DeviceHandle)
                return;
        EFI_HANDLE esp = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        EFI_STATUS err = partition_open(&EspPartitionTypeGuid, image->DeviceHandle, &esp, &root);
        if (err != EFI_SUCCESS) {
                printf_status(EFI_SUCCESS, "PROBE esp status=0x%lx\n", (uint64_t) err);
                return;
        }
        char16_t *uuid = device_partition_uuid_string(esp);
        printf_status(EFI_SUCCESS, "PROBE esp status=0x0 same-device=%d uuid=%ls\n", esp == image->DeviceHandle,
                      uuid ? uuid : u"");
        free_pool(uuid);
        root->Close(root);
}

void report_variable(const char16_t *name, const EFI_GUID *guid) {
        UINTN size = 0;
        UINT32 attr = 0;
        EFI_STATUS err = RT->GetVariable(name, guid, &attr, &size, nullptr);
        void *data = nullptr;
        if (err == EFI_BUFFER_TOO_SMALL) {
                data = xmalloc(size);
                err = RT->GetVariable(name, guid, &attr, &size, data);
        }
        if (err != EFI_SUCCESS) {
                printf_status(EFI_SUCCESS, "PROBE variable name=%ls status=0x%lx\n", name, (uint64_t) err);
                free_pool(data);
                return;
        }
        char16_t *hex = hexdump(data, size);
        printf_status(EFI_SUCCESS, "PROBE variable name=%ls attr=0x%x size=%zu hex=%ls\n", name, attr,
                      (size_t) size, hex);
        free_pool(hex);
        free_pool(data);
}

void report_loader_variables(void) {
        size_t capacity = 128 * sizeof(char16_t);
        char16_t *name = (char16_t *) xmalloc(capacity);
        name[0] = 0;
        EFI_GUID guid = {};

        for (;;) {
                UINTN size = capacity;
                EFI_STATUS err = RT->GetNextVariableName(&size, name, &guid);
                if (err == EFI_BUFFER_TOO_SMALL) {
                        /* The walk goes on from the same name, now in a buffer that fits the next. */
                        char16_t *bigger = (char16_t *) xmalloc(size);
                        EFI_MEMFN(memcpy)(bigger, name, capacity);
                        free_pool(name);
                        name = bigger;
                        capacity = size;
                        continue;
                }
                if (err == EFI_NOT_FOUND)
                        break;
                if (err != EFI_SUCCESS) {
                        printf_status(EFI_SUCCESS, "PROBE variables status=0x%lx\n", (uint64_t) err);
                        break;
                }
                if (efi_guid_equal(&guid, &LoaderVendorGuid))
                        report_variable(name, &guid);
        }
        free_pool(name);
}

/* A volume's device path followed by a file path node for path: what LoadImage opens. */
EFI_DEVICE_PATH *file_device_path(const EFI_DEVICE_PATH *volume, const char16_t *path) {
        size_t prefix = 0;
        for (const EFI_DEVICE_PATH *n = volume; !device_path_is_end(n); n = device_path_next_node(n))
                prefix += device_path_node_length(n);
        size_t node = sizeof(EFI_DEVICE_PATH) + strsize16(path);
        assert_or_halt(node <= UINT16_MAX);

        uint8_t *buf = (uint8_t *) xmalloc(prefix + node + sizeof(EFI_DEVICE_PATH));
        EFI_MEMFN(memcpy)(buf, volume, prefix);
        EFI_DEVICE_PATH *file = (EFI_DEVICE_PATH *) (buf + prefix);
        *file = { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, { (UINT8) node, (UINT8) (node >> 8) } };
        EFI_MEMFN(memcpy)(file + 1, path, strsize16(path));
        EFI_DEVICE_PATH *end = (EFI_DEVICE_PATH *) (buf + prefix + node);
        *end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH), 0 } };
        return (EFI_DEVICE_PATH *) buf;
}

/* The probe is loaded from memory and has no volume of its own: every file system is tried, and
 * the first answer other than "not found" counts. A loaded image is unloaded again at once. */
void report_loadimage(EFI_HANDLE parent, const char16_t *path) {
        EFI_HANDLE *handles = nullptr;
        UINTN n = 0;
        EFI_STATUS status = BS->LocateHandleBuffer(ByProtocol, &SimpleFileSystemProtocolGuid, nullptr, &n, &handles);
        if (status == EFI_SUCCESS) {
                status = EFI_NOT_FOUND;
                for (UINTN i = 0; i < n; i++) {
                        EFI_DEVICE_PATH *volume = nullptr;
                        if (BS->HandleProtocol(handles[i], &DevicePathProtocolGuid, (void **) &volume) != EFI_SUCCESS)
                                continue;
                        EFI_DEVICE_PATH *dp = file_device_path(volume, path);
                        EFI_HANDLE image = nullptr;
                        EFI_STATUS err = BS->LoadImage(false, parent, dp, nullptr, 0, &image);
                        free_pool(dp);
                        /* A firmware that defers a security verdict hands out a handle with the error. */
                        if (image)
                                BS->UnloadImage(image);
                        if (err != EFI_NOT_FOUND) {
                                status = err;
                                break;
                        }
                }
                free_pool(handles);
        }
        printf_status(EFI_SUCCESS, "PROBE loadimage path=%ls status=0x%lx\n", path, (uint64_t) status);
}

} // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;

        /* Start on a fresh line: whatever ran before may have left the cursor mid-line. */
        printf_status(EFI_SUCCESS, "\nPROBE begin\n");

        EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
        EFI_STATUS err = BS->HandleProtocol(image_handle, &LoadedImageProtocolGuid, (void **) &image);
        if (err != EFI_SUCCESS) {
                printf_status(EFI_SUCCESS, "PROBE loaded-image status=0x%lx\n", (uint64_t) err);
                image = nullptr;
        }

        const char16_t *cmdline = u"";
        size_t cmdline_units = 0;
        if (image) {
                report_load_options(image);
                if (image->LoadOptions) {
                        cmdline = (const char16_t *) image->LoadOptions;
                        cmdline_units = image->LoadOptionsSize / sizeof(char16_t);
                }
        }
#ifdef PROBE_DEFAULT_OPTIONS
        if (cmdline_units == 0) {
                static const char16_t default_options[] = u"" PROBE_DEFAULT_OPTIONS;
                cmdline = default_options;
                cmdline_units = sizeof(default_options) / sizeof(char16_t) - 1;
        }
#endif

        char16_t *hold = option_value(cmdline, cmdline_units, u"probe.hold=");
        uint64_t hold_seconds = 0;
        if (hold && parse_hex16(hold, &hold_seconds))
                BS->Stall(hold_seconds * 1000 * 1000);
        free_pool(hold);

        report_initrd();
        report_config_tables();
        report_devicetree();
        report_random_seed();
        report_firmware();
        report_esp(image);
        report_loader_variables();

        char16_t *load_path = option_value(cmdline, cmdline_units, u"probe.loadimage=");
        if (load_path) {
                report_loadimage(image_handle, load_path);
                free_pool(load_path);
        }

        uint64_t status = 0;
        char16_t *ret = option_value(cmdline, cmdline_units, u"probe.return=");
        bool do_return = ret && parse_hex16(ret, &status);
        if (ret && !do_return)
                printf_status(EFI_SUCCESS, "PROBE bad-option probe.return=%ls\n", ret);
        free_pool(ret);

        if (do_return) {
                printf_status(EFI_SUCCESS, "PROBE exit action=return status=0x%lx\nPROBE end\n", status);
                return (EFI_STATUS) status;
        }
        printf_status(EFI_SUCCESS, "PROBE exit action=poweroff\nPROBE end\n");
        RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
        return EFI_DEVICE_ERROR;
}
