/* The loader and stub variables: written when absent ("Loader…") or always ("Stub…"), their
 * encodings, and the PCR variables from the measured flags. */
#include "fake-firmware.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "export-vars.h"
#include "util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Op = fake::Variables::Op;

// The same identifier as binary and as text: the tests put this value into the partition node and
// expect the string below from the exports, so the two must change together. The first three
// groups print as numbers, 0x3f2504e0 giving 3F2504E0, and the hex digits are uppercase.
constexpr EFI_GUID part_unique = EFI_GUID_DEF(0x3f2504e0, 0x4f89, 0x11d3, 0x9a, 0x0c, 0x03, 0x05, 0xe8, 0x2c, 0x33, 0x01);
const std::string part_uuid_text = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::u16string image_path = u"\\EFI\\Linux\\trelvex.efi";

/* The version the build gives the stub, read from the build description itself. */
std::string built_version() {
        // The path is absolute from the source tree, so the tree must still be there when the test
        // runs. A file that does not open leaves the text empty, which then fails the search
        // below.
        std::ifstream f(TRELVEX_SOURCE_DIR "/CMakeLists.txt");
        std::stringstream s;
        s << f.rdbuf();
        std::smatch m;
        // The match results hold iterators into the searched string, so it needs a name that lives
        // until the return.
        std::string text = s.str();
        EXPECT_TRUE(std::regex_search(text, m, std::regex("set\\(TRELVEX_VERSION \"([^\"]+)\"\\)")));
        // After a failed search the match is empty; the expectation has already recorded the
        // failure, and the empty string lets the calling test run on.
        return m.size() > 1 ? m[1].str() : "";
}

// The encoding expected of text variables: UTF-16 with its terminator, so "0" becomes the four
// bytes '0', 0, 0, 0.
Bytes text16(const std::string &s) {
        return fake::Variables::bytes16(fake::to_u16(s));
}

// Keeps the path buffers as members because the handle and the loaded image are given bare
// pointers into them; they must stay alive and unresized while the exports run.
class ExportVarsTest : public FirmwareTest {
protected:
        // The partition node carries the GUID that the part UUID variables are expected to spell
        // out.
        Bytes device_path = fake::device_path_of(
                { fake::pci_node(4, 0), fake::hard_drive_node(1, 2048, 4096, part_unique) });
        Bytes file_path = fake::file_path_device_path(image_path);

        // Safe to call again within a test: each call makes a new device handle and points the
        // loaded image back at both paths, which undoes what a table row changed there.
        void SetUp() override {
                FirmwareTest::SetUp();
                EFI_HANDLE device = fw.handles.create();
                fw.handles.install(device, DevicePathProtocolGuid, device_path.data());
                fw.loaded_image.DeviceHandle = device;
                fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) file_path.data();
        }

        // Gives the stored bytes, or nullopt when the variable is absent, so comparing with
        // expected bytes fails on a missing variable as well as on a wrong one. The attributes
        // must match exactly, so an added non-volatile bit would fail here too.
        std::optional<Bytes> var(const std::u16string &name) {
                auto v = fw.variables.get(LoaderVendorGuid, name);
                if (v)
                        EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
                                << fake::to_utf8(name) << " is volatile and visible at runtime";
                return v ? std::optional<Bytes>(v->data) : std::nullopt;
        }
        // Leaves out the PCR variables, which need measured flags and are exported by a call of
        // their own.
        void export_all(uint32_t profile = 0) {
                export_common_variables(&fw.loaded_image);
                export_stub_variables(&fw.loaded_image, profile);
        }
};

} // namespace

