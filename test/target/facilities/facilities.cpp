/* The facilities application: booted as \EFI\BOOT\BOOTAA64.EFI, it runs the commands of
 * \facilities.cfg on its own volume, one a line, and reports each result, then powers off.
 *
 * Commands and their lines (after "FACILITIES begin"):
 *   modes               FACILITIES modes max=<n> current=<m>, then per mode
 *                       FACILITIES mode <i> status=0x<s> columns=<c> rows=<r>
 *   setmode <n>|next|max|auto|keep
 *                       FACILITIES setmode status=0x<s> current=<m>
 *   clear               clears the screen (attribute 0x07); FACILITIES clear status=0x<s>
 *   printat <x> <y> <text>
 *                       <text> at column x, row y (attribute 0x0e); FACILITIES printat status=0x<s>
 *   key <timeout-usec>  FACILITIES key-wait, then FACILITIES key status=0x<s> code=0x<k>
 *   drivers             load_drivers on its own volume, then FACILITIES driver-started <file>
 *                       for each "Started-<file>" variable the test driver left
 *   sbmode              FACILITIES sbmode <name>
 *   enroll <dir>        secure_boot_enroll_at on its own volume (resets on success), else
 *                       FACILITIES enroll status=0x<s>
 *   loadimage <path>    FACILITIES loadimage <path> status=0x<s> (started when loaded)
 *   vm                  FACILITIES vm <0|1>
 *   vmmorder <n> <hex>  sets VMMBootOrder<n> (four hex digits) to the bytes <hex>, volatile;
 *                       FACILITIES vmmorder status=0x<s>
 *   vmm                 FACILITIES vmm status=0x<s> device=<path text>, then
 *                       FACILITIES vmm-entry <name> for each root entry
 *   directboot          FACILITIES directboot <0|1>
 *   shimretain          sets "ShimRetainProtocol"; FACILITIES shimretain done
 *   chain <path>        starts the image at path on its own volume and does not come back
 *                       unless it returns: FACILITIES chain status=0x<s>
 * FACILITIES end closes the run. */
#include "console.h"
#include "device-path-util.h"
#include "drivers.h"
#include "efi-string.h"
#include "files.h"
#include "log.h"
#include "secure-boot.h"
#include "shim.h"
#include "util.h"
#include "vmm.h"

