/* The launcher: a stand-in boot manager for the end-to-end tests. Booted as
 * \EFI\BOOT\BOOTAA64.EFI, it reads \launcher.cfg from its own volume, sets the variables the
 * file asks for, loads the image it names from the same volume through the firmware's image
 * loader (a file device path, as a boot manager does), gives it the load options, starts it and,
 * should it return, reports its status and powers the machine off.
 *
 * \launcher.cfg, one setting per line (8-bit, LF or CR LF line ends; empty lines and lines
 * starting with '#' are skipped; the value is everything after the first '=', unchanged):
 *   image=\EFI\Linux\uki.efi        the file to start (required)
 *   options=TEXT                    load options: TEXT (UTF-8) as UTF-16 with its NUL
 *   options-nonul=TEXT              the same without the NUL
 *   options-raw-hex=HEX             load options of exactly these bytes (any size, odd too;
 *                                   empty: a LoadOptionsSize of 0 with a valid pointer)
 *   setvar=GUID:NAME:HEX            a volatile variable (boot-service and runtime access) set
 *                                   before the image is loaded; repeatable
 * Without an options line the image keeps the load options the firmware gave it (none).
 *
 * Console lines (after "LAUNCHER begin"):
 *   LAUNCHER setvar name=<name> size=<bytes> status=0x<status>
 *   LAUNCHER image path=<path> options-size=<bytes>
 *   LAUNCHER loadimage status=0x<status>       (only when loading failed)
 *   LAUNCHER status=0x<status>                 (the image returned)
 *   LAUNCHER error <text>                      (a bad configuration)
 *   LAUNCHER end */
#include "device-path-util.h"
#include "efi-string.h"
#include "util.h"
#include "log.h"

namespace {

constexpr const char16_t CONFIG_PATH[] = u"\\launcher.cfg";
constexpr size_t MAX_CONFIG_SIZE = 1024 * 1024;

struct Config {
        char16_t *image;
        uint8_t *options;
        size_t options_size;
        bool options_set;
};

_noreturn_ void power_off(void) {
        printf_status(EFI_SUCCESS, "LAUNCHER end\n");
        RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
        halt_forever();
}

_noreturn_ void fail(const char *what, EFI_STATUS status) {
        printf_status(EFI_SUCCESS, "LAUNCHER error %s status=0x%lx\n", what, (uint64_t) status);
        power_off();
}

int hex_digit(char c) {
        if (c >= '0' && c <= '9')
                return c - '0';
        if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
        return -1;
}

/* n hex digits as a number; false on a non-digit. */
bool parse_hex_fixed(const char *s, size_t n, uint64_t *ret) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) {
                int d = hex_digit(s[i]);
                if (d < 0)
                        return false;
                v = v << 4 | (uint64_t) d;
        }
        *ret = v;
        return true;
}

/* A string of hex digit pairs as a new buffer (one byte more than needed, so an empty string
 * still gives a valid pointer); false on an odd count or a non-digit. */
bool parse_hex_bytes(const char *s, uint8_t **ret, size_t *ret_size) {
        size_t n = strlen8(s);
        if (n % 2)
                return false;
        uint8_t *buf = (uint8_t *) xmalloc(n / 2 + 1);
        for (size_t i = 0; i < n / 2; i++) {
                uint64_t v;
                if (!parse_hex_fixed(s + 2 * i, 2, &v)) {
                        free_pool(buf);
                        return false;
                }
                buf[i] = (uint8_t) v;
        }
        *ret = buf;
        *ret_size = n / 2;
        return true;
}

/* The text form 01234567-89ab-cdef-0123-456789abcdef. */
bool parse_guid(const char *s, EFI_GUID *ret) {
        static const size_t dashes[] = { 8, 13, 18, 23 };
        if (strnlen8(s, 37) != 36)
                return false;
        for (size_t d : dashes)
                if (s[d] != '-')
                        return false;
        uint64_t a, b, c, v;
        if (!parse_hex_fixed(s, 8, &a) || !parse_hex_fixed(s + 9, 4, &b) || !parse_hex_fixed(s + 14, 4, &c))
                return false;
        EFI_GUID g = { (UINT32) a, (UINT16) b, (UINT16) c, {} };
        static const size_t tail[] = { 19, 21, 24, 26, 28, 30, 32, 34 };
        for (size_t i = 0; i < 8; i++) {
                if (!parse_hex_fixed(s + tail[i], 2, &v))
                        return false;
                g.Data4[i] = (UINT8) v;
        }
        *ret = g;
        return true;
}