TEST_F(ExportVarsTest, EveryVariableOfAFreshBoot) {
        fw.vendor = u"ACME";
        // The system table takes only a pointer, so the string is held in the fixture's firmware
        // object and not in a temporary.
        fw.st.FirmwareVendor = fw.vendor.data();
        // The upper 16 bits are the major number and the lower 16 the minor, printed with at least
        // two digits: 1 and 5 give "1.05".
        fw.st.FirmwareRevision = (1u << 16) | 5;
        fw.st.Hdr.Revision = (2u << 16) | 70;
        export_all();

        EXPECT_EQ(var(u"LoaderDevicePartUUID"), text16(part_uuid_text));
        EXPECT_EQ(var(u"LoaderImageIdentifier"), fake::Variables::bytes16(image_path));
        EXPECT_EQ(var(u"LoaderFirmwareInfo"), text16("ACME 1.05"));
        EXPECT_EQ(var(u"LoaderFirmwareType"), text16("UEFI 2.70"));
        EXPECT_EQ(var(u"StubInfo"), text16("trelvex-stub " + built_version()));
        // A 64-bit number stored low byte first: 0x07FF, the lowest eleven bits set. A change to
        // the feature bits has to be repeated here.
        EXPECT_EQ(var(u"StubFeatures"), (Bytes{ 0xFF, 0x07, 0, 0, 0, 0, 0, 0 }));
        // Spelled out byte by byte instead of through the helper, which pins down that the number
        // is stored as text and that the terminator is part of the data.
        EXPECT_EQ(var(u"StubProfile"), (Bytes{ '0', 0, 0, 0 }));
        EXPECT_EQ(var(u"StubDevicePartUUID"), text16(part_uuid_text));
        EXPECT_EQ(var(u"StubImageIdentifier"), fake::Variables::bytes16(image_path));
        /* Nothing under another vendor, and no PCR variable without the road's flags. */
        for (const auto &v : fw.variables.store)
                EXPECT_TRUE(efi_guid_equal(&v.vendor, &LoaderVendorGuid)) << fake::to_utf8(v.name);
        // Four Loader and five Stub variables. The exact count catches an extra variable that the
        // expectations above do not name.
        EXPECT_EQ(fw.variables.store.size(), 9u);
}

// Covers the padding and the limits of both halves: a minor of 5 becomes "05", 100 keeps its three
// digits, and 0xFFFFFFFF splits into 65535 and 65535 without a sign.
TEST_F(ExportVarsTest, RevisionTexts) {
        struct Row {
                uint32_t firmware_revision, table_revision;
                const char *info, *type;
        } rows[] = {
                { 0x00010000, (2u << 16) | 70, "Fake Firmware 1.00", "UEFI 2.70" },
                { (1u << 16) | 5, (2u << 16) | 5, "Fake Firmware 1.05", "UEFI 2.05" },
                { 0xFFFFFFFF, (2u << 16) | 100, "Fake Firmware 65535.65535", "UEFI 2.100" },
                { 0, 0, "Fake Firmware 0.00", "UEFI 0.00" },
        };
        for (const Row &row : rows) {
                // Loader variables are written only when absent, so without this the second row
                // would still find the text of the first.
                fw.variables.store.clear();
                fw.st.FirmwareRevision = row.firmware_revision;
                fw.st.Hdr.Revision = row.table_revision;
                export_common_variables(&fw.loaded_image);
                EXPECT_EQ(var(u"LoaderFirmwareInfo"), text16(row.info)) << row.info;
                EXPECT_EQ(var(u"LoaderFirmwareType"), text16(row.type)) << row.type;
        }
}

TEST_F(ExportVarsTest, LoaderValuesOfABootManagerAreKept) {
        const std::u16string loader_names[] = { u"LoaderDevicePartUUID", u"LoaderImageIdentifier",
                                                u"LoaderFirmwareInfo", u"LoaderFirmwareType" };
        for (const std::u16string &n : loader_names)
                fw.variables.set(LoaderVendorGuid, n, fake::Variables::bytes16(u"set by the boot manager"));
        export_all();

        for (const std::u16string &n : loader_names) {
                EXPECT_EQ(var(n), fake::Variables::bytes16(u"set by the boot manager")) << fake::to_utf8(n);
                // Checks the calls as well as the value, so even an attempt to write that failed
                // would show. The test's own preparation above does not count as a call.
                EXPECT_EQ(fw.variables.count(Op::Set, n), 0u) << fake::to_utf8(n);
        }
        /* The stub's own findings are written beside them. */
        EXPECT_EQ(var(u"StubDevicePartUUID"), text16(part_uuid_text));
        EXPECT_EQ(var(u"StubImageIdentifier"), fake::Variables::bytes16(image_path));
}

