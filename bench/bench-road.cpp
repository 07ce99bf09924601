/* What the whole boot road asks of the firmware, per scenario of the boot-time benchmark: the
 * calls by service, the bytes read from files, copied by CopyMem and set by SetMem, handed to the
 * TPM for hashing and to the image loader, and the memory allocated. The road runs once per
 * scenario in the whole-road fixture's world, so that a change that adds a copy or a call shows as
 * a number here. Counts are the road's own: they are taken when the kernel starts.
 *
 * The full scenario is also run with its credentials, addons and system extension doubled and
 * doubled again: each step of the count must grow in proportion, never faster.
 *
 *     bench-road            print the table */
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fdt-builder.h"
#include "road-world.h"
#include "util.h"

namespace {

using fake::bytes;
using fake::pattern;
using fake::section;

constexpr size_t MiB = 1024 * 1024;
// DROPIN is the image's path with a suffix, so the two stay in step if the path changes. add_addon
// takes the directory and the file name apart, while add_file takes one full path, so names
// appended to DROPIN for it bring their own leading backslash.
const std::u16string IMAGE_PATH = u"\\EFI\\Linux\\uki.efi";
const std::u16string DROPIN = IMAGE_PATH + u".extra.d";
/* Debian's arm64 cloud kernel (6.1) as an uncompressed Image, as the boot-time benchmark uses. */
constexpr uint32_t KERNEL_SIZE = 27434944;
/* The display of QEMU's virtio GPU as its firmware sets it up. */
constexpr uint32_t SCREEN_WIDTH = 1920, SCREEN_HEIGHT = 1080;

/* A devicetree blob of about the size QEMU's virt machine hands over (7.5 KiB once packed): a root
 * node with one property of filler. */
std::vector<uint8_t> devicetree(size_t filler) {
        fake::FdtBuilder b;
        b.begin_node("").prop("compatible", "linux,dummy-virt").prop("bench", pattern(filler, 0x11)).end_node().end();
        return b.build();
}

/* A 32-bit bottom-up BMP (BITMAPINFOHEADER, BI_RGB) of width × height. */
std::vector<uint8_t> splash(uint32_t width, uint32_t height) {
        // 54 is the 14-byte file header plus the 40-byte info header. At four bytes a pixel every
        // row is a multiple of four already, so no row padding is needed: 1920 × 1080 gives
        // 8294400 + 54 = 8294454 bytes. The cast makes the product size_t rather than 32-bit.
        std::vector<uint8_t> v(54 + (size_t) width * height * 4);
        // Fields are stored byte by byte, low byte first, because several lie at offsets that are
        // not multiples of four and the format is little-endian whatever the host is. A width of
        // 1920 (0x780) becomes 80 07 00 00.
        auto le16 = [&](size_t o, uint16_t x) { v[o] = (uint8_t) x, v[o + 1] = (uint8_t) (x >> 8); };
        auto le32 = [&](size_t o, uint32_t x) { le16(o, (uint16_t) x), le16(o + 2, (uint16_t) (x >> 16)); };
        v[0] = 'B', v[1] = 'M';
        le32(2, (uint32_t) v.size());
        le32(10, 54);
        le32(14, 40);
        le32(18, width);
        // The positive height is what makes the rows bottom-up. The compression field at offset 30
        // is never written: the vector starts zeroed, and zero is BI_RGB.
        le32(22, height);
        le16(26, 1);
        le16(28, 32);
        le32(34, (uint32_t) (v.size() - 54));
        for (size_t i = 54; i < v.size(); i++)
                v[i] = (uint8_t) (i * 13);
        return v;
}

// The defaults are the size of the plain full scenario; growth() changes one field and leaves the
// others as they are. One addon set is four addon files.
struct Scale {
        size_t credentials = 20, addon_sets = 1, sysext_mib = 50;
};

// Everything is held by value, since scenario() tears the world down before it hands the figures
// back.
struct Figures {
        EFI_STATUS status = EFI_SUCCESS;
        bool ran = false;
        std::string log, cmdline;
        fake::ServiceCounts counts;
        uint64_t hashed = 0, hash_events = 0, loaded_from_memory = 0, loads = 0;
        // pool_bytes and page_bytes add up every request made, freed or not, so they can exceed
        // peak, which is the most held at one moment.
        uint64_t pool_bytes = 0, page_bytes = 0, peak = 0, initrd = 0;
        double host_ms = 0;
};

// The test fixture is borrowed for its fake world and driven by hand: scenario() calls SetUp, one
// of the setup methods, run() and the teardown, in that order.
class RoadBench : public RoadTest {
public:
        // GoogleTest leaves TestBody pure virtual; the empty body lets the class be instantiated
        // outside a test.
        void TestBody() override {}

