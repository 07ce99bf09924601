/* The boot-order variables of a virtual machine's boot volume: device paths read from the
 * variable store, of any length and any shape, naming the volume to boot from. Two volumes sit
 * below distinct disk paths; whatever the variables hold, the search must not read past a value,
 * must leave no handle open, and must find a volume with "\EFI" exactly when there is one (once a
 * number is absent, any such volume qualifies).
 *
 * Input: one byte of switches (bit 0 and 1: which volume holds "\EFI"; bits 2 and 3: how many
 * boot-order variables there are), then each variable as a length byte and that many bytes. */
#include "fuzz-world.h"
#include "vmm.h"

#include "fake-block-io.h"

static const std::vector<uint8_t> disk_path(uint8_t device) {
        EFI_GUID signature = { 0x1c2d3e4f, 0x5a6b, 0x7c8d, { 0x9e, 0xaf, 0xb0, 0xc1, 0xd2, 0xe3, 0xf4, device } };
        return fake::device_path_of({ fake::pci_node(device, 0), fake::hard_drive_node(1, 2048, 4096, signature) });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        FuzzWorld w;
        fake::Volume *volumes[] = { &w.volume(0, disk_path(1)), &w.volume(1, disk_path(2)) };

        uint8_t switches = data[0];
        bool with_efi[2] = { (switches & 1) != 0, (switches & 2) != 0 };
        for (size_t i = 0; i < 2; i++)
                if (with_efi[i])
                        volumes[i]->add_dir(u"\\EFI\\BOOT");

        size_t n_vars = (switches >> 2) & 3, pos = 1;
        for (size_t i = 0; i < n_vars && pos < size; i++) {
                size_t want = data[pos++];
                size_t len = std::min(want, size - pos);
                char16_t name[] = u"VMMBootOrder0000";
                name[15] = (char16_t) (u'0' + i);
                w.fw.variables.set(VmmBootOrderGuid, name, std::vector<uint8_t>(data + pos, data + pos + len));
                pos += len;
        }

        EFI_HANDLE dev = nullptr;
        EFI_FILE_PROTOCOL *dir = nullptr;
        EFI_STATUS err = vmm_open(&dev, &dir);
        FUZZ_CHECK((err == EFI_SUCCESS) == (with_efi[0] || with_efi[1]));
        if (err == EFI_SUCCESS) {
                FUZZ_CHECK(dir);
                FUZZ_CHECK((dev == volumes[0]->handle && with_efi[0]) || (dev == volumes[1]->handle && with_efi[1]));
                FUZZ_CHECK(w.fw.files.open_handles() == 1);
                dir->Close(dir);
        }
        return 0;
}
