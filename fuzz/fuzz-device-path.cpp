/* Device paths from outside: walking, the text of a path (the system's own rendering and the
 * firmware's), prefix tests, node replacement, a file node appended to a device's path, and the
 * drop-in directory named by an image's file path.
 *
 * The input is a list of nodes: type, subtype, a length byte (its top bit asks for a Length field
 * too short for a header, which ends every walk) and the node's data. The harness lays them out,
 * adds the end node, and hands the path over in a buffer of exactly its length: a walk past the
 * end node is caught. Every answer is compared with a model written here. */
#include "device-path-util.h"
#include "fuzz-world.h"
#include "paths.h"

struct Node {
        size_t offset, length; /* in the laid-out path; length as its Length field says */
        uint8_t type, subtype;
};

struct Path {
        std::vector<uint8_t> bytes;
        std::vector<Node> nodes; /* up to where a walk ends (the end node or a short node) */
};

/* Lays out the nodes the input describes, from data up to end, then the end node. */
static Path build(const uint8_t *&p, const uint8_t *end, size_t max_nodes) {
        Path path;
        bool stopped = false;
        while (end - p >= 3 && path.nodes.size() < max_nodes) {
                uint8_t type = p[0], subtype = p[1], len = p[2];
                p += 3;
                size_t data_len = std::min<size_t>(len & 0x7F, end - p);
                size_t offset = path.bytes.size();
                uint16_t length = (len & 0x80) ? (uint16_t) (len & 3) : (uint16_t) (4 + data_len);
                path.bytes.insert(path.bytes.end(), { type, subtype, (uint8_t) length, (uint8_t) (length >> 8) });
                path.bytes.insert(path.bytes.end(), p, p + data_len);
                p += data_len;
                if (!stopped) {
                        if (length < 4 || (type == 0x7F && subtype == 0xFF))
                                stopped = true;
                        else
                                path.nodes.push_back({ offset, length, type, subtype });
                }
                if (length < 4)
                        break; /* nothing after it is ever read */
        }
        path.bytes.insert(path.bytes.end(), { 0x7F, 0xFF, 4, 0 });
        return path;
}

static std::u16string hex(const uint8_t *p, size_t n) {
        static const char digits[] = "0123456789abcdef";
        std::u16string r;
        for (size_t i = 0; i < n; i++) {
                r += (char16_t) digits[p[i] >> 4];
                r += (char16_t) digits[p[i] & 15];
        }
        return r;
}

/* The system's own rendering: file nodes by their text (up to a NUL, within the node) joined by
 * backslashes, instance ends as ",", any other node as Path(type,subtype,hex). */
static std::u16string own_text(const Path &path) {
        std::u16string r;
        bool first = true;
        for (const Node &n : path.nodes) {
                const uint8_t *d = path.bytes.data() + n.offset + 4;
                size_t data = n.length - 4;
                if (n.type == 4 && n.subtype == 4) {
                        std::u16string name;
                        for (size_t i = 0; i + 1 < data + 1 && i / 2 < data / 2; i += 2) {
                                char16_t u = (char16_t) fuzz_le(d + i, 2);
                                if (u == 0)
                                        break;
                                name += u;
                        }
                        r += (first ? u"" : u"\\") + name;
                } else if (n.type == 0x7F && n.subtype == 0x01)
                        r += (first ? u"" : u"\\") + std::u16string(u",");
                else {
                        std::string head = (first ? "" : "/") + std::string("Path(") + std::to_string(n.type) +
                                           "," + std::to_string(n.subtype);
                        r += fake::to_u16(head) + (data ? u"," + hex(d, data) : u"") + u")";
                }
                first = false;
        }
        return r;
}

static std::u16string model_convert(const std::u16string &s) {
        std::u16string r;
        for (char16_t c : s) {
                c = c == u'/' ? u'\\' : c;
                if (c == u'\\' && !r.empty() && r.back() == u'\\')
                        continue;
                r += c;
        }
        return r;
}

static bool digits_at(const std::u16string &s, size_t &i) {
        size_t start = i;
        uint64_t v = 0;
        for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; i++) {
                if (v > (UINT64_MAX - (s[i] - u'0')) / 10)
                        return false;
                v = v * 10 + (s[i] - u'0');
        }
        return i > start;
}