        /* The SMBIOS tables of QEMU's virt machine, as far as the road reads them. */
        void smbios(const std::vector<std::string> &oem_strings) {
                fw.smbios.system_information("QEMU", "QEMU Virtual Machine", "", "", 27)
                        .bios_information(true);
                if (!oem_strings.empty())
                        fw.smbios.oem_strings(oem_strings);
                fw.smbios.end_of_table();
                fw.smbios.v3.present = true; /* a 3.x entry point, as QEMU's firmware has */
                fw.smbios.publish();
        }

        // Only a kernel and its command line: no drop-in files, load options, display or TPM are
        // set up here, so this is the floor to hold the full scenario against.
        void minimal() {
                install_on_esp(IMAGE_PATH);
                smbios({});
                use_kernel_image({ section(".cmdline", "console=ttyAMA0 quiet") });
        }

        // A linux_vsize of 0 keeps the kernel section as the fixture builds it; a larger value
        // than its data raises only the virtual size, so the section claims more memory without
        // more bytes in the file.
        void full(uint32_t linux_vsize, const Scale &scale, bool tpm = true) {
                install_on_esp(IMAGE_PATH);
                smbios({ "io.trelvex.stub.kernel-cmdline-extra=bench.smbios=1" });
                fake::PeBuilderSection linux = fake::linux_section();
                if (linux_vsize > linux.data.size())
                        linux.virtual_size = linux_vsize;
                // Order matters: what precedes the first .profile is the base, and each .profile
                // opens a group that owns the sections after it. The load option "@2" counts from
                // zero, so it names the group with ID=two.
                use_image({
                        linux, section(".cmdline", "console=ttyAMA0"), section(".uname", "6.1.0-bench-arm64"),
                        section(".dtb", devicetree(7400)), section(".splash", splash(1920, 1080)),
                        section(".profile", "ID=zero"), section(".cmdline", "console=ttyAMA0 profile=0"),
                        section(".profile", "ID=one"), section(".cmdline", "console=ttyAMA0 profile=1"),
                        section(".profile", "ID=two"), section(".cmdline", "console=ttyAMA0 profile=2"),
                });
                set_load_options(u"@2");
                // The set number keeps file names apart while the contents repeat, so every set
                // adds the same load: 4 sets make 16 addons.
                for (size_t set = 0; set < scale.addon_sets; set++) {
                        std::u16string n = fake::to_u16(std::to_string(set));
                        add_addon(DROPIN, u"cmdline" + n + u".addon.efi",
                                  fake::addon_file({ section(".cmdline", "bench.addon=1") }));
                        add_addon(DROPIN, u"devicetree" + n + u".addon.efi",
                                  fake::addon_file({ section(".dtb", devicetree(7400)) }));
                        add_addon(DROPIN, u"initrd" + n + u".addon.efi",
                                  fake::addon_file({ section(".initrd", pattern(64 * 1024, 7)) }));
                        add_addon(DROPIN, u"ucode" + n + u".addon.efi",
                                  fake::addon_file({ section(".ucode", pattern(64 * 1024, 9)) }));
                }
                for (size_t i = 0; i < scale.credentials; i++) {
                        // The buffer fits the longest possible name exactly: 6 characters, up to
                        // 20 digits, 5 more and the terminator make 32. Padding to three digits
                        // keeps name order equal to index order below 1000.
                        char name[32];
                        std::snprintf(name, sizeof(name), "\\cred-%03zu.cred", i);
                        add_file(DROPIN + fake::to_u16(name), pattern(256, (uint8_t) i));
                }
                add_file(DROPIN + u"\\bench.raw", pattern(scale.sysext_mib * MiB, 3));
                // The inputs for the random seed go together: the seed file, a volume that accepts
                // writes, the system token variable and a working firmware random generator.
                add_file(u"\\loader\\random-seed", pattern(64, 5));
                volume->writable = true;
                fw.variables.set(LoaderVendorGuid, u"LoaderSystemToken", pattern(32, 0x40));
                fw.rng.set(fake::Rng::Mode::Succeed);
                fw.gop.set(SCREEN_WIDTH, SCREEN_HEIGHT);
                if (tpm)
                        fw.tcg2.set_present(true);
        }