/* The whole file at path on the volume as a NUL-terminated 8-bit buffer. */
EFI_STATUS read_file(EFI_FILE_PROTOCOL *root, const char16_t *path, char **ret, size_t *ret_size) {
        EFI_FILE_PROTOCOL *file = nullptr;
        EFI_STATUS err = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
        if (err != EFI_SUCCESS)
                return err;
        size_t capacity = 4096, size = 0;
        char *buf = (char *) xmalloc(capacity + 1);
        for (;;) {
                if (size == capacity) {
                        if (capacity >= MAX_CONFIG_SIZE) {
                                err = EFI_BAD_BUFFER_SIZE;
                                break;
                        }
                        char *bigger = (char *) xmalloc(capacity * 2 + 1);
                        EFI_MEMFN(memcpy)(bigger, buf, size);
                        free_pool(buf);
                        buf = bigger;
                        capacity *= 2;
                }
                UINTN n = capacity - size;
                err = file->Read(file, &n, buf + size);
                if (err != EFI_SUCCESS || n == 0)
                        break;
                size += n;
        }
        file->Close(file);
        if (err != EFI_SUCCESS) {
                free_pool(buf);
                return err;
        }
        buf[size] = 0;
        *ret = buf;
        *ret_size = size;
        return EFI_SUCCESS;
}

/* GUID:NAME:HEX, set as a volatile variable. */
void apply_setvar(char *value) {
        if (strnlen8(value, 37) < 37 || value[36] != ':')
                fail("setvar wants GUID:NAME:HEX", EFI_INVALID_PARAMETER);
        value[36] = 0;
        EFI_GUID guid;
        if (!parse_guid(value, &guid))
                fail("setvar: bad GUID", EFI_INVALID_PARAMETER);
        char *name = value + 37;
        char *hex = strchr8(name, ':');
        if (!hex || hex == name)
                fail("setvar wants GUID:NAME:HEX", EFI_INVALID_PARAMETER);
        *hex++ = 0;
        uint8_t *data;
        size_t size;
        if (!parse_hex_bytes(hex, &data, &size))
                fail("setvar: bad hex data", EFI_INVALID_PARAMETER);
        char16_t *name16 = xstr8_to_16(name);
        EFI_STATUS err = RT->SetVariable(name16, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                         size, data);
        printf_status(EFI_SUCCESS, "LAUNCHER setvar name=%ls size=%zu status=0x%lx\n", name16, size, (uint64_t) err);
        free_pool(name16);
        free_pool(data);
}

/* UTF-8 text as UTF-16 load options, with or without the NUL. */
void set_text_options(Config *c, const char *text, bool nul) {
        char16_t *s = xstr8_to_16(text);
        /* An empty text converts to no string; it still makes options of one NUL, or of none. */
        size_t units = s ? strlen16(s) : 0;
        size_t size = (units + (nul ? 1 : 0)) * sizeof(char16_t);
        c->options = (uint8_t *) xmalloc(size + sizeof(char16_t));
        if (units)
                EFI_MEMFN(memcpy)(c->options, s, units * sizeof(char16_t));
        EFI_MEMFN(memset)(c->options + units * sizeof(char16_t), 0, sizeof(char16_t) * (nul ? 1 : 0) + sizeof(char16_t));
        c->options_size = size;
        free_pool(s);
}

void set_options(Config *c, const char *key, const char *value) {
        if (c->options_set)
                fail("more than one options line", EFI_INVALID_PARAMETER);
        c->options_set = true;
        if (streq8(key, "options"))
                set_text_options(c, value, true);
        else if (streq8(key, "options-nonul"))
                set_text_options(c, value, false);
        else if (!parse_hex_bytes(value, &c->options, &c->options_size))
                fail("options-raw-hex: bad hex data", EFI_INVALID_PARAMETER);
}

void parse_config(char *text, Config *c) {
        char *line = text;
        while (line && *line) {
                char *next = strchr8(line, '\n');
                if (next)
                        *next++ = 0;
                size_t n = strlen8(line);
                if (n > 0 && line[n - 1] == '\r')
                        line[n - 1] = 0;
                if (line[0] == 0 || line[0] == '#') {
                        line = next;
                        continue;
                }
                char *value = strchr8(line, '=');
                if (!value)
                        fail("a line without '='", EFI_INVALID_PARAMETER);
                *value++ = 0;
                if (streq8(line, "image")) {
                        free_pool(c->image);
                        c->image = xstr8_to_16(value);
                } else if (streq8(line, "options") || streq8(line, "options-nonul") ||
                           streq8(line, "options-raw-hex"))
                        set_options(c, line, value);
                else if (streq8(line, "setvar"))
                        apply_setvar(value);
                else {
                        printf_status(EFI_SUCCESS, "LAUNCHER error unknown key %s\n", line);
                        power_off();
                }
                line = next;
        }
        if (!c->image)
                fail("no image line", EFI_INVALID_PARAMETER);
}

