/* The section table of a PE file read through the File protocol, from a file on the fake volume.
 * The first input byte picks how the medium misbehaves (short reads, reads that claim more than
 * they gave, a read that fails); the rest is the file. On a well-behaved medium the answer must be
 * the harness's own reading of the headers; on any medium a table handed out must be the file's
 * bytes and lie within it. */
#include "pe-model.h"
#include "files.h"
#include "pe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        FuzzWorld world;
        if (size == 0)
                return 0;
        uint8_t switches = data[0];
        std::vector<uint8_t> file(data + 1, data + size);

        fake::Volume &vol = world.volume();
        fake::FileNode &node = vol.add_file(u"\\image.efi", file);
        bool misbehaves = (switches & 0x80) != 0;
        if (misbehaves) {
                node.max_read = switches & 0x7;
                node.over_read = (switches >> 3) & 0x3;
                node.fail_read_at = (switches >> 5) & 0x3 ? ((switches >> 5) & 0x3) - 1 : -1;
        }

        EFI_FILE_PROTOCOL *root = nullptr, *handle = nullptr;
        FUZZ_CHECK(open_volume(vol.handle, &root) == EFI_SUCCESS);
        FUZZ_CHECK(root->Open(root, &handle, u"\\image.efi", EFI_FILE_MODE_READ, 0) == EFI_SUCCESS);

        PeSectionHeader *table = nullptr;
        size_t n_table = 0;
        EFI_STATUS err = pe_section_table_from_file(handle, &table, &n_table);
        handle->Close(handle);
        root->Close(root);

        /* What a file must hold for its table to be read: the DOS header, 96 bytes of headers at
         * e_lfanew that pass the checks, and the whole table. */
        std::optional<model::Image> img = model::read_headers(file.data(), file.size(), /* kernel= */ false);
        bool valid = img && model::fits(img->optional_offset - 24, 96, file.size()) && img->table_fits;

        if (err == EFI_SUCCESS) {
                FUZZ_CHECK(img && img->table_fits);
                FUZZ_CHECK(n_table == img->table.size());
                FUZZ_CHECK(std::memcmp(table, file.data() + img->table_offset, n_table * sizeof(PeSectionHeader)) == 0);

                /* The file's table is looked up without an image to check spans against. */
                static const char *const names[] = { ".linux", ".cmdline", ".initrd", ".profile", nullptr };
                PeSectionLocation s[5] = {};
                pe_locate_sections(table, n_table, names, nullptr, 0, s);
                for (size_t i = 0; names[i]; i++) {
                        std::optional<model::Header> h =
                                model::lookup(img->table, 0, img->table.size(), names[i], std::nullopt);
                        FUZZ_CHECK(s[i].virtual_size == (h ? h->virtual_size : 0));
                        FUZZ_CHECK(s[i].raw_offset == (h ? h->raw_offset : 0));
                }
                free_pool(table);
        } else {
                FUZZ_CHECK(misbehaves || !valid);
                FUZZ_CHECK(err == EFI_LOAD_ERROR || err == EFI_DEVICE_ERROR || (misbehaves && err == node.read_status));
        }
        if (!misbehaves)
                FUZZ_CHECK((err == EFI_SUCCESS) == valid);
        return 0;
}