namespace {

/* 2c0c9c4e-5f59-4d0b-9f43-0f5d2f3b7a61, the test driver's variables. */
constexpr EFI_GUID FacilitiesTestGuid = { 0x2c0c9c4e, 0x5f59, 0x4d0b, { 0x9f, 0x43, 0x0f, 0x5d, 0x2f, 0x3b, 0x7a, 0x61 } };

EFI_HANDLE self_handle;
EFI_LOADED_IMAGE_PROTOCOL *self;
EFI_FILE_PROTOCOL *root;

void say(const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        printf_status(EFI_SUCCESS, "FACILITIES ");
        vprintf_status(EFI_SUCCESS, format, ap);
        printf_status(EFI_SUCCESS, "\n");
        va_end(ap);
}

_noreturn_ void power_off(void) {
        say("end");
        RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
        halt_forever();
}

/* The next space-separated word of *s, NUL-terminated in place. */
char *word(char **s) {
        while (**s == ' ')
                (*s)++;
        char *w = *s;
        while (**s && **s != ' ')
                (*s)++;
        if (**s)
                *(*s)++ = 0;
        return w;
}

uint64_t number(const char *s) {
        uint64_t v = 0;
        (void) parse_number8(s, &v, nullptr);
        return v;
}

void cmd_modes(void) {
        say("modes max=%i current=%i", ST->ConOut->Mode->MaxMode, ST->ConOut->Mode->Mode);
        for (int32_t i = 0; i < ST->ConOut->Mode->MaxMode; i++) {
                UINTN c = 0, r = 0;
                EFI_STATUS err = ST->ConOut->QueryMode(ST->ConOut, i, &c, &r);
                say("mode %i status=0x%lx columns=%zu rows=%zu", i, (uint64_t) err, (size_t) c, (size_t) r);
        }
}

void cmd_setmode(const char *arg) {
        int64_t mode = streq8(arg, "next") ? CONSOLE_MODE_NEXT :
                       streq8(arg, "max")  ? CONSOLE_MODE_FIRMWARE_MAX :
                       streq8(arg, "auto") ? CONSOLE_MODE_AUTO :
                       streq8(arg, "keep") ? CONSOLE_MODE_KEEP :
                                             (int64_t) number(arg);
        EFI_STATUS err = console_set_mode(mode);
        say("setmode status=0x%lx current=%i", (uint64_t) err, ST->ConOut->Mode->Mode);
}

void cmd_drivers(void) {
        EFI_STATUS err = load_drivers(self_handle, self, root);
        say("drivers status=0x%lx", (uint64_t) err);
        char16_t name[256] = u"";
        EFI_GUID vendor = {};
        for (;;) {
                UINTN size = sizeof(name);
                err = RT->GetNextVariableName(&size, name, &vendor);
                if (err != EFI_SUCCESS)
                        break;
                const char16_t *file = efi_guid_equal(&vendor, &FacilitiesTestGuid) ? startswith(name, u"Started-") : nullptr;
                if (file)
                        say("driver-started %ls", file);
        }
}

/* LoadImage of a file on the application's own volume, by its file device path. */
EFI_STATUS load_own_file(const char *arg, EFI_HANDLE *ret_child) {
        char16_t *path = xstr8_to_16(arg);
        EFI_DEVICE_PATH *dp = nullptr;
        EFI_STATUS err = make_file_device_path(self->DeviceHandle, path, &dp);
        if (err == EFI_SUCCESS)
                err = BS->LoadImage(false, self_handle, dp, nullptr, 0, ret_child);
        free_pool(dp);
        free_pool(path);
        return err;
}

void cmd_loadimage(const char *arg) {
        EFI_HANDLE child = nullptr;
        EFI_STATUS err = load_own_file(arg, &child);
        say("loadimage %s status=0x%lx", arg, (uint64_t) err);
        if (err == EFI_SUCCESS) {
                EFI_STATUS r = BS->StartImage(child, nullptr, nullptr);
                say("startimage %s status=0x%lx", arg, (uint64_t) r);
        } else if (child)
                BS->UnloadImage(child);
}

void cmd_chain(const char *arg) {
        EFI_HANDLE child = nullptr;
        EFI_STATUS err = load_own_file(arg, &child);
        if (err == EFI_SUCCESS)
                err = BS->StartImage(child, nullptr, nullptr);
        else if (child)
                BS->UnloadImage(child);
        say("chain status=0x%lx", (uint64_t) err);
}

void cmd_vmm(void) {
        EFI_HANDLE dev = nullptr;
        EFI_FILE_PROTOCOL *dir = nullptr;
        EFI_STATUS err = vmm_open(&dev, &dir);
        char16_t *text = nullptr;
        EFI_DEVICE_PATH *dp = nullptr;
        if (err == EFI_SUCCESS && BS->HandleProtocol(dev, &DevicePathProtocolGuid, (void **) &dp) == EFI_SUCCESS)
                (void) device_path_to_str(dp, &text);
        say("vmm status=0x%lx device=%ls", (uint64_t) err, text ? text : u"-");
        free_pool(text);
        if (err != EFI_SUCCESS)
                return;
        EFI_FILE_INFO *info = nullptr;
        size_t info_size = 0;
        while (readdir(dir, &info, &info_size) == EFI_SUCCESS && info)
                say("vmm-entry %ls", info->FileName);
        free_pool(info);
        dir->Close(dir);
}

int hex_digit(char c) {
        if (c >= '0' && c <= '9')
                return c - '0';
        if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
        return -1;
}

void cmd_vmmorder(char *line) {
        uint64_t n = number(word(&line));
        const char *hex = word(&line);
        size_t len = strlen8(hex) / 2;
        uint8_t *data = (uint8_t *) xmalloc(len + 1);
        for (size_t i = 0; i < len; i++)
                data[i] = (uint8_t) (hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
        char16_t *name = xasprintf("VMMBootOrder%04zx", (size_t) n);
        EFI_STATUS err = RT->SetVariable(name, &VmmBootOrderGuid,
                                         EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, len, data);
        say("vmmorder status=0x%lx", (uint64_t) err);
        free_pool(name);
        free_pool(data);
}

void run_line(char *line) {
        char *cmd = word(&line);
        if (streq8(cmd, "") || cmd[0] == '#')
                return;
        if (streq8(cmd, "modes"))
                cmd_modes();
        else if (streq8(cmd, "setmode"))
                cmd_setmode(word(&line));
        else if (streq8(cmd, "clear"))
                say("clear status=0x%lx", (uint64_t) clear_console(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK)));
        else if (streq8(cmd, "printat")) {
                uint64_t x = number(word(&line)), y = number(word(&line));
                char16_t *text = xstr8_to_16(line);
                EFI_STATUS err = print_at(x, y, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK), text);
                free_pool(text);
                ST->ConOut->SetAttribute(ST->ConOut, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
                printf_status(EFI_SUCCESS, "\r\n");
                say("printat status=0x%lx", (uint64_t) err);
        } else if (streq8(cmd, "key")) {
                uint64_t timeout = number(word(&line));
                say("key-wait");
                uint64_t key = 0;
                EFI_STATUS err = console_key_read(&key, timeout);
                say("key status=0x%lx code=0x%lx", (uint64_t) err, key);
        } else if (streq8(cmd, "drivers"))
                cmd_drivers();
        else if (streq8(cmd, "sbmode"))
                say("sbmode %ls", secure_boot_mode_name(read_secure_boot_mode()));
        else if (streq8(cmd, "enroll")) {
                char16_t *dir = xstr8_to_16(word(&line));
                EFI_STATUS err = secure_boot_enroll_at(root, dir, false);
                free_pool(dir);
                say("enroll status=0x%lx", (uint64_t) err);
        } else if (streq8(cmd, "loadimage"))
                cmd_loadimage(word(&line));
        else if (streq8(cmd, "vm"))
                say("vm %i", in_virtual_machine() ? 1 : 0);
        else if (streq8(cmd, "vmm"))
                cmd_vmm();
        else if (streq8(cmd, "vmmorder"))
                cmd_vmmorder(line);
        else if (streq8(cmd, "directboot"))
                say("directboot %i", is_firmware_direct_boot(self->DeviceHandle) ? 1 : 0);
        else if (streq8(cmd, "shimretain")) {
                set_shim_retain_protocol();
                say("shimretain done");
        } else if (streq8(cmd, "chain"))
                cmd_chain(word(&line));
        else
                say("error unknown command %s", cmd);
}

} // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;
        self_handle = image_handle;

        printf_status(EFI_SUCCESS, "\n");
        say("begin");
        EFI_STATUS err = BS->HandleProtocol(image_handle, &LoadedImageProtocolGuid, (void **) &self);
        if (err != EFI_SUCCESS) {
                say("error loaded image 0x%lx", (uint64_t) err);
                power_off();
        }
        /* Started by the firmware from a kernel it was handed directly, the image's volume (if
         * any) is the firmware's own and holds no commands: only the direct-boot test makes sense
         * then. */
        char *text = nullptr;
        size_t size = 0;
        err = open_volume(self->DeviceHandle, &root);
        if (err == EFI_SUCCESS) {
                err = file_read(root, u"\\facilities.cfg", 0, 0, &text, &size);
                if (err != EFI_SUCCESS)
                        root->Close(root);
        }
        if (err != EFI_SUCCESS) {
                say("no \\facilities.cfg: 0x%lx", (uint64_t) err);
                say("directboot %i", is_firmware_direct_boot(self->DeviceHandle) ? 1 : 0);
                power_off();
        }
        for (char *line = text; line && *line;) {
                char *end = strchr8(line, '\n');
                if (end)
                        *end = 0;
                size_t n = strlen8(line);
                if (n > 0 && line[n - 1] == '\r')
                        line[n - 1] = 0;
                run_line(line);
                line = end ? end + 1 : nullptr;
        }
        free_pool(text);
        root->Close(root);
        power_off();
}
