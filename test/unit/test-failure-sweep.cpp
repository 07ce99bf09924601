/* The failure sweep: the whole road on a rich world, once for every firmware call it makes, with
 * that one call failing with its plausible error. Whatever fails, the road must not crash, halt
 * (except where a failed allocation of the system's own halts by design), leak, leave a handle
 * open or a table dangling, and it must either start the kernel or return a status. */
#include "fake-firmware.h"
#include "road-world.h"
#include "fdt-builder.h"
#include "fake-kernel.h"
#include "bmp-builder.h"

#include <cstring>
#include <string>

#include "efi-string.h"
#include "secure-boot.h"
#include "util.h"

namespace {

using fake::addon_file;
using fake::bytes;
using fake::pattern;
using fake::section;

const std::u16string DROPIN = u"\\EFI\\Linux\\uki.efi.extra.d";

class FailureSweepTest : public RoadTest {
public:
        /* Every part of the road at work: profiles, every section kind, addons of every kind in
         * both directories, every kind of sidecar file, a seed file on the ESP, a TPM and a
         * confidential-computing protocol, an RNG, a screen with the console-control protocol
         * for the splash, and Secure Boot with shim verifying the addons. */
        void build_rich_world() {
                install_on_esp(u"\\EFI\\Linux\\uki+3-0.efi");
                use_kernel_image({
                        section(".osrel", "ID=test\n"), section(".cmdline", "base"), section(".initrd", pattern(300, 1)),
                        section(".ucode", pattern(40, 2)), section(".uname", "6.1.0"), section(".sbat", "sbat,1\n"),
                        section(".pcrsig", "{}"), section(".pcrpkey", "key"), section(".splash", splash_picture()),
                        section(".dtb", fake::fdt_with_compatible({ "vendor,image" })),
                        section(".profile", "ID=a"), section(".cmdline", "profile-a"),
                        section(".profile", "ID=b"), section(".cmdline", "profile-b"),
                });
                set_load_options(u"@1 quiet");

                std::vector<std::vector<uint8_t>> trusted = {
                        addon_file({ section(".cmdline", "global") }),
                        addon_file({ section(".dtb", fake::fdt_with_compatible({ "vendor,addon-b" })) }),
                        addon_file({ section(".initrd", pattern(90, 4)), section(".ucode", pattern(20, 5)) }),
                        addon_file({ section(".cmdline", "dropin"), section(".initrd", pattern(33, 6)),
                                     section(".ucode", pattern(12, 7)),
                                     section(".dtbauto", fake::fdt_with_compatible({ "vendor,addon-d" })) }),
                };
                add_addon(GLOBAL_ADDONS, u"a.addon.efi", trusted[0]);
                add_addon(GLOBAL_ADDONS, u"b.addon.efi", trusted[1]);
                add_addon(GLOBAL_ADDONS, u"c.addon.efi", trusted[2]);
                add_addon(DROPIN, u"d.addon.efi", trusted[3]);
                add_addon(DROPIN, u"untrusted.addon.efi", addon_file({ section(".cmdline", "evil") }));

                add_file(DROPIN + u"\\x.cred", bytes("password=x\n"));
                add_file(DROPIN + u"\\a.raw", pattern(37, 9));
                add_file(DROPIN + u"\\b.confext.raw", pattern(22, 10));
                add_file(std::u16string(GLOBAL_CREDENTIALS) + u"\\g.cred", bytes("token=g"));
                add_file(u"\\loader\\random-seed", pattern(100, 11));

                fw.tcg2.set_present(true);
                fw.cc.set_present(true);
                fw.rng.set(fake::Rng::Mode::Succeed);
                fw.variables.set(EfiGlobalVariableGuid, u"SecureBoot", { 1 });
                fw.shim.set_present(true);
                fw.shim.trusted = trusted;
                fw.gop.set(64, 48);
                fw.console_control.set_present(true);
                /* The firmware's own devicetree, which the clean-up puts back, and its SMBIOS
                 * tables with the extra command line. */
                firmware_devicetree = fake::fdt_with_compatible({ "vendor,board" });
                fw.add_config_table(DtbTableGuid, firmware_devicetree.data());
                fw.smbios.bios_information(true)
                        .oem_strings({ "io.trelvex.stub.kernel-cmdline-extra=smbios.extra=1" })
                        .end_of_table();
                fw.smbios.v3.present = true;
                fw.smbios.publish();
        }
        std::vector<uint8_t> firmware_devicetree;