// The read fails with an error other than "not found", although a value is stored. The export must
// then write its own text over the old one.
TEST_F(ExportVarsTest, AnUnreadableLoaderVariableCountsAsAbsent) {
        fw.variables.set(LoaderVendorGuid, u"LoaderFirmwareType", fake::Variables::bytes16(u"old"));
        fw.variables.fail(Op::Get, u"LoaderFirmwareType", EFI_DEVICE_ERROR);
        export_common_variables(&fw.loaded_image);
        EXPECT_EQ(var(u"LoaderFirmwareType"), text16("UEFI 2.70"));
}

TEST_F(ExportVarsTest, WhatTheImageDoesNotHave) {
        // Carries the same identifier bytes as the GPT node, so only the signature type tells the
        // export that there is no partition UUID. The handle points into this buffer, which
        // therefore has to outlive the loop.
        Bytes mbr_path = fake::device_path_of(
                { fake::pci_node(4, 0), fake::hard_drive_node(1, 63, 4096, part_unique, 1, SIGNATURE_TYPE_MBR) });
        struct Row {
                const char *name;
                // Runs after the fixture's set-up and takes away one thing; the two flags below
                // say whether the Loader and Stub variables of each kind are still expected.
                std::function<void(fake::Firmware &)> setup;
                bool part_uuid, identifier;
        } rows[] = {
                { "loaded from memory: no device, no file path",
                  [](fake::Firmware &w) {
                          w.loaded_image.DeviceHandle = nullptr;
                          w.loaded_image.FilePath = nullptr;
                  },
                  false, false },
                { "a device without a device path",
                  [](fake::Firmware &w) { w.loaded_image.DeviceHandle = w.handles.create(); }, false, true },
                { "a device on an MBR partition",
                  [&](fake::Firmware &w) {
                          EFI_HANDLE h = w.handles.create();
                          w.handles.install(h, DevicePathProtocolGuid, mbr_path.data());
                          w.loaded_image.DeviceHandle = h;
                  },
                  false, true },
                { "a file path without a text form",
                  [](fake::Firmware &w) { w.device_path_text.fail = true; }, true, false },
        };
        for (const Row &row : rows) {
                fw.variables.store.clear();
                fw.device_path_text.fail = false;
                SetUp(); /* the image's device and path again */
                // Has to follow the set-up, which would otherwise put back the device and file
                // path that the row removes.
                row.setup(fw);
                export_all();
                for (const char16_t *n : { u"LoaderDevicePartUUID", u"StubDevicePartUUID" })
                        EXPECT_EQ(var(n).has_value(), row.part_uuid) << row.name << ": " << fake::to_utf8(n);
                for (const char16_t *n : { u"LoaderImageIdentifier", u"StubImageIdentifier" })
                        EXPECT_EQ(var(n).has_value(), row.identifier) << row.name << ": " << fake::to_utf8(n);
                /* The rest is written whatever the image lacks. */
                for (const char16_t *n : { u"LoaderFirmwareInfo", u"LoaderFirmwareType", u"StubInfo", u"StubFeatures",
                                           u"StubProfile" })
                        EXPECT_TRUE(var(n).has_value()) << row.name << ": " << fake::to_utf8(n);
        }
}

// The store is not cleared between rows, so each later row also shows that an existing Stub
// variable is overwritten. The largest value would come out as "-1" if it were formatted as
// signed.
TEST_F(ExportVarsTest, ProfileNumbers) {
        struct Row {
                uint32_t profile;
                const char *text;
        } rows[] = { { 0, "0" }, { 1, "1" }, { 42, "42" }, { UINT32_MAX, "4294967295" } };
        for (const Row &row : rows) {
                export_stub_variables(&fw.loaded_image, row.profile);
                EXPECT_EQ(var(u"StubProfile"), text16(row.text)) << row.text;
        }
}