        // The setup's own calls and allocations are cleared first, so that only the road is
        // counted. The TPM extends and image loads are not cleared here; their sums rely on each
        // scenario having a fresh world.
        Figures run() {
                fw.service_counts.clear();
                fw.memory.pool_sizes.clear();
                fw.memory.page_requests.clear();
                // The peak is reported as it stands, with nothing subtracted for memory already
                // held when the road begins.
                fw.memory.reset_peak();
                auto t0 = std::chrono::steady_clock::now();
                Figures f;
                f.status = boot();
                f.host_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                f.ran = view.ran;
                // When the kernel started, the log and the call counts come from the snapshot
                // taken at that moment, which leaves out whatever happens after it. Otherwise the
                // firmware's current state is used, so a failed road still yields figures.
                f.log = view.ran ? view.log : log();
                f.cmdline = view.load_options ? fake::to_utf8(*view.load_options) : "(none)";
                f.counts = view.ran ? view.counts : fw.service_counts;
                for (const fake::ExtendCall &e : fw.tcg2.extends)
                        f.hashed += e.data_size, f.hash_events++;
                // Each load is counted, but only those given a source buffer add bytes; that is
                // why loads can be above zero with loaded_from_memory at zero.
                for (const fake::Images::LoadCall &l : fw.images.load_calls) {
                        f.loads++;
                        if (l.source_buffer)
                                f.loaded_from_memory += l.source_size;
                }
                for (size_t s : fw.memory.pool_sizes)
                        f.pool_bytes += s;
                // UEFI pages are 4096 bytes whatever the host's page size: a request for 3 pages
                // adds 12288.
                for (const fake::Memory::PageRequest &p : fw.memory.page_requests)
                        f.page_bytes += p.n_pages * 4096;
                f.peak = fw.memory.peak_bytes;
                f.initrd = view.initrd.size();
                return f;
        }
};

// Searching backwards from position 0 can only match at the start, so this is a prefix test:
// "fake_copy_mem" becomes "copy_mem", and other names pass unchanged.
std::string name_of(const std::string &service) {
        return service.rfind("fake_", 0) == 0 ? service.substr(5) : service;
}

void print(const char *scenario, const Figures &f) {
        std::printf("\n== %s: road status 0x%" PRIx64 ", kernel %s, %.1f ms on the host\n", scenario,
                    (uint64_t) f.status, f.ran ? "started" : "NOT started", f.host_ms);
        std::string messages;
        // Picks the log lines that name a source file, from the path to the end of the line. On a
        // last line without a newline, end is npos: substr takes the rest and the next find fails,
        // which ends the loop.
        for (size_t at = 0; (at = f.log.find("src/boot/", at)) != std::string::npos;) {
                size_t end = f.log.find('\n', at);
                messages += "    " + f.log.substr(at, end - at) + "\n";
                at = end;
        }
        if (!messages.empty())
                std::printf("  the road logged:\n%s", messages.c_str());
        std::printf("  the kernel's command line: \"%s\"\n", f.cmdline.c_str());
        std::printf("  firmware calls: %" PRIu64, f.counts.total());
        int col = 0;
        // Six services to a row: col 0, 6, 12 and so on begin a new line, the others follow a
        // comma.
        for (const auto &[service, n] : f.counts.by_service())
                std::printf("%s%s %" PRIu64, col++ % 6 ? ", " : "\n    ", name_of(service).c_str(), n);
        std::printf("\n");
        std::printf("  bytes read from files        %12" PRIu64 "\n", f.counts.file_read_bytes);
        // Lookups by name need the full name with its "fake_" prefix; name_of() shortens names for
        // display only.
        std::printf("  bytes copied (CopyMem)       %12" PRIu64 "  in %" PRIu64 " calls\n", f.counts.copy_mem_bytes,
                    f.counts.count("fake_copy_mem"));
        std::printf("  bytes set (SetMem)           %12" PRIu64 "  in %" PRIu64 " calls\n", f.counts.set_mem_bytes,
                    f.counts.count("fake_set_mem"));
        std::printf("  bytes hashed by the TPM      %12" PRIu64 "  in %" PRIu64 " events\n", f.hashed, f.hash_events);
        std::printf("  bytes loaded from memory     %12" PRIu64 "  (%" PRIu64 " LoadImage calls in all)\n",
                    f.loaded_from_memory, f.loads);
        std::printf("  pool allocated               %12" PRIu64 "\n", f.pool_bytes);
        std::printf("  pages allocated              %12" PRIu64 "\n", f.page_bytes);
        std::printf("  memory held at the peak      %12" PRIu64 "\n", f.peak);
        std::printf("  initrd handed to the kernel  %12" PRIu64 "\n", f.initrd);
}

// A new world for each scenario keeps counts, files and variables from leaking into the next. The
// figures are taken before reset_world() and TearDown().
Figures scenario(const std::function<void(RoadBench &)> &setup) {
        RoadBench b;
        b.SetUp();
        setup(b);
        Figures f = b.run();
        b.reset_world();
        b.TearDown();
        return f;
}

/* Calls and bytes per unit of the grown part, from one size to the next. */
void print_growth(const char *what, const std::vector<std::pair<size_t, Figures>> &rows) {
        std::printf("\n== growth of the full scenario with %s\n", what);
        std::printf("  %10s %10s %14s %14s %14s %14s\n", "size", "calls", "file bytes", "copied", "set", "hashed");
        for (size_t i = 0; i < rows.size(); i++) {
                const Figures &f = rows[i].second;
                std::printf("  %10zu %10" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64 " %14" PRIu64 "\n",
                            rows[i].first, f.counts.total(), f.counts.file_read_bytes, f.counts.copy_mem_bytes,
                            f.counts.set_mem_bytes, f.hashed);
        }
        // Rows must come in rising size: equal sizes would divide by zero, and the counts are
        // subtracted unsigned. If 20 to 40 credentials adds 100 calls, the line shows 5.0 calls
        // per unit; proportional growth keeps that number steady from step to step, and a rising
        // one means the cost grows faster than the input.
        for (size_t i = 1; i < rows.size(); i++) {
                const Figures &a = rows[i - 1].second, &b = rows[i].second;
                double units = (double) (rows[i].first - rows[i - 1].first);
                std::printf("  per unit from %zu to %zu: %.1f calls, %.0f bytes copied, %.0f set, %.0f read\n",
                            rows[i - 1].first, rows[i].first, (double) (b.counts.total() - a.counts.total()) / units,
                            (double) (b.counts.copy_mem_bytes - a.counts.copy_mem_bytes) / units,
                            (double) (b.counts.set_mem_bytes - a.counts.set_mem_bytes) / units,
                            (double) (b.counts.file_read_bytes - a.counts.file_read_bytes) / units);
        }
}

/* The full scenario with one part of it at each of the sizes. */
void growth(const char *what, size_t Scale::*part, const std::vector<size_t> &sizes) {
        // The member pointer picks which field of Scale is varied, so one function serves all
        // three series. Each size boots a whole new full scenario, with the TPM present and the
        // kernel section at its built size.
        std::vector<std::pair<size_t, Figures>> rows;
        for (size_t n : sizes) {
                Scale scale;
                scale.*part = n;
                rows.emplace_back(n, scenario([&](RoadBench &b) { b.full(0, scale); }));
        }
        print_growth(what, rows);
}

} // namespace

int main() {
        print("minimal", scenario([](RoadBench &b) { b.minimal(); }));
        print("full", scenario([](RoadBench &b) { b.full(0, {}); }));
        // Differs from the scenario above only in the TPM, so the gap between the two tables is
        // what measuring costs.
        print("full without a TPM", scenario([](RoadBench &b) { b.full(0, {}, false); }));
        print("full-kernel", scenario([](RoadBench &b) { b.full(KERNEL_SIZE, {}); }));

        // The first two series start at the default, so their first row repeats the full scenario;
        // for the extension the default is the middle row, 50. The addon series counts sets, so
        // its per-unit figures are for four addons together.
        growth("credentials", &Scale::credentials, { 20, 40, 80, 160 });
        growth("sets of four addons", &Scale::addon_sets, { 1, 2, 4 });
        growth("the system extension's MiB", &Scale::sysext_mib, { 25, 50, 100 });
        return 0;
}