        /* A small picture with alpha, so that the splash reads the screen back and blends. */
        static std::vector<uint8_t> splash_picture() {
                return fake::bmp_argb8888(5, 3, std::vector<uint32_t>(15, 0x80ff8040)).build();
        }
};

struct Outcome {
        bool halted = false, ran = false;
        EFI_STATUS status = EFI_SUCCESS;
        const char *failed = nullptr;
        uint64_t calls = 0;
};

TEST_F(FailureSweepTest, NoFailureEndsBadly) {
        /* The untouched road first: what a successful boot looks like. */
        build_rich_world();
        fw.failure_points.armed = true;
        fw.failure_points.fail_at = UINT64_MAX;
        ASSERT_EQ(boot(), EFI_SUCCESS);
        ASSERT_TRUE(view.ran);
        /* The seed was renewed on the way, the devicetree addons were installed in place of the
         * firmware's devicetree, and the SMBIOS extra command line was appended. */
        auto table_of = [&](const EFI_GUID &guid) -> const void * {
                for (const EFI_CONFIGURATION_TABLE &t : view.config_tables)
                        if (efi_guid_equal(&t.VendorGuid, &guid))
                                return t.VendorTable;
                return nullptr;
        };
        EXPECT_NE(table_of(LinuxRandomSeedTableGuid), nullptr);
        EXPECT_NE(table_of(DtbTableGuid), nullptr);
        EXPECT_NE(table_of(DtbTableGuid), (const void *) firmware_devicetree.data());
        ASSERT_TRUE(view.load_options.has_value());
        EXPECT_NE(view.load_options->find(u"smbios.extra=1"), std::u16string::npos);
        const uint64_t total = fw.failure_points.calls;
        ASSERT_GT(total, 100u);

        size_t halts = 0, ended = 0, started = 0, kept = 0;
        for (uint64_t n = 0;; n++) {
                reset_world();
                build_rich_world();
                const std::vector<EFI_CONFIGURATION_TABLE> firmware_tables = fw.config_tables;
                fw.failure_points.armed = true;
                fw.failure_points.fail_at = n;

                Outcome o;
                o.halted = fw.run_to_halt([&] { o.status = boot(); });
                o.ran = view.ran;
                o.failed = fw.failure_points.failed;
                o.calls = fw.failure_points.calls;
                fw.failure_points.armed = false;
                if (!o.failed) {
                        /* The armed number lies beyond the last call: every point was swept. */
                        EXPECT_FALSE(o.halted);
                        EXPECT_TRUE(o.ran);
                        RecordProperty("failure_points", (int) n);
                        std::printf("failure sweep: %llu failure points, %zu expected halts, %zu early ends, "
                                    "%zu boots that reached the kernel, %zu initrd services left standing\n",
                                    (unsigned long long) n, halts, ended, started, kept);
                        break;
                }
                SCOPED_TRACE(testing::Message() << "call " << n << " (" << o.failed << ") failing");

                if (o.halted) {
                        /* Only the system's own allocations halt, by design, when the firmware refuses
                         * them. */
                        bool allocation = std::strcmp(o.failed, "fake_allocate_pool") == 0 ||
                                          std::strcmp(o.failed, "fake_allocate_pages") == 0;
                        std::string text = fw.con_out.text();
                        EXPECT_TRUE(allocation && (text.find("Assertion 'BS->AllocatePool") != std::string::npos ||
                                                   text.find("Assertion 'BS->AllocatePages") != std::string::npos))
                                << text;
                        halts++;
                        continue;
                }

                /* Either the kernel was started or the road says why not. */
                EXPECT_TRUE(o.ran || o.status != EFI_SUCCESS) << "status " << o.status;
                if (o.ran)
                        started++;
                else
                        ended++;

                /* The one table the road leaves is a whole seed for the kernel. */
                const RandomSeedTable *seed = (const RandomSeedTable *) lookup_config_table(&LinuxRandomSeedTableGuid);
                if (seed) {
                        EXPECT_TRUE(fw.memory.is_pool(seed));
                        EXPECT_EQ(seed->size, 32u);
                }
                release_kernel_tables();

                /* What the firmware was asked to drop and refused stays the firmware's: a failed
                 * unload leaves the image loaded; an initrd service it did not take down still
                 * serves the very bytes the kernel got, from memory that was not freed; a
                 * devicetree table it did not let the clean-up withdraw still holds the
                 * devicetree the kernel got, in pages that were not freed. */
                bool devicetree_kept = lookup_config_table(&DtbTableGuid) != firmware_devicetree.data();
                if (devicetree_kept) {
                        EXPECT_STREQ(o.failed, "fake_install_configuration_table");
                        EXPECT_EQ(devicetree_table_bytes(), view.devicetree);
                }
                if (!fw.handles.with(LoadFile2ProtocolGuid).empty()) {
                        std::vector<uint8_t> served;
                        EXPECT_EQ(fake::kernel_fetch_initrd(&served), EFI_SUCCESS);
                        EXPECT_EQ(served, view.initrd);
                        kept++;
                } else if (std::strcmp(o.failed, "fake_unload_image") != 0 && !devicetree_kept) {
                        fw.memory.expect_no_leaks();
                        EXPECT_TRUE(fw.images.images.empty());
                }
                fw.files.expect_all_closed();
                /* The firmware's own tables are as they were, its devicetree included, unless the
                 * firmware itself refused to have it back. */
                ASSERT_EQ(fw.config_tables.size(), firmware_tables.size());
                for (size_t i = 0; i < firmware_tables.size(); i++) {
                        EXPECT_TRUE(efi_guid_equal(&fw.config_tables[i].VendorGuid, &firmware_tables[i].VendorGuid));
                        if (!devicetree_kept || !efi_guid_equal(&firmware_tables[i].VendorGuid, &DtbTableGuid))
                                EXPECT_EQ(fw.config_tables[i].VendorTable, firmware_tables[i].VendorTable);
                }
                /* The firmware's hooks are its own again. */
                EXPECT_EQ(fw.security.proto.FileAuthenticationState, fake::Security::default_hook());
                EXPECT_EQ(fw.security.proto2.FileAuthentication, fake::Security::default_hook2());
        }
        reset_world();
}

} // namespace