// A refused write must not stop the ones after it, and the Loader and Stub forms of the same value
// succeed or fail separately.
TEST_F(ExportVarsTest, FailedWritesLeaveVariablesUnwritten) {
        fw.variables.fail(Op::Set, u"StubInfo", EFI_OUT_OF_RESOURCES);
        fw.variables.fail(Op::Set, u"LoaderDevicePartUUID", EFI_WRITE_PROTECTED);
        export_all();
        EXPECT_FALSE(var(u"StubInfo").has_value());
        EXPECT_FALSE(var(u"LoaderDevicePartUUID").has_value());
        EXPECT_TRUE(var(u"StubFeatures").has_value());
        EXPECT_TRUE(var(u"StubDevicePartUUID").has_value());
        // The failures stay silent: nothing about them reaches the console.
        EXPECT_EQ(fw.con_out.text(), "");
}

// Only a flag of 1 yields a variable; 0 and -1 both yield none. The value is the PCR number as
// decimal text, and 12 appears twice because parameters and configuration extensions share that
// register.
TEST_F(ExportVarsTest, PcrVariablesFromTheMeasuredFlags) {
        struct Row {
                int sections, parameters, sysext, confext;
                std::vector<std::pair<std::u16string, const char *>> written;
        } rows[] = {
                { -1, -1, -1, -1, {} },
                { 0, 0, 0, 0, {} },
                { 1, -1, -1, -1, { { u"StubPcrKernelImage", "11" } } },
                { 1, 0, -1, 0, { { u"StubPcrKernelImage", "11" } } },
                { 0, 1, 0, 0, { { u"StubPcrKernelParameters", "12" } } },
                { -1, -1, 1, -1, { { u"StubPcrInitRDSysExts", "13" } } },
                { -1, -1, -1, 1, { { u"StubPcrInitRDConfExts", "12" } } },
                { 1, 1, 1, 1,
                  { { u"StubPcrKernelImage", "11" },
                    { u"StubPcrKernelParameters", "12" },
                    { u"StubPcrInitRDSysExts", "13" },
                    { u"StubPcrInitRDConfExts", "12" } } },
        };
        for (const Row &row : rows) {
                fw.variables.store.clear();
                fw.variables.calls.clear();
                MeasuredFlags flags;
                flags.sections = row.sections;
                flags.parameters = row.parameters;
                flags.sysext = row.sysext;
                flags.confext = row.confext;
                export_pcr_variables(&flags);
                std::string label = std::to_string(row.sections) + "," + std::to_string(row.parameters) + "," +
                                    std::to_string(row.sysext) + "," + std::to_string(row.confext);
                // Has to stop the test on a mismatch, since the loop below indexes the store by
                // the expected count and could run past its end.
                ASSERT_EQ(fw.variables.store.size(), row.written.size()) << label;
                /* In road order: kernel image, parameters, system extensions, configuration extensions. */
                for (size_t i = 0; i < row.written.size(); i++) {
                        // Compares by position, so the order of the writes is checked along with
                        // the names.
                        EXPECT_EQ(fw.variables.store[i].name, row.written[i].first) << label;
                        EXPECT_EQ(var(row.written[i].first), text16(row.written[i].second)) << label;
                }
        }
}

TEST_F(ExportVarsTest, Assertions) {
        // The first string is the asserted expression and the second the function it stands in, so
        // renaming the parameter or the function means changing them here.
        expect_assertion("loaded_image", "export_common_variables", [] { export_common_variables(nullptr); });
        expect_assertion("loaded_image", "export_stub_variables", [] { export_stub_variables(nullptr, 0); });
        expect_assertion("measured", "export_pcr_variables", [] { export_pcr_variables(nullptr); });
}