/* The volume's device path followed by a file path node for path. */
EFI_DEVICE_PATH *file_device_path(const EFI_DEVICE_PATH *volume, const char16_t *path) {
        size_t prefix = 0;
        for (const EFI_DEVICE_PATH *n = volume; !device_path_is_end(n); n = device_path_next_node(n))
                prefix += device_path_node_length(n);
        size_t node = offsetof(FILEPATH_DEVICE_PATH, PathName) + strsize16(path);
        assert_or_halt(node <= UINT16_MAX);

        uint8_t *buf = (uint8_t *) xmalloc(prefix + node + sizeof(EFI_DEVICE_PATH));
        EFI_MEMFN(memcpy)(buf, volume, prefix);
        FILEPATH_DEVICE_PATH *file = (FILEPATH_DEVICE_PATH *) (buf + prefix);
        file->Header = { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, { (UINT8) node, (UINT8) (node >> 8) } };
        EFI_MEMFN(memcpy)(file->PathName, path, strsize16(path));
        EFI_DEVICE_PATH *end = (EFI_DEVICE_PATH *) (buf + prefix + node);
        *end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH), 0 } };
        return (EFI_DEVICE_PATH *) buf;
}

} // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;

        printf_status(EFI_SUCCESS, "\nLAUNCHER begin\n");

        EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
        EFI_STATUS err = BS->HandleProtocol(image_handle, &LoadedImageProtocolGuid, (void **) &self);
        if (err != EFI_SUCCESS)
                fail("loaded image", err);
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
        err = BS->HandleProtocol(self->DeviceHandle, &SimpleFileSystemProtocolGuid, (void **) &fs);
        if (err != EFI_SUCCESS)
                fail("own volume", err);
        EFI_DEVICE_PATH *volume = nullptr;
        err = BS->HandleProtocol(self->DeviceHandle, &DevicePathProtocolGuid, (void **) &volume);
        if (err != EFI_SUCCESS)
                fail("own volume's device path", err);
        EFI_FILE_PROTOCOL *root = nullptr;
        err = fs->OpenVolume(fs, &root);
        if (err != EFI_SUCCESS)
                fail("open volume", err);

        char *text = nullptr;
        size_t text_size = 0;
        err = read_file(root, CONFIG_PATH, &text, &text_size);
        root->Close(root);
        if (err != EFI_SUCCESS)
                fail("reading \\launcher.cfg", err);
        Config config = {};
        parse_config(text, &config);
        free_pool(text);

        printf_status(EFI_SUCCESS, "LAUNCHER image path=%ls options-size=%zu\n", config.image,
                      config.options_set ? config.options_size : (size_t) 0);
        EFI_DEVICE_PATH *dp = file_device_path(volume, config.image);
        EFI_HANDLE child = nullptr;
        err = BS->LoadImage(false, image_handle, dp, nullptr, 0, &child);
        free_pool(dp);
        if (err != EFI_SUCCESS) {
                printf_status(EFI_SUCCESS, "LAUNCHER loadimage status=0x%lx\n", (uint64_t) err);
                /* A firmware that defers a security verdict hands out a handle with the error. */
                if (child)
                        BS->UnloadImage(child);
                power_off();
        }

        if (config.options_set) {
                EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
                err = BS->HandleProtocol(child, &LoadedImageProtocolGuid, (void **) &loaded);
                if (err != EFI_SUCCESS)
                        fail("child's loaded image", err);
                assert_or_halt(config.options_size <= UINT32_MAX);
                loaded->LoadOptions = config.options;
                loaded->LoadOptionsSize = (UINT32) config.options_size;
        }

        UINTN exit_size = 0;
        char16_t *exit_data = nullptr;
        err = BS->StartImage(child, &exit_size, &exit_data);
        printf_status(EFI_SUCCESS, "LAUNCHER status=0x%lx\n", (uint64_t) err);
        free_pool(exit_data);
        power_off();
}
