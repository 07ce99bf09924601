/* Every GUID the system spells, against its text as the standards and the peers publish it.
 * A wrong byte here passes every test that shares the constant with the fake firmware, and
 * fails only on real firmware. */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "efi.h"

namespace {

// Prints the first three fields as numbers and Data4 byte by byte, which is how the standard text
// form is laid out. The byte order of the integers in memory therefore does not show. Data4 is
// split after two bytes: 8e 3f, then 00 a0 c9 69 72 3b for Loaded Image.
std::string guid_text(const EFI_GUID &g) {
        // 32 hex digits, 4 dashes and the terminator make 37.
        char buf[37];
        snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                 g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        // The return type is std::string, so the text is copied before the buffer goes out of
        // scope.
        return buf;
}

} // namespace

TEST(EfiGuids, MatchTheirPublishedText) {
        struct Row {
                const char *name;
                // A reference, so the row reads the shared constant itself.
                const EFI_GUID &guid;
                // Must be written in lower case: %x prints lower-case digits and the comparison is
                // exact.
                const char *text;
        } rows[] = {
                { "Loaded Image", LoadedImageProtocolGuid, "5b1b31a1-9562-11d2-8e3f-00a0c969723b" },
                { "RNG", RngProtocolGuid, "3152bca5-eade-433d-862e-c01cdc291f44" },
                { "Device Path", DevicePathProtocolGuid, "09576e91-6d3f-11d2-8e39-00a0c969723b" },
                { "Load File 2", LoadFile2ProtocolGuid, "4006c0c1-fcb3-403e-996d-4a6c8724e06d" },
                { "Linux initrd media", LinuxInitrdMediaGuid, "5568e427-68fc-4f3d-ac74-ca555231cc68" },
                { "kernel vendor media", KernelVendorMediaGuid, "55c5d1f8-04cd-46b5-8a20-e56cbb3052d0" },
                { "Security Arch", SecurityArchProtocolGuid, "a46423e3-4617-49f1-b9ff-d1bfa9115839" },
                { "Security2 Arch", Security2ArchProtocolGuid, "94ab2f58-1438-4ef1-9152-18941a3a0e68" },
                { "Simple File System", SimpleFileSystemProtocolGuid, "964e5b22-6459-11d2-8e39-00a0c969723b" },
                { "loader vendor", LoaderVendorGuid, "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f" },
                { "global variable", EfiGlobalVariableGuid, "8be4df61-93ca-11d2-aa0d-00e098032b8c" },
                { "Shell Parameters", ShellParametersProtocolGuid, "752f3136-4e16-4fdc-a22a-e5f46812f4ca" },
                { "TCG2", Tcg2ProtocolGuid, "607f766c-7455-42be-930b-e4d76db2720f" },
                { "CC measurement", CcMeasurementProtocolGuid, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b" },
                { "File Info", FileInfoGuid, "09576e92-6d3f-11d2-8e39-00a0c969723b" },
                { "Device Path To Text", DevicePathToTextProtocolGuid, "8b843e20-8132-4852-90cc-551a4e4a7f1c" },
                { "shim lock", ShimLockGuid, "605dab50-e046-4300-abb6-3dd810dd8b23" },
                { "devicetree table", DtbTableGuid, "b1b621d5-f19c-41a5-830b-d9152c69aae0" },
                { "devicetree fix-up", DtFixupProtocolGuid, "e617d64c-fe08-46da-f4dc-bbd5870c7300" },
                { "Block I/O", BlockIoProtocolGuid, "964e5b21-6459-11d2-8e39-00a0c969723b" },
                { "EFI System Partition type", EspPartitionTypeGuid, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b" },
                { "Linux random-seed table", LinuxRandomSeedTableGuid, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b" },
                { "SMBIOS 3", Smbios3TableGuid, "f2fd1544-9794-4a2c-992e-e5bbcf20e394" },
                { "SMBIOS", SmbiosTableGuid, "eb9d2d31-2d88-11d3-9a16-0090273fc14d" },
        };
        // EXPECT lets the loop go on, so one run reports every wrong constant, each with its name.
        // A newly added GUID is covered only once it has a row here.
        for (const Row &r : rows)
                EXPECT_EQ(guid_text(r.guid), r.text) << r.name;
}