static std::u16string model_remove_boot_count(const std::u16string &s) {
        size_t plus = s.find(u'+');
        if (plus == std::u16string::npos)
                return s;
        size_t i = plus + 1;
        if (!digits_at(s, i))
                return s;
        if (i < s.size() && s[i] == u'-') {
                i++;
                if (!digits_at(s, i))
                        return s;
        }
        if (i < s.size() && s[i] != u'.')
                return s;
        return s.substr(0, plus) + s.substr(i);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        fake::Firmware &fw = world.fw;
        if (size < 2)
                return 0;
        uint8_t sw = data[0];
        uint8_t split = data[1];
        const uint8_t *p = data + 2, *end = data + size;
        Path path = build(p, end, 64);
        /* A second path (the replacement node, a file name) from what is left. */
        Path other = build(p, end, 4);

        ExactBytes dp_bytes(path.bytes);
        const EFI_DEVICE_PATH *dp = (const EFI_DEVICE_PATH *) dp_bytes.data();

        /* Text: the firmware's converter when there is one (its answer final, a failure
         * included), else the system's own. */
        bool firmware_text = sw & 1;
        fw.device_path_text.set_present(firmware_text);
        fw.device_path_text.fail = firmware_text && (sw & 2);
        char16_t *text = nullptr;
        EFI_STATUS err = device_path_to_str(dp, &text);
        if (firmware_text && (sw & 2)) {
                FUZZ_CHECK(err == EFI_OUT_OF_RESOURCES && !text);
        } else {
                FUZZ_CHECK(err == EFI_SUCCESS);
                std::u16string want = firmware_text ? fake::DevicePathText::render(dp) : own_text(path);
                FUZZ_CHECK(fuzz_take(text) == want);
        }

        /* The drop-in directory: only a path of file nodes alone names one. */
        bool files_only = !path.nodes.empty();
        for (const Node &n : path.nodes)
                files_only = files_only && n.type == 4 && n.subtype == 4;
        /* A short node ends the walk of the text but makes the path unusable here. */
        size_t walked = path.nodes.empty() ? 0 : path.nodes.back().offset + path.nodes.back().length;
        bool ends_at_end = fuzz_le(path.bytes.data() + walked, 2) == 0xFF7F;
        char16_t *dir = image_extra_dir_path(dp);
        if (!files_only || !ends_at_end || (firmware_text && (sw & 2)))
                FUZZ_CHECK(dir == nullptr);
        else {
                std::u16string t = firmware_text ? fake::DevicePathText::render(dp) : own_text(path);
                FUZZ_CHECK(fuzz_take(dir) == model_remove_boot_count(model_convert(t)) + u".extra.d");
        }
        fw.device_path_text.fail = false;

        /* Prefixes: the first k nodes of the path begin it; the path begins one of them only
         * when it has no more nodes than it. */
        size_t k = path.nodes.empty() ? 0 : split % (path.nodes.size() + 1);
        size_t cut = k == 0 ? 0 : path.nodes[k - 1].offset + path.nodes[k - 1].length;
        std::vector<uint8_t> prefix_v(path.bytes.begin(), path.bytes.begin() + cut);
        prefix_v.insert(prefix_v.end(), { 0x7F, 0xFF, 4, 0 });
        ExactBytes prefix(prefix_v);
        const EFI_DEVICE_PATH *pre = (const EFI_DEVICE_PATH *) prefix.data();
        FUZZ_CHECK(device_path_startswith(dp, pre));
        FUZZ_CHECK(device_path_startswith(pre, dp) == (k == path.nodes.size()));
        FUZZ_CHECK(device_path_startswith(dp, nullptr));
        FUZZ_CHECK(!device_path_startswith(nullptr, dp));

        /* Against an unrelated path: node by node, byte for byte. */
        ExactBytes other_bytes(other.bytes);
        const EFI_DEVICE_PATH *odp = (const EFI_DEVICE_PATH *) other_bytes.data();
        bool begins = other.nodes.size() <= path.nodes.size();
        for (size_t i = 0; begins && i < other.nodes.size(); i++)
                begins = other.nodes[i].length == path.nodes[i].length &&
                         std::memcmp(other.bytes.data() + other.nodes[i].offset,
                                     path.bytes.data() + path.nodes[i].offset, other.nodes[i].length) == 0;
        FUZZ_CHECK(device_path_startswith(dp, odp) == begins);

        /* Replacing the k-th node (or the end) by the other path's first node, or by none. */
        const EFI_DEVICE_PATH *node = (const EFI_DEVICE_PATH *) (dp_bytes.data() + cut);
        const EFI_DEVICE_PATH *new_node = (sw & 4) ? nullptr : odp;
        EFI_DEVICE_PATH *replaced = device_path_replace_node(dp, node, new_node);
        std::vector<uint8_t> want(path.bytes.begin(), path.bytes.begin() + cut);
        size_t new_len = new_node ? fuzz_le(other.bytes.data() + 2, 2) : 0;
        if (new_len >= 4)
                want.insert(want.end(), other.bytes.begin(), other.bytes.begin() + new_len);
        want.insert(want.end(), { 0x7F, 0xFF, 4, 0 });
        FUZZ_CHECK(std::memcmp(replaced, want.data(), want.size()) == 0);
        free_pool(replaced);

        /* A file node for a name from the other path's bytes, on a device whose path is this
         * one: the device's nodes up to where the walk ends, the node, the end. */
        std::u16string name;
        for (size_t i = 0; i + 1 < other.bytes.size() && name.size() < 300; i += 2) {
                char16_t u = (char16_t) fuzz_le(other.bytes.data() + i, 2);
                if (u == 0)
                        break;
                name += u;
        }
        static EFI_HANDLE device = fw.handles.create();
        fw.handles.install(device, DevicePathProtocolGuid, (void *) dp);
        EFI_DEVICE_PATH *file_dp = nullptr;
        FUZZ_CHECK(make_file_device_path(device, name.c_str(), &file_dp) == EFI_SUCCESS);
        FUZZ_CHECK(fw.handles.uninstall(device, DevicePathProtocolGuid, (void *) dp));
        std::vector<uint8_t> fwant(path.bytes.begin(), path.bytes.begin() + walked);
        size_t node_len = 4 + 2 * (name.size() + 1);
        fwant.insert(fwant.end(), { 4, 4, (uint8_t) node_len, (uint8_t) (node_len >> 8) });
        for (char16_t u : name)
                fwant.insert(fwant.end(), { (uint8_t) u, (uint8_t) (u >> 8) });
        fwant.insert(fwant.end(), { 0, 0, 0x7F, 0xFF, 4, 0 });
        FUZZ_CHECK(std::memcmp(file_dp, fwant.data(), fwant.size()) == 0);
        free_pool(file_dp);

        fw.device_path_text.set_present(true);
        return 0;
}
